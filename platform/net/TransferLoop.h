#pragma once

#include "platform/net/Curl.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <unordered_map>

class QSocketNotifier;

namespace kalvuna::net {

// Runs libcurl transfers on the thread's event loop: socket notifiers and a timer drive one
// multi handle, so that transfers go on inside any nested loop and never block the thread.
// Each client owns one; the multi handle keeps that client's open connections.
class TransferLoop : public QObject {
    Q_OBJECT
public:
    TransferLoop();
    ~TransferLoop() override;

    CURLM *Multi() const { return multi_.get(); }

    // Starts a transfer of the configured easy handle; done gets its result code once it ends,
    // called from the event loop, never from inside libcurl.
    void Start(CURL *easy, std::function<void(CURLcode)> done);
    // Drops a transfer that has not ended; its done is never called.
    void Drop(CURL *easy);
    // Acts on every open socket as if it had become readable. A transfer whose bytes already sit
    // in libcurl's buffers gets no further socket event; this lets it go on.
    void Nudge();

private:
    struct Watch {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
    };

    static int OnSocket(CURL *easy, curl_socket_t socket, int what, void *self, void *socketData);
    static int OnTimer(CURLM *multi, long timeoutMs, void *self);
    void WatchSocket(curl_socket_t socket, int what);
    void Act(curl_socket_t socket, int events);
    void FinishDone();

    MultiHandle multi_;
    QTimer timer_;
    // Restarted by each byte-bearing event of a socket: once they pause, the sockets are acted on
    // again, for bytes that libcurl took in for a stream after that stream's turn had passed.
    QTimer settle_;
    std::unordered_map<curl_socket_t, Watch> sockets_;
    std::unordered_map<CURL *, std::function<void(CURLcode)>> running_;
};

} // namespace kalvuna::net
