#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace kalvuna::loopback {

// One request as the server received it.
struct Request {
    // Index of the connection it came on, counting from 0 in the order of acceptance.
    int connection = 0;
    // Exactly the bytes received: request line, headers, and a body of its Content-Length.
    QByteArray bytes;
    QByteArray method;
    QByteArray target;
    // Value of the first header of that name (letter case ignored), trimmed; empty when absent.
    QByteArray Header(const QByteArray &name) const;
};

// What the server sends for one request.
struct Answer {
    // Sent exactly as given: status line, headers and body (see HttpAnswer for a whole one).
    QByteArray bytes;
    // Close the connection after sending (TLS: with close_notify first).
    bool close = false;
    // Wait this long before sending anything, or, with stallAfterBytes, in the middle.
    int stallMs = 0;
    // Send this many bytes first, then stall; -1: stall before the first byte.
    qsizetype stallAfterBytes = -1;
    // After the stall, send the rest one byte at a time with this pause between bytes.
    int trickleMs = 0;
};

// "HTTP/1.1 <status> <reason>", each header line given (without CR LF), a Content-Length of the
// body, then the body.
QByteArray HttpAnswer(int status, const QByteArray &body = {}, const QList<QByteArray> &headers = {});

// An HTTP or HTTPS server on 127.0.0.1 with an ephemeral port, running in threads of its own so
// that a client under test may block the test's thread. Every connection is served in its own
// thread, one request after the other. The answer to a request is the next one queued; when the
// queue is empty the handler's; without a handler a 500 that closes the connection.
//
// The certificates are made once per process: a throwaway CA, a server certificate for the
// loopback name (DNS localhost, IP 127.0.0.1) signed by it, one for a wrong name signed by it,
// and a self-signed one for the loopback name. CaFile() is the CA as a PEM file.
class LoopbackServer {
public:
    enum class Scheme { Http, Https };
    enum class Certificate { Loopback, WrongName, SelfSigned };

    explicit LoopbackServer(Scheme scheme = Scheme::Https, Certificate certificate = Certificate::Loopback);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    quint16 Port() const;
    // "localhost:<port>"
    QString HostPort() const;
    // "http://localhost:<port>" or "https://localhost:<port>", then the path.
    QString Url(const QString &path = QStringLiteral("/")) const;
    // PEM file of the throwaway CA; lives as long as the process.
    static QString CaFile();
    // PEM files of the loopback certificate and its key, for servers of other makers.
    static QString LoopbackCertificateFile();
    static QString LoopbackKeyFile();

    void Enqueue(Answer answer);
    void Enqueue(const QByteArray &bytes) { Enqueue(Answer{bytes}); }
    // Called on a server thread, possibly on several at once.
    void SetHandler(std::function<Answer(const Request &)> handler);

    // Every request received so far, in order of arrival.
    std::vector<Request> Requests() const;
    // Connections accepted so far, including those whose TLS handshake failed.
    int ConnectionCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kalvuna::loopback
