/*
 * Performs HTTPS GET requests through one reused libcurl easy handle driven by a TransferLoop, and
 * turns each transfer into a decoded body or an HttpFailure. Get checks the address, splits it
 * into host, port and the target as held, and hands these to Impl::Perform. Perform resets the
 * per-request state, sets the connection URL, target and headers, and waits in a nested loop until
 * the transfer ends. While the transfer runs, OnHeader and OnBody write into that shared state:
 * the last answer's head, the body up to its bound, and Set-Cookie values into the client's
 * CookieJar. Get then maps curl codes, length conflicts, a Location and non-2xx statuses to
 * failures.
 */
#include "platform/http/HttpClient.h"

#include "platform/Stop.h"
#include "platform/http/CookieJar.h"
#include "platform/net/Curl.h"
#include "platform/net/TransferLoop.h"

#include <QDateTime>
#include <QList>

namespace kalvuna {

namespace {

using Kind = HttpFailure::Kind;
using net::CurlOutcome;

// The header values of the last answer; a new status line starts a new answer.
struct AnswerHead {
    int status = 0;
    // Set by any Location header, whatever the status; Get reports such an answer as a Redirect.
    bool location = false;
    QByteArray contentType;
    QByteArray retryAfter;
    // Value of the header named by GetLimits::keptHeader; left empty when that value is longer
    // than MaxKeptHeaderBytes.
    QByteArray kept;
    // Collects the Content-Length values: OnHeader ends the transfer when Agree refuses one, and
    // Get turns Conflicting() into a Malformed failure.
    net::ContentLengths lengths;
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
    // A date already past gives 0, never a negative wait.
    return int(std::max<qint64>(0, QDateTime::currentDateTimeUtc().secsTo(when)));
}

bool IsUtf8Charset(const QByteArray &contentType)
{
    // The split includes the media type itself, and only the first charset parameter decides:
    // "text/html; charset=\"UTF-8\"" yields utf-8 and so true.
    for (const QByteArray &parameter : contentType.split(';')) {
        const QByteArray trimmed = parameter.trimmed();
        if (!trimmed.toLower().startsWith("charset="))
            continue;
        // mid(8) drops the eight characters of "charset=".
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
    // Anything not declared UTF-8, including a missing charset, is read as ISO-8859-1, which maps
    // every byte to a character and never fails.
    return IsUtf8Charset(contentType) ? QString::fromUtf8(body) : QString::fromLatin1(body);
}

// Only printable ASCII without the space, over https: nothing in the address can end the
// request line early or start a header of its own.
void CheckAddress(const QString &address)
{
    for (QChar c : address) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7F)
            throw HttpFailure(
                Kind::Address,
                QStringLiteral("Die Adresse enthält Leerzeichen, Steuerzeichen oder Zeichen außerhalb von ASCII"));
    }
    // The prefix test ignores case, so an upper-case scheme also passes, and it still has the
    // eight characters that SplitAddress skips.
    if (!address.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        throw HttpFailure(Kind::Address, QStringLiteral("Nur https-Adressen werden abgerufen"));
}

// Where a request goes: host and port from libcurl's parser, the target as held in the address.
struct RequestTarget {
    QByteArray host;
    QByteArray port;
    // Path and query exactly as held, without a fragment.
    QByteArray target;
    QString cookieHost;
    QString cookiePath;
};

RequestTarget SplitAddress(const QByteArray &ascii)
{
    RequestTarget request;
    const net::UrlHandle url(curl_url());
    // libcurl's parser rejects what it cannot read; only host and port are taken from it, never
    // the path.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, ascii.constData(), 0) != CURLUE_OK)
        throw HttpFailure(Kind::Address, QStringLiteral("Die Adresse ist ungültig"));
    request.host = net::UrlPart(url.get(), CURLUPART_HOST);
    // CURLU_DEFAULT_PORT fills in 443 for an https address that names no port, so the port is
    // never empty for a valid address.
    request.port = net::UrlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (request.host.isEmpty() || request.port.isEmpty())
        throw HttpFailure(Kind::Address, QStringLiteral("Die Adresse ist ungültig"));

    // sizeof counts the terminating NUL, hence the minus one: the authority starts after eight
    // characters.
    const qsizetype authorityStart = qsizetype(sizeof("https://") - 1);
    qsizetype targetStart = ascii.size();
    // The target starts at the first '/', '?' or '#' after the authority; for "/a/b?x=1#f" the
    // target becomes "/a/b?x=1" and the cookie path "/a/b".
    for (qsizetype i = authorityStart; i < ascii.size(); ++i) {
        if (ascii[i] == '/' || ascii[i] == '?' || ascii[i] == '#') {
            targetStart = i;
            break;
        }
    }
    request.target = ascii.mid(targetStart);
    const qsizetype fragment = request.target.indexOf('#');
    if (fragment >= 0)
        request.target.truncate(fragment);
    // An address with no path, or only a query such as "?q", is sent as "/" or "/?q".
    if (!request.target.startsWith('/'))
        request.target.prepend('/');
    const qsizetype query = request.target.indexOf('?');
    request.cookieHost = QString::fromLatin1(request.host);
    request.cookiePath = QString::fromLatin1(query < 0 ? request.target : request.target.left(query));
    return request;
}

// The failure that a finished transfer's code stands for; Ok gives none.
[[noreturn]] void ThrowTransferFailure(const CurlOutcome &outcome, const AnswerHead &head, bool tooLarge,
                                       qint64 maxBodyBytes)
{
    const int status = head.status;
    if (tooLarge || outcome.kind == CurlOutcome::Kind::TooLarge)
        throw HttpFailure(Kind::TooLarge, QStringLiteral("Die Antwort ist größer als %1 Bytes").arg(maxBodyBytes),
                          status);
    if (head.lengths.Conflicting())
        throw HttpFailure(Kind::Malformed, QStringLiteral("Die Antwort nennt zwei verschiedene Längen"), status);
    // Get calls this with CURLE_OK only when the body was too large or the lengths conflict, and
    // both throw above, so the switch sees only failing codes.
    switch (outcome.kind) {
    case CurlOutcome::Kind::Resolve:
    case CurlOutcome::Kind::Connect:
    case CurlOutcome::Kind::Broken:
        throw HttpFailure(Kind::Network, outcome.reason, status);
    case CurlOutcome::Kind::Handshake:
        // Handshake, Certificate and Refused failures carry no status, since no answer was read.
        throw HttpFailure(Kind::Tls, outcome.reason);
    case CurlOutcome::Kind::Certificate:
        throw HttpFailure(Kind::Certificate, outcome.reason);
    case CurlOutcome::Kind::Timeout:
        throw HttpFailure(Kind::Timeout, outcome.reason, status);
    case CurlOutcome::Kind::Truncated:
        throw HttpFailure(Kind::Truncated, outcome.reason, status);
    case CurlOutcome::Kind::Refused:
        throw HttpFailure(Kind::Address, outcome.reason);
    default:
        throw HttpFailure(Kind::Malformed, outcome.reason, status);
    }
}

} // namespace

bool HttpFailure::Retryable() const
{
    switch (kind_) {
    case Kind::Network:
    case Kind::Tls:
    case Kind::Timeout:
    case Kind::Truncated:
        return true;
    case Kind::Status:
        return status_ >= 500 || status_ == 408 || status_ == 429;
    default:
        // Address, Certificate, Redirect, TooLarge and Malformed end up here and are never
        // retried.
        return false;
    }
}

// Lives behind a unique_ptr, so its address stays fixed for the callbacks that receive this as
// their user pointer.
struct HttpClient::Impl {
    HttpClientOptions options;
    // Outlives the handle, which points to it.
    net::TrustedRoots roots;
    // Declared before the handle, which must leave the loop before it is cleaned up.
    net::TransferLoop loop;
    net::EasyHandle curl;
    // Kept in Impl rather than per request, so cookies from one answer are sent with every later
    // Get of this client.
    CookieJar cookies;

    // State of the request under way, read by the callbacks.
    AnswerHead head;
    QByteArray body;
    bool tooLarge = false;
    // The bound for the request under way: the smaller of the request's limit and the client's
    // option.
    qint64 maxBodyBytes = 0;
    QByteArray keptHeader;
    // Host and path of the request under way, handed to CookieJar::Store for each Set-Cookie
    // header.
    QString requestHost;
    QString requestPath;

    explicit Impl(HttpClientOptions o);
    // Drop runs in the body, before any member is destroyed, so the handle leaves the loop while
    // both still exist.
    ~Impl() { loop.Drop(curl.get()); }
    net::HeaderList Headers(const RequestTarget &request) const;
    CURLcode Perform(const RequestTarget &request, const StopSignal *stop, const GetLimits &limits);

    static size_t OnHeader(char *data, size_t size, size_t count, void *self);
    static size_t OnBody(char *data, size_t size, size_t count, void *self);
};

size_t HttpClient::Impl::OnHeader(char *data, size_t size, size_t count, void *self)
{
    auto *impl = static_cast<Impl *>(self);
    // The number of bytes in this header line; returning any other count makes libcurl abort the
    // transfer.
    const size_t length = size * count;
    const net::HeaderLine header = net::ParseHeaderLine(data, length);
    // A new status line starts a fresh head, so the fields describe only the last answer of the
    // transfer.
    if (header.statusLine) {
        impl->head = AnswerHead{};
        impl->head.status = header.status;
        return length;
    }
    const QByteArray &name = header.name;
    const QByteArray &value = header.value;
    // The branches are tried in order, so a keptHeader naming set-cookie, location, content-type
    // or retry-after is never copied into kept; cookies are stored from every answer, refused ones
    // included.
    if (name == "set-cookie") {
        impl->cookies.Store(value, impl->requestHost, impl->requestPath);
    } else if (name == "location") {
        impl->head.location = true;
    } else if (name == "content-type") {
        impl->head.contentType = value;
    } else if (name == "retry-after") {
        impl->head.retryAfter = value;
    } else if (!impl->keptHeader.isEmpty() && name == impl->keptHeader) {
        // A header beyond the bound is dropped whole rather than read in part.
        impl->head.kept = value.size() <= MaxKeptHeaderBytes ? value : QByteArray();
    } else if (name == "content-length" && !impl->head.lengths.Agree(value)) {
        return 0; // ends the transfer
    }
    return length;
}

size_t HttpClient::Impl::OnBody(char *data, size_t size, size_t count, void *self)
{
    auto *impl = static_cast<Impl *>(self);
    const size_t length = size * count;
    // The bound is checked before appending: with a bound of 100, 90 bytes held and a piece of 20,
    // the sum of 110 is refused and the body keeps its 90 bytes.
    if (impl->body.size() + qint64(length) > impl->maxBodyBytes) {
        impl->tooLarge = true;
        // Returning 0 makes libcurl abort with a write error; Get checks tooLarge first and
        // reports TooLarge rather than that error.
        return 0;
    }
    impl->body.append(data, qsizetype(length));
    return length;
}

HttpClient::Impl::Impl(HttpClientOptions o)
    : options(std::move(o)), roots(options.replaceRootsCaFile, options.extraCaFile), curl(curl_easy_init())
{
    CURL *easy = curl.get();
    if (!easy)
        throw Failure(QStringLiteral("Der HTTP-Client konnte nicht angelegt werden"));
    // Keeps libcurl from using signals, for example for name-lookup timeouts.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A redirect is not followed; Get turns any Location into a Redirect failure.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // No proxy, whatever the environment says.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // Bodies arrive as sent: chunks joined, nothing decompressed.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 requires the certificate to match the host name, and not merely to name one.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    roots.Apply(easy);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(options.connectTimeoutMs));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, options.lowSpeedBytesPerSecond);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, options.lowSpeedSeconds);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, options.totalTimeoutMs);
    // Lets libcurl refuse an answer whose announced length is already too large before any body
    // arrives; Perform sets it again for each request.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(options.maxBodyBytes));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // One open connection at a time, kept for the next page.
    curl_multi_setopt(loop.Multi(), CURLMOPT_MAXCONNECTS, 1L);
}

net::HeaderList HttpClient::Impl::Headers(const RequestTarget &request) const
{
    net::HeaderList headers;
    // Sent with the port even when it is the default, and it replaces the Host header that libcurl
    // would build itself.
    headers.Append("Host: " + request.host + ':' + request.port);
    headers.Append("Accept: text/html, */*");
    // Asks for no compression, to match content decoding being off, so that the body bound counts
    // the bytes as delivered.
    headers.Append("Accept-Encoding: identity");
    headers.Append("User-Agent: Mozilla/3.0 (compatible; Indy Library)");
    // The cookie path excludes the query, so a cookie path never has to match query text.
    const QByteArray cookie = cookies.HeaderFor(request.cookieHost, request.cookiePath);
    if (!cookie.isEmpty())
        headers.Append("Cookie: " + cookie);
    return headers;
}

CURLcode HttpClient::Impl::Perform(const RequestTarget &request, const StopSignal *stop, const GetLimits &limits)
{
    // Every field that the callbacks write is reset before the transfer starts, so nothing from
    // the previous Get leaks into this one.
    head = AnswerHead{};
    body.clear();
    tooLarge = false;
    maxBodyBytes =
        limits.maxBodyBytes >= 0 ? std::min(limits.maxBodyBytes, options.maxBodyBytes) : options.maxBodyBytes;
    keptHeader = limits.keptHeader;
    requestHost = request.cookieHost;
    requestPath = request.cookiePath;

    // libcurl only connects by this URL; CURLOPT_REQUEST_TARGET then sends the target exactly as
    // held, so libcurl's URL handling never rewrites the path or query.
    const QByteArray connectUrl = "https://" + request.host + ':' + request.port + '/';
    // The list must outlive the transfer, because the handle points into it until HTTPHEADER is
    // cleared below.
    const net::HeaderList headers = Headers(request);
    CURL *easy = curl.get();
    curl_easy_setopt(easy, CURLOPT_URL, connectUrl.constData());
    curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, request.target.constData());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.Get());
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(maxBodyBytes));

    CURLcode result = CURLE_OK;
    NestedWait wait(stop);
    // The lambda captures result and wait by reference; this holds because Perform returns only
    // after Done has run or after the transfer has been dropped.
    loop.Start(easy, [&](CURLcode code) {
        result = code;
        wait.Done();
    });
    try {
        wait.Run();
    } catch (...) {
        // If waiting throws, for example on a stop, the transfer leaves the loop first, so no
        // callback runs later against this request's state.
        loop.Drop(easy);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        throw;
    }
    // Cleared before headers goes out of scope, so the handle keeps no pointer into a freed list.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    return result;
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>(std::move(options)))
{}

HttpClient::~HttpClient() = default;

QString HttpClient::Get(const QString &address, const StopSignal *stop, const GetLimits &limits)
{
    CheckAddress(address);
    // toLatin1 loses nothing here, because CheckAddress admitted only ASCII.
    const RequestTarget request = SplitAddress(address.toLatin1());
    Impl &d = *impl_;
    const CURLcode code = d.Perform(request, stop, limits);
    const AnswerHead &head = d.head;
    // Transport and size failures take precedence over status: an answer cut off or too large is
    // never reported as its status.
    if (code != CURLE_OK || d.tooLarge || head.lengths.Conflicting())
        ThrowTransferFailure(net::DescribeCurlCode(code), head, d.tooLarge, d.maxBodyBytes);

    const int status = head.status;
    // A Location makes a failure even on a 2xx answer, and a 3xx without one falls through to the
    // status check below.
    if (head.location)
        throw HttpFailure(Kind::Redirect, QStringLiteral("Der Server leitete weiter (HTTP-Status %1)").arg(status),
                          status, RetryAfterSeconds(head.retryAfter), DecodeBody(d.body, head.contentType), head.kept);
    if (status < 200 || status > 299)
        throw HttpFailure(Kind::Status, QStringLiteral("Der Server antwortete mit HTTP-Status %1").arg(status), status,
                          RetryAfterSeconds(head.retryAfter), DecodeBody(d.body, head.contentType), head.kept);
    // A 204 gives an empty string even if bytes arrived after it.
    if (status == 204)
        return QString();
    return DecodeBody(d.body, head.contentType);
}

} // namespace kalvuna
