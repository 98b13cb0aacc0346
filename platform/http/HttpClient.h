#pragma once

#include "platform/Failure.h"

#include <QString>
#include <memory>

namespace kalvuna {

class StopSignal;

struct HttpClientOptions {
    // PEM file of certificate authorities to trust instead of the system's roots (tests); empty: the
    // system's roots.
    QString replaceRootsCaFile;
    // PEM file of certificate authorities trusted in addition to those above; empty: none.
    QString extraCaFile{};
    int connectTimeoutMs = 30'000;
    // A request that stays slower than this many bytes per second for lowSpeedSeconds fails;
    // total silence as well.
    long lowSpeedBytesPerSecond = 1024;
    long lowSpeedSeconds = 30;
    // A request fails after this long in all.
    long totalTimeoutMs = 5 * 60 * 1000;
    qint64 maxBodyBytes = 64LL * 1024 * 1024;
};

// A failed Get. Message() is a German reason that never holds the address.
class HttpFailure : public Failure {
public:
    enum class Kind {
        Address,     // refused before anything was sent
        Network,     // no name, no connection, or the connection broke
        Tls,         // the TLS handshake broke off
        Certificate, // the server's certificate is not trusted
        Timeout,
        Status,    // an answer outside 2xx
        Redirect,  // an answer with a Location
        Truncated, // the body ended before its announced end
        TooLarge,
        Malformed, // no valid HTTP answer
    };

    HttpFailure(Kind kind, QString reason, int status = 0, int retryAfterSeconds = -1, QString body = {},
                QByteArray keptHeader = {})
        : Failure(std::move(reason)), kind_(kind), status_(status), retryAfterSeconds_(retryAfterSeconds),
          body_(std::move(body)), keptHeader_(std::move(keptHeader))
    {}
    Kind FailureKind() const { return kind_; }
    // Whether asking again may cure it: a network fault, a time-out, a cut body, 5xx, 408 or 429.
    bool Retryable() const;
    // The answer's HTTP status, 0 when no answer came.
    int Status() const { return status_; }
    // The answer's Retry-After in seconds, -1 when it had none.
    int RetryAfterSeconds() const { return retryAfterSeconds_; }
    // The answer's body as text (the service explains refusals there).
    const QString &Body() const { return body_; }
    // The value of the answer's header that GetLimits::keptHeader named; empty when it had none.
    const QByteArray &KeptHeader() const { return keptHeader_; }

private:
    Kind kind_;
    int status_;
    int retryAfterSeconds_;
    QString body_;
    QByteArray keptHeader_;
};

// What one Get holds to beyond the client's options.
struct GetLimits {
    // The body's bound for this request alone; -1: the client's maxBodyBytes.
    qint64 maxBodyBytes = -1;
    // Lower-case name of one answer header that a refused answer hands on (HttpFailure::KeptHeader),
    // kept only up to MaxKeptHeaderBytes.
    QByteArray keptHeader{};
};
inline constexpr qsizetype MaxKeptHeaderBytes = 16 * 1024;

// The HTTP client of the window: HTTPS GET over one kept-alive connection, HTTP/1.1 only, no
// proxy, no redirects, cookies of its own kept in memory for the life of the client.
class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // The body of a 2xx answer without Location, decoded as UTF-8 when the Content-Type's charset
    // says so and otherwise as ISO-8859-1. The event loop runs while it waits. Throws HttpFailure,
    // or Stopped when the stop comes first (the request is then dropped).
    QString Get(const QString &address, const StopSignal *stop = nullptr, const GetLimits &limits = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kalvuna
