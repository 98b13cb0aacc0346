#include "platform/net/Curl.h"

#include <QByteArrayList>
#include <QFile>
#include <QFileInfo>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kalvuna::net {

bool CurlReady()
{
    // libcurl 7.84 and later make this safe from any thread.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

void HeaderList::Append(const QByteArray &line)
{
    curl_slist *longer = curl_slist_append(list_.get(), line.constData());
    if (!longer)
        throw std::bad_alloc();
    (void)list_.release();
    list_.reset(longer);
}

QByteArray UrlPart(CURLU *url, CURLUPart part, unsigned int flags)
{
    char *text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK)
        return {};
    const CurlText owned(text);
    return QByteArray(text);
}

CurlOutcome DescribeCurlCode(CURLcode code)
{
    using Kind = CurlOutcome::Kind;
    auto outcome = [code](Kind kind, const char *reason) {
        QString text = QString::fromUtf8(reason);
        if (text.contains(QLatin1String("%1")))
            text = text.arg(QString::fromUtf8(curl_easy_strerror(code)));
        return CurlOutcome{kind, text};
    };
    switch (code) {
    case CURLE_OK:
        return {};
    case CURLE_COULDNT_RESOLVE_HOST:
        return outcome(Kind::Resolve, "Der Name des Servers konnte nicht aufgelöst werden");
    case CURLE_COULDNT_CONNECT:
        return outcome(Kind::Connect, "Keine Verbindung zum Server");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return outcome(Kind::Broken, "Die Verbindung zum Server brach ab (%1)");
    case CURLE_SSL_CONNECT_ERROR:
        return outcome(Kind::Handshake, "Die TLS-Verbindung kam nicht zustande");
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return outcome(Kind::Certificate, "Das Zertifikat des Servers wurde nicht anerkannt");
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_CIPHER:
        return outcome(Kind::Certificate, "TLS ist nicht verfügbar (%1)");
    case CURLE_OPERATION_TIMEDOUT:
        return outcome(Kind::Timeout, "Zeitüberschreitung: der Server antwortet nicht oder zu langsam");
    case CURLE_PARTIAL_FILE:
        return outcome(Kind::Truncated, "Die Antwort brach vor ihrem Ende ab");
    case CURLE_FILESIZE_EXCEEDED:
        return outcome(Kind::TooLarge, "Die Antwort ist zu groß");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3:
        return outcome(Kind::Malformed, "Die Antwort des Servers ist kein gültiges HTTP (%1)");
    case CURLE_TOO_MANY_REDIRECTS:
        return outcome(Kind::Redirects, "Zu viele Weiterleitungen");
    case CURLE_UNSUPPORTED_PROTOCOL:
        // The scheme is checked before sending; what libcurl refuses here is the answer
        // (HTTP/0.9) or a redirect to another scheme.
        return outcome(Kind::Malformed, "Die Antwort oder Weiterleitung wird nicht angenommen (%1)");
    case CURLE_URL_MALFORMAT:
        return outcome(Kind::Refused, "Die Adresse wird nicht abgerufen (%1)");
    case CURLE_WRITE_ERROR:
        return outcome(Kind::WriteFailed, "Die Antwort konnte nicht übernommen werden");
    default:
        return outcome(Kind::Other, "Die Übertragung schlug fehl (%1)");
    }
}

namespace {

// Called for each new TLS context, after libcurl has loaded its own roots into the store.
CURLcode AddCertificates(CURL *, void *sslContext, void *pemFile)
{
    X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(sslContext));
    return X509_STORE_load_file(store, static_cast<const QByteArray *>(pemFile)->constData()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

} // namespace

HeaderLine ParseHeaderLine(const char *data, size_t length)
{
    HeaderLine header;
    const QByteArray line = QByteArray(data, qsizetype(length)).trimmed();
    if (line.startsWith("HTTP/")) {
        header.statusLine = true;
        header.status = line.split(' ').value(1).toInt();
        return header;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon > 0) {
        header.name = line.left(colon).trimmed().toLower();
        header.value = line.mid(colon + 1).trimmed();
    }
    return header;
}

bool ContentLengths::Agree(const QByteArray &value)
{
    for (const QByteArray &each : value.split(',')) {
        const QByteArray length = each.trimmed();
        if (!announced_.isEmpty() && announced_ != length)
            conflicting_ = true;
        announced_ = length;
    }
    return !conflicting_;
}

void KeepRootsLoaded(CURL *easy)
{
    char *bundle = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle && QFileInfo(QFile::decodeName(bundle)).isFile())
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
}

void TrustAlso(CURL *easy, const QByteArray &pemFile)
{
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddCertificates);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &pemFile);
}

} // namespace kalvuna::net
