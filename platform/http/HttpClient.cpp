#include "platform/http/HttpClient.h"

#include "platform/http/CookieJar.h"

#include <QDateTime>
#include <QFile>
#include <QList>

#include <curl/curl.h>

#include <mutex>

namespace kalvuna {

namespace {

using Kind = HttpFailure::Kind;

void InitCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The header values of the last answer; a new status line starts a new answer.
struct AnswerHead {
    int status = 0;
    bool location = false;
    QByteArray contentType;
    QByteArray retryAfter;
};

// Seconds of a Retry-After value: a number of seconds or an HTTP date; -1 when unreadable.
int RetryAfterSeconds(const QByteArray &value)
{
    if (value.isEmpty())
        return -1;
    bool ok = false;
    const qlonglong seconds = value.toLongLong(&ok);
    if (ok)
        return seconds < 0 ? -1 : int(std::min<qlonglong>(seconds, 1 << 30));
    const QDateTime when = QDateTime::fromString(QString::fromLatin1(value), Qt::RFC2822Date);
    if (!when.isValid())
        return -1;
    return int(std::max<qint64>(0, QDateTime::currentDateTimeUtc().secsTo(when)));
}

bool IsUtf8Charset(const QByteArray &contentType)
{
    for (const QByteArray &parameter : contentType.split(';')) {
        const QByteArray trimmed = parameter.trimmed();
        if (!trimmed.toLower().startsWith("charset="))
            continue;
        QByteArray value = trimmed.mid(8).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        value = value.toLower();
        return value == "utf-8" || value == "utf8";
    }
    return false;
}

QString DecodeBody(const QByteArray &body, const QByteArray &contentType)
{
    return IsUtf8Charset(contentType) ? QString::fromUtf8(body) : QString::fromLatin1(body);
}

// Only printable ASCII without the space: nothing in the address can end the request line early
// or start a header of its own.
bool IsSafeAddress(const QString &address)
{
    for (QChar c : address) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7F)
            return false;
    }
    return true;
}

} // namespace

struct HttpClient::Impl {
    HttpClientOptions options;
    CURL *curl = nullptr;
    CookieJar cookies;
    char errorText[CURL_ERROR_SIZE] = {};

    // State of the request under way, read by the callbacks.
    AnswerHead head;
    QByteArray body;
    bool tooLarge = false;
    QString requestHost;
    QString requestPath;

    static size_t OnHeader(char *data, size_t size, size_t count, void *self);
    static size_t OnBody(char *data, size_t size, size_t count, void *self);
};

size_t HttpClient::Impl::OnHeader(char *data, size_t size, size_t count, void *self)
{
    auto *impl = static_cast<Impl *>(self);
    const size_t length = size * count;
    const QByteArray line = QByteArray(data, qsizetype(length)).trimmed();
    if (line.startsWith("HTTP/")) {
        impl->head = AnswerHead{};
        const QList<QByteArray> words = line.split(' ');
        impl->head.status = words.value(1).toInt();
        return length;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return length;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "set-cookie")
        impl->cookies.Store(value, impl->requestHost, impl->requestPath);
    else if (name == "location")
        impl->head.location = true;
    else if (name == "content-type")
        impl->head.contentType = value;
    else if (name == "retry-after")
        impl->head.retryAfter = value;
    return length;
}

size_t HttpClient::Impl::OnBody(char *data, size_t size, size_t count, void *self)
{
    auto *impl = static_cast<Impl *>(self);
    const size_t length = size * count;
    if (impl->body.size() + qint64(length) > impl->options.maxBodyBytes) {
        impl->tooLarge = true;
        return 0;
    }
    impl->body.append(data, qsizetype(length));
    return length;
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>())
{
    InitCurlOnce();
    impl_->options = std::move(options);
    CURL *curl = impl_->curl = curl_easy_init();
    if (!curl)
        throw Failure(QStringLiteral("Der HTTP-Client konnte nicht angelegt werden"));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, impl_->errorText);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // No proxy, whatever the environment says.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // Bodies arrive as sent: chunks joined, nothing decompressed.
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!impl_->options.caFile.isEmpty()) {
        const QByteArray caFile = QFile::encodeName(impl_->options.caFile);
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.constData());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(impl_->options.connectTimeoutMs));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(impl_->options.stallTimeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(impl_->options.maxBodyBytes));
    // One open connection at a time, kept for the next page.
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, impl_.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, impl_.get());
}

HttpClient::~HttpClient()
{
    curl_easy_cleanup(impl_->curl);
}

QString HttpClient::Get(const QString &address)
{
    if (!IsSafeAddress(address))
        throw HttpFailure(Kind::Address, QStringLiteral("Die Adresse enthält Leerzeichen, Steuerzeichen oder Zeichen außerhalb von ASCII"));
    static const QString scheme = QStringLiteral("https://");
    if (!address.startsWith(scheme, Qt::CaseInsensitive))
        throw HttpFailure(Kind::Address, QStringLiteral("Nur https-Adressen werden abgerufen"));

    // Host and port from libcurl's parser; the request target is the rest of the address as held.
    const QByteArray ascii = address.toLatin1();
    CURLU *url = curl_url();
    char *hostPart = nullptr;
    char *portPart = nullptr;
    const bool parsed = curl_url_set(url, CURLUPART_URL, ascii.constData(), 0) == CURLUE_OK
        && curl_url_get(url, CURLUPART_HOST, &hostPart, 0) == CURLUE_OK
        && curl_url_get(url, CURLUPART_PORT, &portPart, CURLU_DEFAULT_PORT) == CURLUE_OK;
    const QByteArray host = hostPart ? QByteArray(hostPart) : QByteArray();
    const QByteArray port = portPart ? QByteArray(portPart) : QByteArray();
    curl_free(hostPart);
    curl_free(portPart);
    curl_url_cleanup(url);
    if (!parsed || host.isEmpty())
        throw HttpFailure(Kind::Address, QStringLiteral("Die Adresse ist ungültig"));

    const qsizetype authorityStart = scheme.size();
    qsizetype targetStart = ascii.size();
    for (qsizetype i = authorityStart; i < ascii.size(); ++i) {
        if (ascii[i] == '/' || ascii[i] == '?' || ascii[i] == '#') {
            targetStart = i;
            break;
        }
    }
    QByteArray target = ascii.mid(targetStart);
    const qsizetype fragment = target.indexOf('#');
    if (fragment >= 0)
        target.truncate(fragment);
    if (!target.startsWith('/'))
        target.prepend('/');
    const qsizetype query = target.indexOf('?');

    Impl &d = *impl_;
    d.head = AnswerHead{};
    d.body.clear();
    d.tooLarge = false;
    d.errorText[0] = '\0';
    d.requestHost = QString::fromLatin1(host);
    d.requestPath = QString::fromLatin1(query < 0 ? target : target.left(query));

    const QByteArray connectUrl = "https://" + host + ':' + port + '/';
    const QByteArray hostHeader = "Host: " + host + ':' + port;
    const QByteArray cookie = d.cookies.HeaderFor(d.requestHost, d.requestPath);
    const QByteArray cookieHeader = "Cookie: " + cookie;
    curl_slist *headers = nullptr;
    headers = curl_slist_append(headers, hostHeader.constData());
    headers = curl_slist_append(headers, "Accept: text/html, */*");
    headers = curl_slist_append(headers, "Accept-Encoding: identity");
    headers = curl_slist_append(headers, "User-Agent: Mozilla/3.0 (compatible; Indy Library)");
    if (!cookie.isEmpty())
        headers = curl_slist_append(headers, cookieHeader.constData());

    curl_easy_setopt(d.curl, CURLOPT_URL, connectUrl.constData());
    curl_easy_setopt(d.curl, CURLOPT_REQUEST_TARGET, target.constData());
    curl_easy_setopt(d.curl, CURLOPT_HTTPHEADER, headers);
    const CURLcode code = curl_easy_perform(d.curl);
    curl_easy_setopt(d.curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    const int status = d.head.status;
    switch (code) {
    case CURLE_OK:
        break;
    case CURLE_PARTIAL_FILE:
        throw HttpFailure(Kind::Truncated, QStringLiteral("Die Antwort brach vor ihrem Ende ab"), status);
    case CURLE_FILESIZE_EXCEEDED:
        throw HttpFailure(Kind::TooLarge, QStringLiteral("Die Antwort ist größer als 64 MiB"), status);
    case CURLE_WRITE_ERROR:
        if (d.tooLarge)
            throw HttpFailure(Kind::TooLarge, QStringLiteral("Die Antwort ist größer als 64 MiB"), status);
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
        throw HttpFailure(Kind::Tls, QStringLiteral("Das Zertifikat des Servers wurde nicht anerkannt"));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
        throw HttpFailure(Kind::Tls, QStringLiteral("Die TLS-Verbindung kam nicht zustande"));
    case CURLE_COULDNT_RESOLVE_HOST:
        throw HttpFailure(Kind::Network, QStringLiteral("Der Name des Servers konnte nicht aufgelöst werden"));
    case CURLE_COULDNT_CONNECT:
        throw HttpFailure(Kind::Network, QStringLiteral("Keine Verbindung zum Server"));
    case CURLE_OPERATION_TIMEDOUT:
        throw HttpFailure(Kind::Timeout, QStringLiteral("Zeitüberschreitung: der Server antwortet nicht"), status);
    default:
        break;
    }
    if (code != CURLE_OK)
        throw HttpFailure(Kind::Network, QStringLiteral("Die Verbindung zum Server brach ab (%1)").arg(QString::fromUtf8(curl_easy_strerror(code))), status);

    if (d.head.location)
        throw HttpFailure(Kind::Redirect, QStringLiteral("Der Server leitete weiter (HTTP-Status %1)").arg(status), status,
                          RetryAfterSeconds(d.head.retryAfter), DecodeBody(d.body, d.head.contentType));
    if (status < 200 || status > 299)
        throw HttpFailure(Kind::Status, QStringLiteral("Der Server antwortete mit HTTP-Status %1").arg(status), status,
                          RetryAfterSeconds(d.head.retryAfter), DecodeBody(d.body, d.head.contentType));
    if (status == 204)
        return QString();
    return DecodeBody(d.body, d.head.contentType);
}

} // namespace kalvuna
