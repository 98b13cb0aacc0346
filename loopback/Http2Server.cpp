/*
 * A loopback TLS server that answers GET requests over HTTP/2 (through nghttp2) or HTTP/1.1,
 * whichever ALPN settles on, from a handler that can be swapped at any time. Each answer leaves
 * after its own delay, and the output of all connections can be paced to one shared byte rate. A
 * single thread runs Run, which polls the wake eventfd, the listening socket and every connection.
 * Accept adds connections, and Service drives each one through the TLS handshake and then through
 * reading and flushing. A finished request becomes a timer; when it fires, AnswerStream or
 * AnswerHttp1 queues the answer and Flush sends it. Connections, timers and pacing state belong to
 * that thread alone, while the atomic counters and the handler pointer are read and set from other
 * threads.
 */
#include "loopback/Http2Server.h"

#include "loopback/LoopbackServer.h"

#include <QFile>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <queue>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kalvuna::loopback {

namespace {

using Clock = std::chrono::steady_clock;

// Frames are made only while less than this waits for the socket, so a slow reader holds at most
// this much per connection besides the answers themselves.
constexpr size_t kOutputHighWater = 256 * 1024;
// Never shrinks between the retries of one SSL_write, as OpenSSL demands after WANT_WRITE.
constexpr size_t kWriteChunk = 256 * 1024;
// Paced: the most that may leave at once after a quiet spell, and the least worth a wake-up. The
// gap between the two absorbs a wake-up that comes a few milliseconds late at 100 Mbit/s.
constexpr double kPaceBurst = 64 * 1024;
constexpr double kPaceStep = 16 * 1024;
// A request head longer than this is no request of a test client.
constexpr qsizetype kMaxRequestHead = 64 * 1024;

// Only for failures that leave the server unusable. OpenSSL's error queue is printed along with
// the message, because most callers fail inside OpenSSL.
[[noreturn]] void Fatal(const char *what)
{
    std::fprintf(stderr, "Http2Server: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::abort();
}

// A lock-free running maximum. On failure compare_exchange_weak reloads `seen`, so the loop ends
// once the value is stored or is no longer greater. With most at 3, value 5 stores 5, and value 2
// changes nothing.
void RaiseTo(std::atomic<int> &most, int value)
{
    int seen = most.load();
    while (value > seen && !most.compare_exchange_weak(seen, value)) {}
}

// Bytes waiting for the socket, taken from the front without moving the rest on every write.
class Output {
public:
    void Append(const char *data, size_t size) { bytes_.append(data, size); }
    const char *Data() const { return bytes_.data() + offset_; }
    size_t Size() const { return bytes_.size() - offset_; }
    // The size must not exceed Size(). The buffer empties at once when everything is taken. It is
    // compacted only past kOutputHighWater and once at least half of it is taken, so each erase
    // costs no more than the bytes already sent. With 300 KiB taken of 500 KiB it compacts; with
    // 300 of 700 it waits.
    void Consume(size_t size)
    {
        offset_ += size;
        if (offset_ == bytes_.size()) {
            bytes_.clear();
            offset_ = 0;
        } else if (offset_ >= kOutputHighWater && offset_ * 2 >= bytes_.size()) {
            bytes_.erase(0, offset_);
            offset_ = 0;
        }
    }

private:
    std::string bytes_;
    size_t offset_ = 0;
};

// ALPN "h2" when the client offers it and the server may speak it, else "http/1.1"; a client
// offering neither goes on without ALPN, which means HTTP/1.1 too.
int SelectProtocol(SSL *, const unsigned char **out, unsigned char *outLength, const unsigned char *in,
                   unsigned int inLength, void *arg)
{
    // The flag lives in Impl::options, which outlives the SSL context this callback is registered
    // on.
    const bool offerHttp2 = *static_cast<const bool *>(arg);
    const unsigned char *http11 = nullptr;
    // ALPN's wire form gives each name a one-byte length prefix. "\x02h2\x08http/1.1" is read at i
    // = 0 (h2) and i = 3 (http/1.1). An entry whose length runs past the end stops the scan.
    for (unsigned int i = 0; i < inLength;) {
        const unsigned int length = in[i];
        const unsigned char *name = in + i + 1;
        if (i + 1 + length > inLength)
            break;
        // h2 wins the moment it appears. http/1.1 is only remembered, in case h2 comes later in
        // the list.
        if (offerHttp2 && length == 2 && std::memcmp(name, "h2", 2) == 0) {
            *out = name;
            *outLength = 2;
            return SSL_TLSEXT_ERR_OK;
        }
        if (length == 8 && std::memcmp(name, "http/1.1", 8) == 0)
            http11 = name;
        i += 1 + length;
    }
    // NOACK lets the handshake go on without ALPN, and StartProtocol then finds no "h2" and takes
    // HTTP/1.1.
    if (!http11)
        return SSL_TLSEXT_ERR_NOACK;
    *out = http11;
    *outLength = 8;
    return SSL_TLSEXT_ERR_OK;
}

} // namespace

struct Http2Server::Impl {
    using Handler = std::function<Answer(const QByteArray &path)>;

    // OnHeader fills path and get. OnFrameReceived makes the answer and sets scheduled, so a
    // request is never answered twice. ReadBody advances sent through the body.
    struct Stream {
        QByteArray path;
        bool get = false;
        bool scheduled = false;
        Answer answer;
        qsizetype sent = 0;
    };

    // A request whose answer is made at once but held back until due.
    struct Http1Request {
        Answer answer;
        bool close = false;
        Clock::time_point due;
    };

    struct Connection {
        Impl *server = nullptr;
        quint64 id = 0;
        int fd = -1;
        SSL *ssl = nullptr;
        // ALPN has chosen: the server's Finished is out.
        bool protocolKnown = false;
        bool handshakeDone = false;
        // The last TLS call waits for the socket to take more.
        bool wantWrite = false;
        // Set while FireTimers has this connection in its list, so that it is flushed once per
        // round.
        bool needsFlush = false;
        // Has bytes to send that the rate holds back: flushed once there is room, not on POLLOUT.
        bool paced = false;
        // An SSL_write that wanted to write more must be retried with at least this many bytes.
        size_t retryLength = 0;
        bool http2 = false;
        // Its SETTINGS wait for a timer, and its requests with them.
        bool settingsHeld = false;
        nghttp2_session *session = nullptr;
        // Keyed by stream id; the pointers stay put for the body's data provider.
        std::unordered_map<int32_t, std::unique_ptr<Stream>> streams;
        // HTTP/1.1 bytes received that don't yet form a complete request head.
        QByteArray input;
        std::deque<Http1Request> requests;
        // HTTP/1.1 after "Connection: close": no further requests, the connection ends once answered.
        bool closing = false;
        // Ended by agreement rather than broken, so it gets a close_notify.
        bool finished = false;
        Output output;
    };

    // stream is the HTTP/2 stream id, 0 for HTTP/1.1, or SettingsTimer.
    struct Timer {
        Clock::time_point due;
        quint64 sequence = 0;
        quint64 connection = 0;
        int32_t stream = 0;
        bool operator>(const Timer &other) const
        {
            // With std::greater this gives a min-heap on due. Timers with the same due fire in the
            // order they were scheduled, because sequence breaks the tie.
            return due != other.due ? due > other.due : sequence > other.sequence;
        }
    };

    Options options;
    SSL_CTX *ctx = nullptr;
    nghttp2_session_callbacks *callbacks = nullptr;
    int listenFd = -1;
    int wakeFd = -1;
    quint16 port = 0;
    std::thread thread;

    // Guards only the pointer. MakeAnswer copies the shared_ptr and calls the handler outside the
    // lock, so SetHandler can replace a handler while it is still running.
    std::mutex handlerMutex;
    std::shared_ptr<const Handler> handler;

    // Written by the server thread and read by the accessors from any thread.
    std::atomic<int> connectionCount{0};
    std::atomic<int> openConnections{0};
    std::atomic<int> mostConnectionsOpen{0};
    std::atomic<int> mostStreams{0};
    std::atomic<int> requestCount{0};
    std::atomic<int> refusedStreams{0};

    // Touched by the server's thread only.
    std::unordered_map<quint64, std::unique_ptr<Connection>> connections;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
    quint64 nextConnectionId = 1;
    quint64 nextTimerSequence = 0;
    // The bytes all connections may send now, refilled at the rate up to kPaceBurst.
    double paceRoom = kPaceBurst;
    Clock::time_point paceRefilled = Clock::now();
    // Which of the held-back connections goes first next time, so that none waits behind the others.
    size_t paceTurn = 0;

    void Run();
    void Accept();
    bool Service(Connection &connection);
    bool Handshake(Connection &connection);
    bool StartProtocol(Connection &connection);
    bool SubmitSettings(Connection &connection);
    // A timer's stream that stands for the SETTINGS of its connection.
    static constexpr int32_t SettingsTimer = -1;
    bool ReadInput(Connection &connection);
    bool Flush(Connection &connection);
    void Close(quint64 id);
    void FireTimers();
    void RefillPace(Clock::time_point now);
    std::optional<Clock::time_point> PaceWake() const;
    void FlushPaced();
    void Schedule(Clock::time_point due, quint64 connection, int32_t stream);
    bool ParseHttp1(Connection &connection);
    void AnswerHttp1(Connection &connection, Clock::time_point now);
    void AnswerStream(Connection &connection, int32_t streamId);
    Answer MakeAnswer(const QByteArray &path, bool get);

    static int OnBeginHeaders(nghttp2_session *session, const nghttp2_frame *frame, void *userData);
    static int OnHeader(nghttp2_session *session, const nghttp2_frame *frame, const uint8_t *name, size_t nameLength,
                        const uint8_t *value, size_t valueLength, uint8_t flags, void *userData);
    static int OnFrameReceived(nghttp2_session *session, const nghttp2_frame *frame, void *userData);
    static int OnFrameSent(nghttp2_session *session, const nghttp2_frame *frame, void *userData);
    static int OnStreamClosed(nghttp2_session *session, int32_t streamId, uint32_t errorCode, void *userData);
    static ssize_t ReadBody(nghttp2_session *session, int32_t streamId, uint8_t *buffer, size_t length, uint32_t *flags,
                            nghttp2_data_source *source, void *userData);
};

Http2Server::Http2Server(Options options) : impl_(std::make_unique<Impl>())
{
    impl_->options = options;
    // A client that hangs up early must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    // A failure in creating the context or loading the loopback certificate and key aborts the
    // process; the server never runs half set up.
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    const QByteArray certificate = QFile::encodeName(LoopbackServer::LoopbackCertificateFile());
    const QByteArray key = QFile::encodeName(LoopbackServer::LoopbackKeyFile());
    if (!impl_->ctx || SSL_CTX_use_certificate_chain_file(impl_->ctx, certificate.constData()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ctx, key.constData(), SSL_FILETYPE_PEM) != 1)
        Fatal("TLS context");
    SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(impl_->ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Partial writes let one SSL_write take what the socket has room for; the buffer may move
    // between retries because more output is appended behind it.
    SSL_CTX_set_mode(impl_->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_alpn_select_cb(impl_->ctx, SelectProtocol, &impl_->options.offerHttp2);

    // One set of callbacks is shared by every session, and each session gets its Connection as
    // user data.
    nghttp2_session_callbacks_new(&impl_->callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(impl_->callbacks, Impl::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(impl_->callbacks, Impl::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(impl_->callbacks, Impl::OnFrameReceived);
    nghttp2_session_callbacks_set_on_frame_send_callback(impl_->callbacks, Impl::OnFrameSent);
    nghttp2_session_callbacks_set_on_stream_close_callback(impl_->callbacks, Impl::OnStreamClosed);

    // The address is zeroed, so the port is 0 and the kernel picks one; getsockname then reads it
    // back for Port and Url.
    impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (impl_->listenFd < 0)
        Fatal("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(impl_->listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(impl_->listenFd, 512) != 0)
        Fatal("bind or listen");
    socklen_t length = sizeof address;
    ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr *>(&address), &length);
    impl_->port = ntohs(address.sin_port);
    // The destructor's only means of stopping the thread, which is blocked in ppoll.
    impl_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl_->wakeFd < 0)
        Fatal("eventfd");
    // Started last, so that the thread sees a fully set-up context, listening socket and eventfd.
    impl_->thread = std::thread([this] { impl_->Run(); });
}

// Run closes every connection before it returns. Only after join may the descriptors and the
// OpenSSL and nghttp2 objects the thread used be freed.
Http2Server::~Http2Server()
{
    const quint64 one = 1;
    if (::write(impl_->wakeFd, &one, sizeof one) != sizeof one)
        Fatal("waking the server");
    impl_->thread.join();
    ::close(impl_->wakeFd);
    ::close(impl_->listenFd);
    nghttp2_session_callbacks_del(impl_->callbacks);
    SSL_CTX_free(impl_->ctx);
}

void Http2Server::Impl::Run()
{
    std::vector<pollfd> fds;
    std::vector<quint64> ids;
    for (;;) {
        // The poll set is rebuilt each round, because connections come and go and their wants
        // change.
        fds.clear();
        ids.clear();
        fds.push_back({wakeFd, POLLIN, 0});
        fds.push_back({listenFd, POLLIN, 0});
        for (const auto &[id, connection] : connections) {
            // A paced connection is left out of POLLOUT, since its hold comes from the rate and
            // not from the socket. FlushPaced resumes it.
            const bool writable = !connection->paced && (connection->wantWrite || connection->output.Size() > 0);
            // While its SETTINGS are held after the handshake, nothing is read, so its requests
            // stay in the socket until the SETTINGS timer fires.
            const bool readable = !(connection->handshakeDone && connection->settingsHeld);
            fds.push_back({connection->fd, short((readable ? POLLIN : 0) | (writable ? POLLOUT : 0)), 0});
            ids.push_back(id);
        }
        // ppoll, not poll: whole milliseconds would send every answer up to one late.
        std::optional<Clock::time_point> wake = PaceWake();
        if (!timers.empty())
            wake = wake ? std::min(*wake, timers.top().due) : timers.top().due;
        timespec wait{};
        if (wake) {
            // A wake time already past becomes a zero wait, so ppoll returns at once.
            const qint64 nanoseconds = std::max<qint64>(0, std::chrono::nanoseconds(*wake - Clock::now()).count());
            wait.tv_sec = time_t(nanoseconds / 1000000000);
            wait.tv_nsec = long(nanoseconds % 1000000000);
        }
        // On EINTR every revents stays 0 as set above, so the round does no socket work and only
        // fires timers and paced output.
        if (::ppoll(fds.data(), nfds_t(fds.size()), wake ? &wait : nullptr, nullptr) < 0 && errno != EINTR)
            Fatal("poll");
        // Any event on the eventfd ends the loop. The eventfd is never read, because the loop does
        // not run again.
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN)
            Accept();
        // Connection i of ids sits at fds[i + 2], after the eventfd and the listening socket.
        for (size_t i = 0; i < ids.size(); ++i) {
            if (!fds[i + 2].revents)
                continue;
            const auto it = connections.find(ids[i]);
            if (it != connections.end() && !Service(*it->second))
                Close(ids[i]);
        }
        // Timers and paced output are handled every round, whether or not a socket was ready.
        FireTimers();
        FlushPaced();
    }
    // On stop each connection counts as finished, so Close sends a close_notify wherever the
    // handshake has completed.
    while (!connections.empty()) {
        connections.begin()->second->finished = true;
        Close(connections.begin()->first);
    }
}

// Drains the backlog and stops at the first failing accept4, which on this non-blocking socket is
// normally EAGAIN.
void Http2Server::Impl::Accept()
{
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // Small frames such as SETTINGS and HEADERS must not wait for Nagle.
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto connection = std::make_unique<Connection>();
        connection->server = this;
        connection->id = nextConnectionId++;
        connection->fd = fd;
        connection->ssl = SSL_new(ctx);
        SSL_set_fd(connection->ssl, fd);
        // The first TLS call on this SSL then acts as the server side of the handshake.
        SSL_set_accept_state(connection->ssl);
        connections.emplace(connection->id, std::move(connection));
        ++connectionCount;
        // Counts every connection ever accepted, and the most open at once.
        RaiseTo(mostConnectionsOpen, ++openConnections);
    }
}

// The return value tells Run whether to keep the connection; false means Close. wantWrite is
// cleared here and set again by whichever TLS call next waits for room.
bool Http2Server::Impl::Service(Connection &connection)
{
    connection.wantWrite = false;
    if (!connection.handshakeDone && !Handshake(connection))
        return false;
    // The handshake may still be under way, or the SETTINGS may be held; neither is a failure.
    if (!connection.handshakeDone || connection.settingsHeld)
        return true;
    return ReadInput(connection) && Flush(connection);
}

// Runs in two stages: first until ALPN has chosen and the protocol is started, then until the
// handshake completes. Each stage is retried on the next event after WANT_READ or WANT_WRITE.
bool Http2Server::Impl::Handshake(Connection &connection)
{
    // SSL_read_early_data stops a TLS 1.3 handshake right after the server's Finished (TLS 1.2:
    // at its end). The protocol is known by then, and the SETTINGS go out as 0.5-RTT data: a
    // client learns the limit of streams before it could open any, not one round trip after.
    if (!connection.protocolKnown) {
        char none[1];
        size_t got = 0;
        ERR_clear_error();
        // The one-byte buffer is never filled, because no early data is accepted.
        const int result = SSL_read_early_data(connection.ssl, none, sizeof none, &got);
        if (result == SSL_READ_EARLY_DATA_ERROR) {
            const int error = SSL_get_error(connection.ssl, 0);
            connection.wantWrite = error == SSL_ERROR_WANT_WRITE;
            // Only WANT_READ and WANT_WRITE mean "later". Every other error, including the peer
            // hanging up, closes the connection.
            return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
        }
        // Early data is never accepted (max_early_data stays 0), so none can have come.
        if (result != SSL_READ_EARLY_DATA_FINISH)
            return false;
        connection.protocolKnown = true;
        if (!StartProtocol(connection))
            return false;
    }
    // With TLS 1.3 the client's Finished may still be outstanding here. Whatever is queued goes
    // out through SSL_write_early_data before the handshake completes.
    if (!SSL_is_init_finished(connection.ssl)) {
        if (connection.http2) {
            const uint8_t *data = nullptr;
            ssize_t made;
            // Takes whatever the new session has to send; with the SETTINGS held that can be
            // nothing.
            while ((made = nghttp2_session_mem_send(connection.session, &data)) > 0)
                connection.output.Append(reinterpret_cast<const char *>(data), size_t(made));
            if (made < 0)
                return false;
        }
        // Partial writes are allowed, so the loop consumes what each call took until the queue is
        // empty or the socket is full.
        while (connection.output.Size() > 0) {
            size_t written = 0;
            ERR_clear_error();
            if (SSL_write_early_data(connection.ssl, connection.output.Data(), connection.output.Size(), &written) !=
                1) {
                const int error = SSL_get_error(connection.ssl, 0);
                connection.wantWrite = error == SSL_ERROR_WANT_WRITE;
                return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
            }
            connection.output.Consume(written);
        }
        ERR_clear_error();
        const int result = SSL_do_handshake(connection.ssl);
        if (result != 1) {
            const int error = SSL_get_error(connection.ssl, result);
            connection.wantWrite = error == SSL_ERROR_WANT_WRITE;
            return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
        }
    }
    // Also reached when READ_EARLY_DATA_FINISH already came with the handshake complete, as with
    // TLS 1.2.
    connection.handshakeDone = true;
    return true;
}

bool Http2Server::Impl::StartProtocol(Connection &connection)
{
    const unsigned char *protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(connection.ssl, &protocol, &length);
    // No ALPN, or http/1.1, means HTTP/1.1. Its requests are then parsed from connection.input by
    // ParseHttp1.
    connection.http2 = length == 2 && std::memcmp(protocol, "h2", 2) == 0;
    if (!connection.http2)
        return true;
    // The Connection is handed to nghttp2 as user data. It stays at one address because
    // connections holds it by unique_ptr.
    if (nghttp2_session_server_new(&connection.session, callbacks, &connection) != 0)
        Fatal("nghttp2 session");
    // The held SETTINGS go out when the timer fires in FireTimers. Until then Service reads
    // nothing from this connection.
    if (options.settingsDelayMs > 0) {
        connection.settingsHeld = true;
        Schedule(Clock::now() + std::chrono::milliseconds(options.settingsDelayMs), connection.id, SettingsTimer);
        return true;
    }
    return SubmitSettings(connection);
}

// std::max keeps a negative option at 0 rather than letting it wrap: -1 becomes 0, not 4294967295.
bool Http2Server::Impl::SubmitSettings(Connection &connection)
{
    // The window is the server's receive side only; a client sets how much the server may send.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, uint32_t(std::max(0, options.maxConcurrentStreams))},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 * 1024 * 1024},
    };
    return nghttp2_submit_settings(connection.session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

// Reads until OpenSSL runs out of data. A clean close by the peer or any TLS error returns false,
// and so does a byte stream that nghttp2 or ParseHttp1 rejects.
bool Http2Server::Impl::ReadInput(Connection &connection)
{
    char buffer[32 * 1024];
    for (;;) {
        ERR_clear_error();
        const int got = SSL_read(connection.ssl, buffer, sizeof buffer);
        if (got > 0) {
            if (connection.http2) {
                if (nghttp2_session_mem_recv(connection.session, reinterpret_cast<const uint8_t *>(buffer),
                                             size_t(got)) < 0)
                    return false;
            } else if (!connection.closing) {
                // Once closing is set, later HTTP/1.1 bytes are read and dropped, so the socket
                // keeps draining.
                connection.input.append(buffer, got);
                if (!ParseHttp1(connection))
                    return false;
            }
            continue;
        }
        const int error = SSL_get_error(connection.ssl, got);
        if (error == SSL_ERROR_WANT_WRITE)
            connection.wantWrite = true;
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    }
}

// Pulls frames from nghttp2 only while less than kOutputHighWater waits, so a slow reader limits
// how much is produced. Returns false when the connection is to be closed, either on error or once
// it is finished.
bool Http2Server::Impl::Flush(Connection &connection)
{
    connection.paced = false;
    for (;;) {
        if (connection.http2) {
            while (connection.output.Size() < kOutputHighWater && nghttp2_session_want_write(connection.session)) {
                const uint8_t *data = nullptr;
                const ssize_t made = nghttp2_session_mem_send(connection.session, &data);
                if (made < 0)
                    return false;
                if (made == 0)
                    break;
                connection.output.Append(reinterpret_cast<const char *>(data), size_t(made));
            }
        }
        if (connection.output.Size() == 0)
            break;
        size_t length = std::min(connection.output.Size(), kWriteChunk);
        if (options.bytesPerSecond > 0) {
            RefillPace(Clock::now());
            const size_t room = paceRoom > 0 ? size_t(paceRoom) : 0;
            // Holds back when the room is less than min(length, kPaceStep), except on a retry,
            // which must be made at once. With room 10 KiB and 100 KiB waiting, 16 KiB would be
            // needed, so the connection is paced. With room 20 KiB, 20 KiB is written, and 4 KiB
            // waiting passes with 5 KiB of room.
            if (connection.retryLength == 0 && room < std::min<size_t>(length, size_t(kPaceStep))) {
                connection.paced = true;
                return true;
            }
            // A retry must repeat at least the length that wanted to write. This can exceed the
            // room and drive paceRoom below zero, and RefillPace then refills from there.
            length = std::max(std::min(length, room), connection.retryLength);
        }
        ERR_clear_error();
        const int sent = SSL_write(connection.ssl, connection.output.Data(), int(length));
        if (sent > 0) {
            connection.retryLength = 0;
            paceRoom -= double(sent);
            connection.output.Consume(size_t(sent));
            continue;
        }
        const int error = SSL_get_error(connection.ssl, sent);
        if (error == SSL_ERROR_WANT_WRITE) {
            // The same length, or more, is what OpenSSL requires on the next try after WANT_WRITE.
            connection.retryLength = length;
            connection.wantWrite = true;
            return true;
        }
        // WANT_READ leaves the connection as it is, and the write is retried on a later Flush. Any
        // other error closes it.
        return error == SSL_ERROR_WANT_READ;
    }
    // Reached only when all output is written. HTTP/2 is finished when the session wants neither
    // to read nor to write. HTTP/1.1 is finished once a closing request has had its answer.
    if (connection.http2)
        connection.finished =
            !nghttp2_session_want_read(connection.session) && !nghttp2_session_want_write(connection.session);
    else
        connection.finished = connection.closing && connection.requests.empty();
    return !connection.finished;
}

// Ignores an id already closed, as when a timer or a second event names a connection removed
// earlier in the round.
void Http2Server::Impl::Close(quint64 id)
{
    const auto it = connections.find(id);
    if (it == connections.end())
        return;
    // After SSL_free the connection's memory is released by erase, so nothing may use it after
    // this call.
    Connection &connection = *it->second;
    // Best effort: the socket won't block, and a client that has its answers won't miss it.
    if (connection.finished && connection.handshakeDone)
        SSL_shutdown(connection.ssl);
    SSL_free(connection.ssl);
    nghttp2_session_del(connection.session);
    ::close(connection.fd);
    connections.erase(it);
    --openConnections;
}

void Http2Server::Impl::Schedule(Clock::time_point due, quint64 connection, int32_t stream)
{
    timers.push(Timer{due, nextTimerSequence++, connection, stream});
}

// Pops every timer that is due. A timer whose connection is gone is dropped without effect.
void Http2Server::Impl::FireTimers()
{
    const Clock::time_point now = Clock::now();
    std::vector<quint64> touched;
    while (!timers.empty() && timers.top().due <= now) {
        const Timer timer = timers.top();
        timers.pop();
        const auto it = connections.find(timer.connection);
        if (it == connections.end())
            continue;
        Connection &connection = *it->second;
        if (timer.stream == SettingsTimer) {
            // The requests that came meanwhile are read after the SETTINGS have gone.
            connection.settingsHeld = false;
            // The SETTINGS are queued first, then the requests that waited in the socket are read.
            // Their answers are scheduled with their own delays, and the Flush below sends the
            // SETTINGS.
            if (!SubmitSettings(connection) || !ReadInput(connection)) {
                Close(timer.connection);
                continue;
            }
        } else if (connection.http2)
            AnswerStream(connection, timer.stream);
        else
            AnswerHttp1(connection, now);
        // The timers due together are collected per connection, so Flush runs only once for each.
        if (!connection.needsFlush) {
            connection.needsFlush = true;
            touched.push_back(timer.connection);
        }
    }
    // Once per connection, so that the answers due together leave in as few writes as they fit.
    for (const quint64 id : touched) {
        const auto it = connections.find(id);
        if (it == connections.end())
            continue;
        it->second->needsFlush = false;
        if (!Flush(*it->second))
            Close(id);
    }
}

Http2Server::Answer Http2Server::Impl::MakeAnswer(const QByteArray &path, bool get)
{
    // Anything but GET is answered 405 without asking the handler. So is a request carrying a
    // body.
    if (!get)
        return Answer{405, "only GET\n", {}};
    std::shared_ptr<const Handler> handle;
    {
        std::lock_guard lock(handlerMutex);
        handle = handler;
    }
    // With no handler set, every GET is answered 404.
    return handle ? (*handle)(path) : Answer{404, "not found\n", {}};
}

void Http2Server::Impl::RefillPace(Clock::time_point now)
{
    // Room grows by elapsed seconds times the rate, capped at kPaceBurst. At 12,500,000 bytes/s, 2
    // ms adds 25,000 bytes, and the total never passes 65,536.
    const double seconds = std::chrono::duration<double>(now - paceRefilled).count();
    paceRefilled = now;
    paceRoom = std::min(kPaceBurst, paceRoom + seconds * double(options.bytesPerSecond));
}

std::optional<Clock::time_point> Http2Server::Impl::PaceWake() const
{
    const auto paced = [](const auto &entry) { return entry.second->paced; };
    if (options.bytesPerSecond <= 0 || std::none_of(connections.begin(), connections.end(), paced))
        return std::nullopt;
    // The time at which the room will reach kPaceStep. With room 4,096 at 1,000,000 bytes/s, that
    // is (16,384 − 4,096) / 1e6 = 12.288 ms after the last refill. When the room already suffices,
    // the time is past and ppoll returns at once.
    const double seconds = std::max(0.0, kPaceStep - paceRoom) / double(options.bytesPerSecond);
    return paceRefilled + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void Http2Server::Impl::FlushPaced()
{
    std::vector<quint64> held;
    for (const auto &[id, connection] : connections) {
        if (connection->paced)
            held.push_back(id);
    }
    if (held.empty())
        return;
    // The starting point moves by one each round. With three held connections A, B, C and paceTurn
    // 4, the rotation is by 1, giving B, C, A, so no connection is always last to get the room.
    std::rotate(held.begin(), held.begin() + std::ptrdiff_t(paceTurn++ % held.size()), held.end());
    for (const quint64 id : held) {
        const auto it = connections.find(id);
        if (it == connections.end())
            continue;
        if (!Flush(*it->second))
            Close(id);
    }
}

// Takes every complete head that has arrived. Lines are split at LF, and trimmed() drops their CR.
// Once no complete head remains, what is left over may not exceed kMaxRequestHead, or the
// connection closes.
bool Http2Server::Impl::ParseHttp1(Connection &connection)
{
    while (!connection.closing) {
        const qsizetype headEnd = connection.input.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return connection.input.size() <= kMaxRequestHead;
        const QList<QByteArray> lines = connection.input.left(headEnd).split('\n');
        connection.input.remove(0, headEnd + 4);
        const QList<QByteArray> requestLine = lines[0].trimmed().split(' ');
        // A request line without exactly a method, target and version closes the connection.
        if (requestLine.size() != 3)
            return false;
        Http1Request request;
        bool get = requestLine[0] == "GET";
        request.close = requestLine[2] == "HTTP/1.0";
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = lines[i].left(colon).trimmed().toLower();
            const QByteArray value = lines[i].mid(colon + 1).trimmed().toLower();
            if (name == "connection") {
                // Header values are compared in lower case. HTTP/1.0 with "keep-alive" stays open,
                // and HTTP/1.1 with "close" ends after this answer. The target keeps its case,
                // because only header lines are lowered.
                request.close = value.contains("close") || (request.close && !value.contains("keep-alive"));
            } else if ((name == "content-length" && value.toLongLong() > 0) || name == "transfer-encoding") {
                // Request bodies aren't read: such a request is refused and ends the connection.
                get = false;
                request.close = true;
            }
        }
        request.answer = MakeAnswer(requestLine[1], get);
        // The answer's own delayMs counts when it is 0 or more; otherwise the server's delay is
        // used.
        request.due = Clock::now() +
                      std::chrono::milliseconds(request.answer.delayMs >= 0 ? request.answer.delayMs : options.delayMs);
        // Answers of a connection leave in the order their requests came.
        if (!connection.requests.empty())
            request.due = std::max(request.due, connection.requests.back().due);
        connection.closing = request.close;
        // HTTP/1.1 has at most one request in flight per connection, so it counts as one stream.
        RaiseTo(mostStreams, 1);
        Schedule(request.due, connection.id, 0);
        connection.requests.push_back(std::move(request));
    }
    // Reached only once closing is set. The bytes after the closing request are dropped, like
    // those ReadInput drops later.
    connection.input.clear();
    return true;
}

// Only queues the bytes. The caller flushes, once per connection in FireTimers.
void Http2Server::Impl::AnswerHttp1(Connection &connection, Clock::time_point now)
{
    // In order of arrival; each is due no sooner than the one before.
    while (!connection.requests.empty() && connection.requests.front().due <= now) {
        const Http1Request request = std::move(connection.requests.front());
        connection.requests.pop_front();
        const Answer &answer = request.answer;
        ++requestCount;
        QList<QByteArray> headers;
        for (const auto &[name, value] : answer.headers)
            headers.append(name + ": " + value);
        if (request.close)
            headers.append("Connection: close");
        const QByteArray bytes = HttpAnswer(answer.status, answer.body, headers);
        connection.output.Append(bytes.constData(), size_t(bytes.size()));
    }
}

// Builds the :status and content-length fields and the handler's headers, then submits the
// response with a data provider over the stream's body.
void Http2Server::Impl::AnswerStream(Connection &connection, int32_t streamId)
{
    const auto it = connection.streams.find(streamId);
    // Reset by the client in the meantime.
    if (it == connection.streams.end())
        return;
    Stream &stream = *it->second;
    ++requestCount;
    const QByteArray status = QByteArray::number(stream.answer.status);
    const QByteArray contentLength = QByteArray::number(stream.answer.body.size());
    std::vector<QByteArray> names;
    // Reserved to the header count, so emplace_back never reallocates while fields holds pointers
    // into the lowered names.
    names.reserve(size_t(stream.answer.headers.size()));
    std::vector<nghttp2_nv> fields;
    auto add = [&fields](const QByteArray &name, const QByteArray &value) {
        fields.push_back({reinterpret_cast<uint8_t *>(const_cast<char *>(name.constData())),
                          reinterpret_cast<uint8_t *>(const_cast<char *>(value.constData())), size_t(name.size()),
                          size_t(value.size()), NGHTTP2_NV_FLAG_NONE});
    };
    // Static, so the bytes the fields point to outlive this call.
    static const QByteArray statusName = ":status";
    static const QByteArray contentLengthName = "content-length";
    add(statusName, status);
    add(contentLengthName, contentLength);
    // HTTP/2 wants field names in lower case; clients reject others.
    for (const auto &[name, value] : stream.answer.headers)
        add(names.emplace_back(name.toLower()), value);
    nghttp2_data_provider provider{};
    // The Stream stays at one address under its unique_ptr until OnStreamClosed erases it. By then
    // nghttp2 no longer reads the body.
    provider.source.ptr = &stream;
    provider.read_callback = ReadBody;
    // An empty body goes without a provider, so the HEADERS frame alone ends the stream.
    const bool hasBody = !stream.answer.body.isEmpty();
    // A response that cannot be submitted resets the stream instead.
    if (nghttp2_submit_response(connection.session, streamId, fields.data(), fields.size(),
                                hasBody ? &provider : nullptr) != 0)
        nghttp2_submit_rst_stream(connection.session, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_INTERNAL_ERROR);
}

// Creates the stream of each new request. An excess request gets no Stream, so OnHeader and
// OnFrameReceived ignore it. With maxConcurrentStreams 2, a third stream opened before the client
// has applied the setting is reset with REFUSED_STREAM. A limit of 0 or less refuses every stream.
int Http2Server::Impl::OnBeginHeaders(nghttp2_session *session, const nghttp2_frame *frame, void *userData)
{
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
        return 0;
    auto *connection = static_cast<Connection *>(userData);
    // nghttp2 refuses on its own once the client has taken the setting; this covers the streams
    // a client opens before. Counted where the RST_STREAM leaves.
    if (qsizetype(connection->streams.size()) >= connection->server->options.maxConcurrentStreams) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
        return 0;
    }
    connection->streams.emplace(frame->hd.stream_id, std::make_unique<Stream>());
    RaiseTo(connection->server->mostStreams, int(connection->streams.size()));
    return 0;
}

// Keeps only :path and :method. Other request headers play no part in the answer.
int Http2Server::Impl::OnHeader(nghttp2_session *, const nghttp2_frame *frame, const uint8_t *name, size_t nameLength,
                                const uint8_t *value, size_t valueLength, uint8_t, void *userData)
{
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
        return 0;
    auto *connection = static_cast<Connection *>(userData);
    const auto it = connection->streams.find(frame->hd.stream_id);
    if (it == connection->streams.end())
        return 0;
    const std::string_view field(reinterpret_cast<const char *>(name), nameLength);
    const QByteArray text(reinterpret_cast<const char *>(value), qsizetype(valueLength));
    if (field == ":path")
        it->second->path = text;
    else if (field == ":method")
        it->second->get = text == "GET";
    return 0;
}

// A body's DATA is never collected, so a request with a body is answered at its last DATA frame,
// from its headers alone.
int Http2Server::Impl::OnFrameReceived(nghttp2_session *, const nghttp2_frame *frame, void *userData)
{
    // The request is complete with END_STREAM, on its HEADERS or, with a body, on the last DATA.
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
        return 0;
    auto *connection = static_cast<Connection *>(userData);
    const auto it = connection->streams.find(frame->hd.stream_id);
    if (it == connection->streams.end() || it->second->scheduled)
        return 0;
    it->second->scheduled = true;
    Impl *server = connection->server;
    Stream &stream = *it->second;
    stream.answer = server->MakeAnswer(stream.path, stream.get);
    const int delayMs = stream.answer.delayMs >= 0 ? stream.answer.delayMs : server->options.delayMs;
    // The answer is made now, from the handler as it stands, and only its sending waits for the
    // timer.
    server->Schedule(Clock::now() + std::chrono::milliseconds(delayMs), connection->id, frame->hd.stream_id);
    return 0;
}

// Counts refusals from OnBeginHeaders and from nghttp2 alike, when the RST_STREAM actually leaves.
int Http2Server::Impl::OnFrameSent(nghttp2_session *, const nghttp2_frame *frame, void *userData)
{
    if (frame->hd.type == NGHTTP2_RST_STREAM && frame->rst_stream.error_code == NGHTTP2_REFUSED_STREAM)
        ++static_cast<Connection *>(userData)->server->refusedStreams;
    return 0;
}

int Http2Server::Impl::OnStreamClosed(nghttp2_session *, int32_t streamId, uint32_t, void *userData)
{
    // Frees the Stream. A timer still pending for it then finds nothing, in AnswerStream.
    static_cast<Connection *>(userData)->streams.erase(streamId);
    return 0;
}

// Gives the body in pieces of at most length bytes, and sets EOF with the last one. A 40,000-byte
// body read 16,384 at a time comes as 16,384, 16,384 and 7,232 with EOF.
ssize_t Http2Server::Impl::ReadBody(nghttp2_session *, int32_t, uint8_t *buffer, size_t length, uint32_t *flags,
                                    nghttp2_data_source *source, void *)
{
    auto *stream = static_cast<Stream *>(source->ptr);
    const QByteArray &body = stream->answer.body;
    const size_t size = std::min(length, size_t(body.size() - stream->sent));
    std::memcpy(buffer, body.constData() + stream->sent, size);
    stream->sent += qsizetype(size);
    if (stream->sent == body.size())
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(size);
}

quint16 Http2Server::Port() const
{
    return impl_->port;
}

QString Http2Server::Url(const QString &path) const
{
    return QStringLiteral("https://localhost:%1").arg(impl_->port) + path;
}

void Http2Server::SetHandler(std::function<Answer(const QByteArray &path)> handler)
{
    // An empty function is stored as null, so MakeAnswer answers 404. The shared_ptr is built
    // before the lock is taken.
    auto shared = handler ? std::make_shared<const Impl::Handler>(std::move(handler)) : nullptr;
    std::lock_guard lock(impl_->handlerMutex);
    impl_->handler = std::move(shared);
}

int Http2Server::ConnectionCount() const
{
    return impl_->connectionCount;
}

int Http2Server::MostConnectionsOpen() const
{
    return impl_->mostConnectionsOpen;
}

int Http2Server::MostStreamsOpenOnOneConnection() const
{
    return impl_->mostStreams;
}

int Http2Server::RequestCount() const
{
    return impl_->requestCount;
}

int Http2Server::RefusedStreams() const
{
    return impl_->refusedStreams;
}

// Each counter is reset on its own, so a request served meanwhile may be counted in some of them
// and not in others.
void Http2Server::ResetCounts()
{
    impl_->connectionCount = 0;
    // The connections open now are open at once; streams count again from their next request.
    impl_->mostConnectionsOpen = impl_->openConnections.load();
    impl_->mostStreams = 0;
    impl_->requestCount = 0;
    impl_->refusedStreams = 0;
}

} // namespace kalvuna::loopback
