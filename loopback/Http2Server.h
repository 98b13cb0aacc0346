#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <memory>

namespace kalvuna::loopback {

// An HTTPS server on 127.0.0.1 with an ephemeral port that speaks HTTP/2 (ALPN "h2") or, when
// HTTP/2 is not offered, HTTP/1.1 with keep-alive, on a thread of its own. It answers every GET
// through the handler, each answer after the delay without holding up the other streams or
// connections, and counts what a client did: connections and streams open at once. Paced, it
// sends no faster than a line of the given rate, shared by all its connections.
//
// It serves the loopback certificate of LoopbackServer, so clients trust LoopbackServer::CaFile().
class Http2Server {
public:
    struct Options {
        bool offerHttp2 = true; // false: ALPN offers only http/1.1
        int maxConcurrentStreams =
            100; // sent as SETTINGS_MAX_CONCURRENT_STREAMS, and enforced (a stream beyond it is refused with RST_STREAM REFUSED_STREAM and counted)
        int delayMs = 0; // each answer waits this long after its request arrived
        // What all connections together send at most, in bytes a second, as a line of that speed
        // would carry them (TLS records count as their content); 0: as fast as the sockets take.
        qint64 bytesPerSecond = 0;
        // Each HTTP/2 connection sends its SETTINGS this long after the handshake, and reads no
        // request before: a client meanwhile knows no limit of streams. 0: with the handshake.
        int settingsDelayMs = 0;
    };
    struct Answer {
        int status = 200;
        QByteArray body{};
        QList<QPair<QByteArray, QByteArray>> headers{};
        // How long this answer waits after its request arrived; -1: the server's delay. On
        // HTTP/1.1 an answer never overtakes an earlier one of its connection.
        int delayMs = -1;
    };

    explicit Http2Server(Options options);
    ~Http2Server(); // stops the thread, closes everything
    Http2Server(const Http2Server &) = delete;
    Http2Server &operator=(const Http2Server &) = delete;

    quint16 Port() const;
    QString Url(const QString &path) const; // "https://localhost:<port>" + path
    // Called on the server's thread with the request's path (with query) when the request has
    // arrived; without a handler: 404.
    void SetHandler(std::function<Answer(const QByteArray &path)> handler);
    int ConnectionCount() const;     // connections accepted so far
    int MostConnectionsOpen() const; // the most connections open at the same moment
    int MostStreamsOpenOnOneConnection()
        const; // the most streams open at once on any one connection (HTTP/1.1: 1 per connection with a request in progress)
    int RequestCount() const;   // requests answered
    int RefusedStreams() const; // streams refused for exceeding the limit
    void ResetCounts();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kalvuna::loopback
