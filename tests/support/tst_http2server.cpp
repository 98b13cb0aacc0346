/*
 * Tests the loopback Http2Server with two clients. A libcurl multi handle fetches many paths at
 * once, checking that answers arrive intact over HTTP/2 or HTTP/1.1 and that the server's stream
 * and connection counters stay within each data row's bounds. A hand-built nghttp2 client over
 * blocking OpenSSL opens more streams than the server allows before reading its SETTINGS, checking
 * that only the extra streams are refused. Each body is derived from its path, so a mixed-up
 * answer fails the body comparison.
 */
#include "loopback/Http2Server.h"
#include "loopback/LoopbackServer.h"

#include <QtTest>
#include <curl/curl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

using namespace kalvuna::loopback;

namespace {

// libcurl's write callback. It appends the chunk to the QByteArray given as CURLOPT_WRITEDATA and
// returns the full count, because returning less makes libcurl abort the transfer.
size_t Collect(char *data, size_t size, size_t count, void *target)
{
    static_cast<QByteArray *>(target)->append(data, qsizetype(size * count));
    return size * count;
}

// Tells the answers apart and is long enough to take several DATA frames.
QByteArray BodyFor(const QByteArray &path)
{
    // "body of /first\n" is 15 bytes, so the body is 30000 bytes, more than the 16384 bytes HTTP/2
    // allows in one frame by default.
    return ("body of " + path + '\n').repeated(2000);
}

// code keeps CURLE_FAILED_INIT unless libcurl reports the transfer as done; status and version are
// filled in after all transfers end.
struct Transfer {
    CURL *curl = nullptr;
    QByteArray path;
    QByteArray body;
    CURLcode code = CURLE_FAILED_INIT;
    long status = 0;
    long version = 0;
};

// A libcurl multi handle that fetches paths all at once, multiplexed where the server speaks
// HTTP/2, verifying against the loopback CA. Connections stay open from one Fetch to the next.
class ParallelClient {
public:
    // CURLPIPE_MULTIPLEX lets transfers share one HTTP/2 connection. maxHostConnections caps the
    // connections to the host, and 0 means no cap.
    ParallelClient(const Http2Server &server, long maxHostConnections) : server_(server), multi_(curl_multi_init())
    {
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, maxHostConnections);
    }
    ~ParallelClient() { curl_multi_cleanup(multi_); }

    std::vector<Transfer> Fetch(const QList<QByteArray> &paths)
    {
        const QByteArray ca = QFile::encodeName(LoopbackServer::CaFile());
        // The vector is sized up front and never resized, so the &transfer pointers handed to
        // libcurl stay valid for the whole loop.
        std::vector<Transfer> transfers(size_t(paths.size()));
        for (size_t i = 0; i < transfers.size(); ++i) {
            Transfer &transfer = transfers[i];
            transfer.path = paths[qsizetype(i)];
            transfer.curl = curl_easy_init();
            const QByteArray url = server_.Url(QString::fromLatin1(transfer.path)).toUtf8();
            curl_easy_setopt(transfer.curl, CURLOPT_URL, url.constData());
            curl_easy_setopt(transfer.curl, CURLOPT_CAINFO, ca.constData());
            // An empty proxy string keeps libcurl from using any proxy set in the environment.
            curl_easy_setopt(transfer.curl, CURLOPT_PROXY, "");
            // Asks for HTTP/2 through TLS negotiation and falls back to HTTP/1.1 when the server
            // does not offer it, as in the rows with offerHttp2 false.
            curl_easy_setopt(transfer.curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
            // PIPEWAIT makes a transfer wait to multiplex on a connection that is still being set
            // up, instead of opening one of its own.
            curl_easy_setopt(transfer.curl, CURLOPT_PIPEWAIT, 1L);
            curl_easy_setopt(transfer.curl, CURLOPT_WRITEFUNCTION, Collect);
            curl_easy_setopt(transfer.curl, CURLOPT_WRITEDATA, &transfer.body);
            curl_easy_setopt(transfer.curl, CURLOPT_TIMEOUT, 20L);
            // With the default 16 KiB, libcurl 7.88 may leave a multiplexed stream whose body
            // outgrows the buffer waiting for the rest of it, which it has already read.
            curl_easy_setopt(transfer.curl, CURLOPT_BUFFERSIZE, 512L * 1024);
            // The Transfer pointer rides on the easy handle, so the done message below can find
            // which transfer finished.
            curl_easy_setopt(transfer.curl, CURLOPT_PRIVATE, &transfer);
            curl_multi_add_handle(multi_, transfer.curl);
        }
        // running starts at 1 so the loop runs at least once; curl_multi_perform then sets it to
        // the number of transfers still active.
        int running = 1;
        while (running > 0) {
            curl_multi_perform(multi_, &running);
            int left = 0;
            // All pending messages are drained each round, and only CURLMSG_DONE carries a result.
            while (CURLMsg *message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                Transfer *transfer = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
                transfer->code = message->data.result;
            }
            // Waits up to 1000 ms for socket activity; a timeout simply leads to another perform.
            if (running > 0)
                curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        // Each handle is removed from the multi handle before it is cleaned up, and curl is
        // cleared so the returned Transfers hold no dangling handle.
        for (Transfer &transfer : transfers) {
            curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &transfer.status);
            curl_easy_getinfo(transfer.curl, CURLINFO_HTTP_VERSION, &transfer.version);
            curl_multi_remove_handle(multi_, transfer.curl);
            curl_easy_cleanup(transfer.curl);
            transfer.curl = nullptr;
        }
        return transfers;
    }

private:
    // A reference only, so the server has to outlive the client.
    const Http2Server &server_;
    CURLM *multi_;
};

// A client that sends all its requests at once, before it has read the server's SETTINGS, as a
// client ignorant of the limit would: on blocking TLS with its own nghttp2 session.
class EagerHttp2Client {
public:
    // error is the code nghttp2 reports when the stream closes; it is NGHTTP2_NO_ERROR for a
    // normal end.
    struct Stream {
        QByteArray body;
        uint32_t error = 0;
        bool closed = false;
    };

    // connected_ turns false at the first step that fails and stays false afterwards. The
    // remaining objects are still created, so the destructor can free them either way.
    explicit EagerHttp2Client(quint16 port)
    {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, QFile::encodeName(LoopbackServer::CaFile()).constData(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        // The protocol list, in ALPN wire form, offers only h2; the choice is checked after the
        // handshake.
        SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char *>("\x02h2"), 3);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A server that stops answering fails the test instead of hanging it.
        const timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        ssl_ = SSL_new(ctx_);
        // SNI and certificate name verification both use localhost, the name the loopback CA's
        // certificate is checked against.
        SSL_set_tlsext_host_name(ssl_, "localhost");
        SSL_set1_host(ssl_, "localhost");
        SSL_set_fd(ssl_, fd_);
        connected_ = connected_ && SSL_connect(ssl_) == 1;
        const unsigned char *protocol = nullptr;
        unsigned int length = 0;
        // If the server picks no protocol, protocol stays null and length 0; the resulting empty
        // array does not equal "h2".
        SSL_get0_alpn_selected(ssl_, &protocol, &length);
        connected_ = connected_ && QByteArray(reinterpret_cast<const char *>(protocol), length) == "h2";

        nghttp2_session_callbacks *callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnData);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnClose);
        // this is the user data, so OnData and OnClose can reach streams; the callbacks object can
        // be freed once the session exists.
        nghttp2_session_client_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        // The empty SETTINGS frame is only queued here; nothing goes out until Send.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~EagerHttp2Client()
    {
        // The session goes first, then the SSL object before its socket, and the context last.
        nghttp2_session_del(session_);
        SSL_free(ssl_);
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }

    bool Connected() const { return connected_; }

    // Sends a GET for every path in one go, then reads until each stream has closed.
    bool Run(const QList<QByteArray> &paths, const QByteArray &authority)
    {
        for (const QByteArray &path : paths) {
            const QList<QPair<QByteArray, QByteArray>> fields{
                {":method", "GET"}, {":scheme", "https"}, {":authority", authority}, {":path", path}};
            std::vector<nghttp2_nv> nva;
            for (const auto &[name, value] : fields)
                nva.push_back({reinterpret_cast<uint8_t *>(const_cast<char *>(name.constData())),
                               reinterpret_cast<uint8_t *>(const_cast<char *>(value.constData())), size_t(name.size()),
                               size_t(value.size()), NGHTTP2_NV_FLAG_NONE});
            // nghttp2 gives client streams odd ids in order of submission: 1, 3, 5 and so on.
            const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
            if (id < 0)
                return false;
            // The entry is made up front so that the read loop waits for this stream to close.
            streams[id] = Stream{};
        }
        // One flush sends the preface, SETTINGS and all the HEADERS before a byte of the server's
        // SETTINGS has been read, which is the eagerness under test.
        if (!Send())
            return false;
        char buffer[16384];
        // Every chunk read is fed to nghttp2, and anything it wants to send back, such as SETTINGS
        // acknowledgements, is flushed right away. When the server goes quiet, the socket's
        // receive timeout makes SSL_read fail.
        while (std::any_of(streams.begin(), streams.end(), [](const auto &each) { return !each.second.closed; })) {
            const int got = SSL_read(ssl_, buffer, sizeof buffer);
            if (got <= 0 ||
                nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t *>(buffer), size_t(got)) < 0 ||
                !Send())
                return false;
        }
        return true;
    }

    std::map<int32_t, Stream> streams;

private:
    // nghttp2_session_mem_send returns 0 when its queue is empty and a negative value on error, so
    // only 0 counts as success.
    bool Send()
    {
        const uint8_t *data = nullptr;
        ssize_t size;
        while ((size = nghttp2_session_mem_send(session_, &data)) > 0) {
            if (SSL_write(ssl_, data, int(size)) != int(size))
                return false;
        }
        return size == 0;
    }

    // operator[] creates an entry for an unknown id, so data on an unexpected stream is kept too.
    static int OnData(nghttp2_session *, uint8_t, int32_t id, const uint8_t *data, size_t length, void *self)
    {
        static_cast<EagerHttp2Client *>(self)->streams[id].body.append(reinterpret_cast<const char *>(data),
                                                                       qsizetype(length));
        return 0;
    }
    static int OnClose(nghttp2_session *, int32_t id, uint32_t error, void *self)
    {
        Stream &stream = static_cast<EagerHttp2Client *>(self)->streams[id];
        stream.closed = true;
        stream.error = error;
        return 0;
    }

    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    int fd_ = -1;
    bool connected_ = false;
    nghttp2_session *session_ = nullptr;
};

} // namespace

class TestHttp2Server : public QObject {
    Q_OBJECT
private slots:
    // curl_global_init has to run before any easy or multi handle is created.
    void initTestCase() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    void cleanupTestCase() { curl_global_cleanup(); }
    void parallelRequests_data();
    void parallelRequests();
    void refusesStreamsBeyondTheLimit();
};

// A row with a limit of 5 streams lets at most 5 streams share a connection, so the 40 fetches may
// need up to 40 connections. Without h2 every connection carries one stream, and libcurl keeps at
// most 4 open at once.
void TestHttp2Server::parallelRequests_data()
{
    QTest::addColumn<bool>("offerHttp2");
    QTest::addColumn<int>("maxConcurrentStreams");
    QTest::addColumn<long>("maxHostConnections");
    QTest::addColumn<long>("version");
    // Bounds of MostStreamsOpenOnOneConnection() and of the connections.
    QTest::addColumn<int>("leastStreams");
    QTest::addColumn<int>("mostStreams");
    QTest::addColumn<int>("mostConnectionsOpen");
    QTest::addColumn<int>("mostConnections");
    // 0: unpaced; else what all connections together send at most, a second.
    QTest::addColumn<qint64>("bytesPerSecond");
    // Limit 100 on one connection: all 40 may share it, and at least 9 have to have been open at
    // the same time.
    QTest::newRow("HTTP/2, one connection")
        << true << 100 << 0L << long(CURL_HTTP_VERSION_2_0) << 9 << 40 << 1 << 1 << qint64(0);
    QTest::newRow("HTTP/2, 5 streams a connection")
        << true << 5 << 0L << long(CURL_HTTP_VERSION_2_0) << 1 << 5 << 40 << 40 << qint64(0);
    QTest::newRow("HTTP/1.1, 4 connections")
        << false << 100 << 4L << long(CURL_HTTP_VERSION_1_1) << 1 << 1 << 4 << 40 << qint64(0);
    // Paced: the answers' bytes leave in pieces as the rate allows, shared by the connections.
    QTest::newRow("HTTP/2, one connection, paced")
        << true << 100 << 0L << long(CURL_HTTP_VERSION_2_0) << 9 << 40 << 1 << 1 << qint64(8'000'000);
    QTest::newRow("HTTP/2, 5 streams a connection, paced")
        << true << 5 << 0L << long(CURL_HTTP_VERSION_2_0) << 1 << 5 << 40 << 40 << qint64(8'000'000);
    QTest::newRow("HTTP/1.1, 4 connections, paced")
        << false << 100 << 4L << long(CURL_HTTP_VERSION_1_1) << 1 << 1 << 4 << 40 << qint64(8'000'000);
}

void TestHttp2Server::parallelRequests()
{
    QFETCH(bool, offerHttp2);
    QFETCH(int, maxConcurrentStreams);
    QFETCH(long, maxHostConnections);
    QFETCH(long, version);
    QFETCH(int, leastStreams);
    QFETCH(int, mostStreams);
    QFETCH(int, mostConnectionsOpen);
    QFETCH(int, mostConnections);
    QFETCH(qint64, bytesPerSecond);
    // The server's stream limit and pacing come from the row; the third field is 100 in every row.
    Http2Server server({offerHttp2, maxConcurrentStreams, 100, bytesPerSecond});
    server.SetHandler([](const QByteArray &path) {
        return Http2Server::Answer{200, BodyFor(path), {{"Content-Type", "text/plain"}}};
    });

    ParallelClient client(server, maxHostConnections);
    // libcurl learns the server's limit of streams from its SETTINGS, but attaches waiting
    // transfers to a new connection before it has read them: one request goes first.
    QCOMPARE(client.Fetch({"/first"}).front().body, BodyFor("/first"));
    QList<QByteArray> paths;
    for (int i = 0; i < 40; ++i)
        paths.append("/picture/" + QByteArray::number(i) + "?size=" + QByteArray::number(i % 3));
    const std::vector<Transfer> transfers = client.Fetch(paths);

    for (const Transfer &transfer : transfers) {
        QCOMPARE(transfer.code, CURLE_OK);
        QCOMPARE(transfer.status, 200L);
        QCOMPARE(transfer.version, version);
        QVERIFY2(transfer.body == BodyFor(transfer.path), transfer.path.constData());
    }
    // 41 is /first plus the 40 pictures.
    QCOMPARE(server.RequestCount(), 41);
    // libcurl keeps to the advertised limit here, so no stream is ever refused.
    QCOMPARE(server.RefusedStreams(), 0);
    const QByteArray counts = QByteArray::number(server.MostStreamsOpenOnOneConnection()) + " streams, " +
                              QByteArray::number(server.MostConnectionsOpen()) + " open at once, " +
                              QByteArray::number(server.ConnectionCount()) + " connections";
    QVERIFY2(server.MostStreamsOpenOnOneConnection() >= leastStreams &&
                 server.MostStreamsOpenOnOneConnection() <= mostStreams,
             counts.constData());
    QVERIFY2(server.MostConnectionsOpen() <= mostConnectionsOpen, counts.constData());
    QVERIFY2(server.ConnectionCount() >= 1 && server.ConnectionCount() <= mostConnections, counts.constData());

    // ResetCounts zeroes the request, connection and stream counters.
    server.ResetCounts();
    QCOMPARE(server.RequestCount(), 0);
    QCOMPARE(server.ConnectionCount(), 0);
    QCOMPARE(server.MostStreamsOpenOnOneConnection(), 0);
}

void TestHttp2Server::refusesStreamsBeyondTheLimit()
{
    // Only 5 streams may be open at once on a connection.
    Http2Server server({true, 5, 100});
    server.SetHandler([](const QByteArray &path) { return Http2Server::Answer{200, BodyFor(path), {}}; });
    EagerHttp2Client client(server.Port());
    QVERIFY(client.Connected());
    QList<QByteArray> paths;
    for (int i = 0; i < 12; ++i)
        paths.append("/eager/" + QByteArray::number(i));
    QVERIFY(client.Run(paths, "localhost:" + QByteArray::number(server.Port())));

    // The first five are served while they are open; the streams beyond are refused, not the connection.
    QCOMPARE(client.streams.size(), size_t(12));
    int answered = 0;
    int refused = 0;
    for (const auto &[id, stream] : client.streams) {
        if (stream.error == NGHTTP2_REFUSED_STREAM) {
            ++refused;
        } else {
            QCOMPARE(stream.error, uint32_t(NGHTTP2_NO_ERROR));
            // Stream id 1 carries /eager/0 and id 9 carries /eager/4, because (id - 1) / 2 turns
            // the odd ids back into submission order.
            QCOMPARE(stream.body, BodyFor("/eager/" + QByteArray::number((id - 1) / 2)));
            ++answered;
        }
    }
    // 5 answered and 7 refused make up all 12 requests.
    QCOMPARE(answered, 5);
    QCOMPARE(refused, 7);
    QCOMPARE(server.RefusedStreams(), 7);
    // Refused streams never reach the handler, so only the 5 served ones count as requests.
    QCOMPARE(server.RequestCount(), 5);
    QCOMPARE(server.MostStreamsOpenOnOneConnection(), 5);
}

// QTEST_GUILESS_MAIN runs the test under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestHttp2Server)
#include "tst_http2server.moc"
