#pragma once

#include "platform/Failure.h"

#include <QString>
#include <memory>

namespace kalvuna {

struct HttpClientOptions {
    // PEM file of the certificate authorities to trust instead of the system's roots; empty: the
    // system's roots.
    QString caFile;
    int connectTimeoutMs = 30'000;
    // A transfer that receives no byte for this long fails.
    int stallTimeoutSeconds = 60;
    qint64 maxBodyBytes = 64LL * 1024 * 1024;
};

// A failed Get. Message() is a German reason that never holds the address.
class HttpFailure : public Failure {
public:
    enum class Kind { Address, Network, Tls, Timeout, Status, Redirect, Truncated, TooLarge };

    HttpFailure(Kind kind, QString reason, int status = 0, int retryAfterSeconds = -1, QString body = {})
        : Failure(std::move(reason)), kind_(kind), status_(status), retryAfterSeconds_(retryAfterSeconds), body_(std::move(body))
    {
    }
    Kind FailureKind() const { return kind_; }
    // The answer's HTTP status, 0 when no answer came.
    int Status() const { return status_; }
    // The answer's Retry-After in seconds, -1 when it had none.
    int RetryAfterSeconds() const { return retryAfterSeconds_; }
    // The answer's body as text (the service explains refusals there).
    const QString &Body() const { return body_; }

private:
    Kind kind_;
    int status_;
    int retryAfterSeconds_;
    QString body_;
};

// The HTTP client of the window: HTTPS GET over one kept-alive connection, HTTP/1.1 only, no
// proxy, no redirects, cookies of its own kept in memory for the life of the client.
class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // The body of a 2xx answer without Location, decoded as UTF-8 when the Content-Type's charset
    // says so and otherwise as ISO-8859-1. Throws HttpFailure.
    QString Get(const QString &address);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kalvuna
