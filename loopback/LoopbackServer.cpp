#include "loopback/LoopbackServer.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace kalvuna::loopback {

QByteArray Request::Header(const QByteArray &name) const
{
    // The head ends at the first empty line; without one, the whole buffer counts as head.
    const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
    const QList<QByteArray> lines = bytes.left(headEnd < 0 ? bytes.size() : headEnd).split('\n');
    // Index 0 is the request line and is skipped. Splitting at '\n' leaves a trailing '\r', which
    // is chopped. The first matching name wins, and a line starting with ':' never matches. An
    // absent header gives an empty array.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

QByteArray HttpAnswer(int status, const QByteArray &body, const QList<QByteArray> &headers)
{
    // Any code not listed keeps this phrase, e.g. 418 gives "HTTP/1.1 418 Status".
    const char *reason = "Status";
    switch (status) {
    case 200:
        reason = "OK";
        break;
    case 204:
        reason = "No Content";
        break;
    case 301:
        reason = "Moved Permanently";
        break;
    case 302:
        reason = "Found";
        break;
    case 400:
        reason = "Bad Request";
        break;
    case 404:
        reason = "Not Found";
        break;
    case 408:
        reason = "Request Timeout";
        break;
    case 429:
        reason = "Too Many Requests";
        break;
    case 500:
        reason = "Internal Server Error";
        break;
    case 503:
        reason = "Service Unavailable";
        break;
    default:
        break;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    for (const QByteArray &header : headers)
        out += header + "\r\n";
    // Content-Length is always appended after the caller's headers, so a caller passing its own
    // would send it twice.
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

namespace {

// Any setup failure aborts the whole process instead of returning, after printing OpenSSL's queued
// errors.
[[noreturn]] void Fatal(const char *what)
{
    std::fprintf(stderr, "LoopbackServer: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::abort();
}

void AddExtension(X509 *cert, X509V3_CTX *ctx, int nid, const char *value)
{
    // With no config database, the value string such as "critical,CA:TRUE" is parsed directly.
    // X509_add_ext stores a copy, so this one is freed here.
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext || !X509_add_ext(cert, ext, -1))
        Fatal("certificate extension");
    X509_EXTENSION_free(ext);
}

EVP_PKEY *NewKey()
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (!key)
        Fatal("key generation");
    return key;
}

// A certificate for key, signed by issuer (or by itself when issuer is null).
X509 *NewCertificate(EVP_PKEY *key, const char *commonName, const char *altNames, X509 *issuer, EVP_PKEY *issuerKey,
                     bool ca)
{
    // Atomic, so certificates made by the same issuer get distinct serial numbers even if made
    // from several threads.
    static std::atomic<long> serial{1};
    X509 *cert = X509_new();
    // Version value 2 means X.509 v3, which is needed for the extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Valid from an hour in the past, so small clock differences do not matter, to 30 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Kalvuna Test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1, -1,
                               0);
    // Without an issuer, the issuer name is the certificate's own subject, which makes it
    // self-signed.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer certificate is where the authority key identifier is taken from; a self-signed
    // certificate is its own issuer.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    AddExtension(cert, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExtension(cert, &ctx, NID_key_usage,
                 ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    AddExtension(cert, &ctx, NID_subject_key_identifier, "hash");
    if (issuer)
        AddExtension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
    // Only leaf certificates get serverAuth and subject alternative names, so altNames may be null
    // for a CA.
    if (!ca) {
        AddExtension(cert, &ctx, NID_ext_key_usage, "serverAuth");
        AddExtension(cert, &ctx, NID_subject_alt_name, altNames);
    }
    // The certificate is signed with the issuer's key, or with its own key when there is no issuer
    // key.
    if (!X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()))
        Fatal("certificate signature");
    return cert;
}

struct KeyAndCertificate {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
};

// The certificates of the process, made on first use and kept until it exits.
struct Material {
    // The CA signs loopback and wrongName. wrongName chains correctly but names only
    // wrong.invalid. selfSigned chains to nothing a client trusting caFile knows.
    KeyAndCertificate ca, loopback, wrongName, selfSigned;
    // Removes its folder when destroyed, which for the static instance is at process exit.
    QTemporaryDir dir;
    QString caFile;
    QString loopbackCertificateFile;
    QString loopbackKeyFile;

    Material()
    {
        ca.key = NewKey();
        ca.cert = NewCertificate(ca.key, "Kalvuna Test CA", nullptr, nullptr, nullptr, true);
        loopback.key = NewKey();
        loopback.cert = NewCertificate(loopback.key, "localhost", "DNS:localhost,IP:127.0.0.1", ca.cert, ca.key, false);
        wrongName.key = NewKey();
        wrongName.cert = NewCertificate(wrongName.key, "wrong.invalid", "DNS:wrong.invalid", ca.cert, ca.key, false);
        selfSigned.key = NewKey();
        selfSigned.cert =
            NewCertificate(selfSigned.key, "localhost", "DNS:localhost,IP:127.0.0.1", nullptr, nullptr, false);

        if (!dir.isValid())
            Fatal("temporary folder");
        caFile = dir.filePath(QStringLiteral("ca.pem"));
        FILE *file = std::fopen(QFile::encodeName(caFile).constData(), "wb");
        if (!file || !PEM_write_X509(file, ca.cert))
            Fatal("writing the CA file");
        std::fclose(file);
        loopbackCertificateFile = dir.filePath(QStringLiteral("localhost.pem"));
        loopbackKeyFile = dir.filePath(QStringLiteral("localhost.key"));
        FILE *certificate = std::fopen(QFile::encodeName(loopbackCertificateFile).constData(), "wb");
        // The certificate file holds the leaf followed by the CA, a full chain.
        if (!certificate || !PEM_write_X509(certificate, loopback.cert) || !PEM_write_X509(certificate, ca.cert))
            Fatal("writing the loopback certificate");
        std::fclose(certificate);
        FILE *key = std::fopen(QFile::encodeName(loopbackKeyFile).constData(), "wb");
        // The key is written without a cipher, so it is unencrypted.
        if (!key || !PEM_write_PrivateKey(key, loopback.key, nullptr, nullptr, 0, nullptr, nullptr))
            Fatal("writing the loopback key");
        std::fclose(key);
    }

    static Material &Get()
    {
        // A function-local static, built once on the first call; C++ makes that initialisation
        // thread-safe.
        static Material material;
        return material;
    }
};

bool SendAll(int fd, SSL *ssl, const char *data, qsizetype size)
{
    while (size > 0) {
        // Each write is capped at 1 MiB, because SSL_write takes an int length.
        const int chunk = int(std::min<qsizetype>(size, 1 << 20));
        // MSG_NOSIGNAL keeps a plain socket from raising SIGPIPE when the peer has gone.
        const long sent = ssl ? SSL_write(ssl, data, chunk) : ::send(fd, data, size_t(chunk), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= sent;
    }
    return true;
}

long Receive(int fd, SSL *ssl, char *buffer, int size)
{
    // Callers treat any result of zero or below as the end of the connection.
    return ssl ? SSL_read(ssl, buffer, size) : ::recv(fd, buffer, size_t(size), 0);
}

} // namespace

struct LoopbackServer::Impl {
    // Connections are kept in a std::list because its elements never move, so the reference each
    // Serve thread holds stays valid while others are added or erased.
    struct Connection {
        std::thread thread;
        int fd = -1;
        // Set by Serve as its very last step; only then does ReapFinished join and close.
        std::atomic<bool> done{false};
    };

    Scheme scheme;
    SSL_CTX *ctx = nullptr;
    int listenFd = -1;
    quint16 port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;

    mutable std::mutex mutex;
    std::condition_variable wake;
    // Scripted answers are used first in, first out, before the handler is asked.
    std::deque<Answer> queue;
    std::function<Answer(const Request &)> handler;
    // Holds every request, in arrival order across all connections.
    std::vector<Request> requests;
    std::list<Connection> connections;
    // Never decremented. It counts accepted connections and gives each one its zero-based index.
    int connectionCount = 0;

    void AcceptLoop();
    void Serve(Connection *connection, int index);
    void ReapFinished();
    Answer NextAnswer(const Request &request);
};

LoopbackServer::LoopbackServer(Scheme scheme, Certificate certificate) : impl_(std::make_unique<Impl>())
{
    impl_->scheme = scheme;
    // A client that hangs up early must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (scheme == Scheme::Https) {
        Material &material = Material::Get();
        // Any other certificate value serves the CA-signed localhost certificate.
        const KeyAndCertificate &pair = certificate == Certificate::WrongName    ? material.wrongName
                                        : certificate == Certificate::SelfSigned ? material.selfSigned
                                                                                 : material.loopback;
        impl_->ctx = SSL_CTX_new(TLS_server_method());
        if (!impl_->ctx || SSL_CTX_use_certificate(impl_->ctx, pair.cert) != 1 ||
            SSL_CTX_use_PrivateKey(impl_->ctx, pair.key) != 1)
            Fatal("TLS context");
        SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
    }

    impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listenFd < 0)
        Fatal("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads the chosen port back.
    address.sin_port = 0;
    if (::bind(impl_->listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(impl_->listenFd, 64) != 0)
        Fatal("bind or listen");
    socklen_t length = sizeof address;
    ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr *>(&address), &length);
    impl_->port = ntohs(address.sin_port);
    impl_->acceptThread = std::thread([this] { impl_->AcceptLoop(); });
}

LoopbackServer::~LoopbackServer()
{
    {
        std::lock_guard lock(impl_->mutex);
        // The flag is set under the mutex so that a pause whose predicate was just checked cannot
        // miss the notification.
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    // The accept thread is joined first, so no connection can be added or reaped while the list is
    // walked below.
    impl_->acceptThread.join();
    {
        std::lock_guard lock(impl_->mutex);
        for (Impl::Connection &connection : impl_->connections)
            ::shutdown(connection.fd, SHUT_RDWR);
    }
    for (Impl::Connection &connection : impl_->connections) {
        connection.thread.join();
        ::close(connection.fd);
    }
    ::close(impl_->listenFd);
    SSL_CTX_free(impl_->ctx);
}

void LoopbackServer::Impl::AcceptLoop()
{
    while (!stopping) {
        pollfd waiting{listenFd, POLLIN, 0};
        // A short poll, so that the stop flag is seen and finished connections are reaped.
        if (::poll(&waiting, 1, 50) > 0) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard lock(mutex);
                Connection &connection = connections.emplace_back();
                connection.fd = fd;
                const int index = connectionCount++;
                // The lambda captures &connection, which is safe because list elements stay put.
                // fd is assigned before the thread starts, and the lock is still held.
                connection.thread = std::thread([this, &connection, index] { Serve(&connection, index); });
            }
        }
        // Reaping runs on every pass, so at least every 50 ms.
        ReapFinished();
    }
}

void LoopbackServer::Impl::ReapFinished()
{
    std::lock_guard lock(mutex);
    for (auto it = connections.begin(); it != connections.end();) {
        if (it->done) {
            it->thread.join();
            ::close(it->fd);
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

// The request is recorded before anything else. A queued answer wins; otherwise the handler is
// copied under the lock and called outside it, so it may call Enqueue or Requests without
// deadlocking on the non-recursive mutex.
Answer LoopbackServer::Impl::NextAnswer(const Request &request)
{
    std::function<Answer(const Request &)> handle;
    {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        if (!queue.empty()) {
            Answer answer = std::move(queue.front());
            queue.pop_front();
            return answer;
        }
        handle = handler;
    }
    if (handle)
        return handle(request);
    // With no queued answer and no handler, the reply is 500 with Connection: close, and the
    // second member, true, ends the connection after sending.
    return Answer{HttpAnswer(500, "no answer scripted", {"Connection: close"}), true, 0};
}

void LoopbackServer::Impl::Serve(Connection *connection, int index)
{
    const int fd = connection->fd;
    SSL *ssl = nullptr;
    bool alive = true;
    if (ctx) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // If the handshake fails, alive stays false: no request is read and no close_notify is
        // sent.
        alive = SSL_accept(ssl) == 1;
    }
    QByteArray pending;
    char buffer[16384];
    // Reads more of the request; false once the peer has closed or the connection broke.
    auto receiveMore = [&] {
        const long got = Receive(fd, ssl, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        pending.append(buffer, got);
        return true;
    };
    while (alive && !stopping) {
        // One request: the head up to the empty line, then a body of its Content-Length.
        qsizetype headEnd;
        // Bytes beyond this request, such as a pipelined next request, stay in pending for the
        // next pass.
        while (alive && (headEnd = pending.indexOf("\r\n\r\n")) < 0)
            alive = receiveMore();
        if (!alive)
            break;
        Request request;
        request.connection = index;
        request.bytes = pending.left(headEnd + 4);
        // A missing or non-numeric Content-Length gives 0, meaning no body.
        const qint64 bodyLength = request.Header("Content-Length").toLongLong();
        while (alive && pending.size() < headEnd + 4 + bodyLength)
            alive = receiveMore();
        if (!alive)
            break;
        // Example: if "\r\n\r\n" starts at index 96 and Content-Length is 5, the request spans
        // bytes 0 to 104 (105 bytes), and everything after stays in pending.
        request.bytes = pending.left(headEnd + 4 + bodyLength);
        pending.remove(0, request.bytes.size());
        const QList<QByteArray> requestLine = request.bytes.left(request.bytes.indexOf("\r\n")).split(' ');
        request.method = requestLine.value(0);
        // value() gives an empty array when the request line has fewer parts.
        request.target = requestLine.value(1);

        const Answer answer = NextAnswer(request);
        auto pause = [this](int milliseconds) {
            std::unique_lock lock(mutex);
            wake.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping.load(); });
            // Waits the given time or until stop, and returns false once stopping.
            return !stopping;
        };
        const char *bytes = answer.bytes.constData();
        const qsizetype size = answer.bytes.size();
        // Example: a 1000-byte answer with stallAfterBytes 200 and stallMs 500 sends 200 bytes,
        // waits 500 ms, then sends 800. A negative value stalls before any byte; a value past the
        // end sends everything first.
        const qsizetype first = std::clamp<qsizetype>(answer.stallAfterBytes, 0, size);
        if (first > 0 && !SendAll(fd, ssl, bytes, first))
            break;
        if (answer.stallMs > 0 && !pause(answer.stallMs))
            break;
        bool sent = true;
        if (answer.trickleMs > 0) {
            // Each remaining byte is sent alone, with a pause after every byte except the last.
            for (qsizetype i = first; sent && i < size; ++i)
                sent = SendAll(fd, ssl, bytes + i, 1) && (i + 1 == size || pause(answer.trickleMs));
        } else {
            sent = SendAll(fd, ssl, bytes + first, size - first);
        }
        // Otherwise the connection stays open for the next request.
        if (stopping || !sent || answer.close)
            break;
    }
    if (ssl) {
        // close_notify is sent only while the connection still worked; after a broken read or
        // failed handshake it is skipped.
        if (alive)
            SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    // The descriptor stays open until the connection is reaped, so that no other can take its number.
    ::shutdown(fd, SHUT_RDWR);
    connection->done = true;
}

quint16 LoopbackServer::Port() const
{
    return impl_->port;
}

QString LoopbackServer::HostPort() const
{
    // The host is "localhost", which matches the DNS name in the loopback certificate.
    return QStringLiteral("localhost:%1").arg(impl_->port);
}

QString LoopbackServer::Url(const QString &path) const
{
    return (impl_->scheme == Scheme::Https ? QStringLiteral("https://") : QStringLiteral("http://")) + HostPort() +
           path;
}

QString LoopbackServer::LoopbackCertificateFile()
{
    // The first call to any of these file accessors creates all certificates and files.
    return Material::Get().loopbackCertificateFile;
}

QString LoopbackServer::LoopbackKeyFile()
{
    return Material::Get().loopbackKeyFile;
}

QString LoopbackServer::CaFile()
{
    return Material::Get().caFile;
}

void LoopbackServer::Enqueue(Answer answer)
{
    std::lock_guard lock(impl_->mutex);
    // Queued answers go, in order, to whichever connection asks next, whatever connection that is.
    impl_->queue.push_back(std::move(answer));
}

void LoopbackServer::SetHandler(std::function<Answer(const Request &)> handler)
{
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

std::vector<Request> LoopbackServer::Requests() const
{
    std::lock_guard lock(impl_->mutex);
    // Returns a copy, so the caller can read it while more requests arrive.
    return impl_->requests;
}

int LoopbackServer::ConnectionCount() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->connectionCount;
}

} // namespace kalvuna::loopback
