/*
 * Wraps libcurl and OpenSSL for the HTTP client: process-wide initialisation, owned header lists,
 * address and header helpers, and a mapping of result codes to a kind and a German reason. When
 * there is a bundle to read, TrustedRoots reads it, plus an optional extra file, into one
 * X509_STORE on a WorkPool thread as soon as it is constructed. It publishes that store through
 * the shared future held in Loaded. Apply then installs an SSL context callback on each easy
 * handle, and OnContext hands every new TLS context a reference to that store, blocking until it
 * has been read.
 */
#include "platform/net/Curl.h"

#include "platform/WorkPool.h"

#include <QByteArrayList>
#include <QFile>
#include <QFileInfo>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>

namespace kalvuna::net {

// Computed once: a failed init stays false, and later calls never retry.
bool CurlReady()
{
    // libcurl 7.84 and later make this safe from any thread.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

void HeaderList::Append(const QByteArray &line)
{
    // On failure curl_slist_append returns null and leaves the old list intact, so list_ still
    // owns it when bad_alloc is thrown.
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
    // owned frees text with curl_free on return, after the copy below.
    const CurlText owned(text);
    return QByteArray(text);
}

CurlOutcome DescribeCurlCode(CURLcode code)
{
    using Kind = CurlOutcome::Kind;
    // Fills %1 with curl_easy_strerror's text, so CURLE_RECV_ERROR gives "Die Verbindung zum
    // Server brach ab (…)"; reasons without %1 stay unchanged.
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
    // Adds the file to the store libcurl has already filled, beside its roots; an unreadable file
    // fails the handshake.
    X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(sslContext));
    return X509_STORE_load_file(store, static_cast<const QByteArray *>(pemFile)->constData()) == 1
               ? CURLE_OK
               : CURLE_SSL_CACERT_BADFILE;
}

} // namespace

HeaderLine ParseHeaderLine(const char *data, size_t length)
{
    HeaderLine header;
    const QByteArray line = QByteArray(data, qsizetype(length)).trimmed();
    if (line.startsWith("HTTP/")) {
        header.statusLine = true;
        // "HTTP/1.1 404 Not Found" gives 404 from the second space-separated field; a missing or
        // non-numeric field gives 0.
        header.status = line.split(' ').value(1).toInt();
        return header;
    }
    const qsizetype colon = line.indexOf(':');
    // colon > 0 leaves name empty for a line without ':', such as the blank line ending the head,
    // and for one starting with it.
    if (colon > 0) {
        header.name = line.left(colon).trimmed().toLower();
        header.value = line.mid(colon + 1).trimmed();
    }
    return header;
}

bool ContentLengths::Agree(const QByteArray &value)
{
    // Lengths are compared with the last one seen, across calls: "10, 10" agrees, while "10, 12"
    // sets conflicting_ for good.
    for (const QByteArray &each : value.split(',')) {
        const QByteArray length = each.trimmed();
        if (!announced_.isEmpty() && announced_ != length)
            conflicting_ = true;
        announced_ = length;
    }
    return !conflicting_;
}

struct TrustedRoots::Loaded {
    // Empty when there is nothing to read here: libcurl's own roots then serve.
    QByteArray bundle;
    // The store, or null when a file could not be read; owned here.
    std::shared_future<X509_STORE *> store;
};

TrustedRoots::TrustedRoots(const QString &replaceRoots, const QString &alsoTrust)
    : loaded_(std::make_unique<Loaded>()), alsoTrust_(QFile::encodeName(alsoTrust))
{
    if (!replaceRoots.isEmpty()) {
        loaded_->bundle = QFile::encodeName(replaceRoots);
    } else if (CurlReady()) {
        const EasyHandle probe(curl_easy_init());
        char *bundle = nullptr;
        // A probe handle names libcurl's default CA file, kept only when it is an existing regular
        // file.
        if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle &&
            QFileInfo(QFile::decodeName(bundle)).isFile())
            loaded_->bundle = bundle;
    }
    // Nothing to read: store stays an invalid future, so Ready reports true and Apply keeps
    // libcurl's roots.
    if (loaded_->bundle.isEmpty())
        return;
    auto read = std::make_shared<std::promise<X509_STORE *>>();
    loaded_->store = read->get_future().share();
    WorkPool::Shared().Start([read, bundle = loaded_->bundle, also = alsoTrust_] {
        X509_STORE *store = X509_STORE_new();
        // Both files must load; otherwise null is published, and OnContext fails every handshake.
        const bool loaded = store && X509_STORE_load_file(store, bundle.constData()) == 1 &&
                            (also.isEmpty() || X509_STORE_load_file(store, also.constData()) == 1);
        if (!loaded) {
            X509_STORE_free(store);
            store = nullptr;
        }
        read->set_value(store);
    });
}

TrustedRoots::~TrustedRoots()
{
    // get waits for a running read, so the store is freed only once published; contexts keep their
    // own references.
    if (loaded_->store.valid())
        X509_STORE_free(loaded_->store.get());
}

void TrustedRoots::Apply(CURL *easy)
{
    if (loaded_->bundle.isEmpty()) {
        if (!alsoTrust_.isEmpty()) {
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddCertificates);
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &alsoTrust_);
        }
        return;
    }
    // libcurl reads nothing itself; each new TLS context gets the store read here.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &TrustedRoots::OnContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
}

bool TrustedRoots::Ready() const
{
    return !loaded_->store.valid() || loaded_->store.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

CURLcode TrustedRoots::OnContext(CURL *, void *sslContext, void *self)
{
    // Read by now, as a rule: the thread started with the client, long before its first handshake.
    X509_STORE *store = static_cast<TrustedRoots *>(self)->loaded_->store.get();
    // SSL_CTX_set_cert_store takes over one reference, so one is added; Loaded keeps its own for
    // later contexts and the destructor.
    if (!store || X509_STORE_up_ref(store) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX *>(sslContext), store);
    return CURLE_OK;
}

} // namespace kalvuna::net
