/*
 * Exercises the loopback HTTP(S) test server through a real libcurl client. Each test builds a
 * server, queues answers or installs a handler, and fetches through Client. It then checks what
 * the client got and what the server recorded: request bytes, parsed method, target and headers,
 * per-connection numbering and connection counts. Client keeps one easy handle across calls, so a
 * second Get reuses the open connection unless the server ended it. The certificate rows rely on
 * libcurl verifying against the server's CA file.
 */
#include "loopback/LoopbackServer.h"

#include <QtTest>
#include <curl/curl.h>

using namespace kalvuna::loopback;

namespace {

// The outcome of one Get: libcurl's transfer code, the HTTP status (left at 0 when no response
// header arrived) and the body as collected.
struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    QByteArray body;
};

// libcurl write callback that appends each chunk to the QByteArray given as CURLOPT_WRITEDATA.
// Returning size * count tells libcurl every byte was taken; any other value makes it abort the
// transfer.
size_t Collect(char *data, size_t size, size_t count, void *target)
{
    static_cast<QByteArray *>(target)->append(data, qsizetype(size * count));
    return size * count;
}

// A plain libcurl client, verifying against the server's CA; one handle, so connections are reused.
class Client {
public:
    Client() : curl_(curl_easy_init()) {}
    ~Client() { curl_easy_cleanup(curl_); }
    Fetched Get(const QString &url)
    {
        Fetched result;
        const QByteArray address = url.toUtf8();
        const QByteArray ca = QFile::encodeName(LoopbackServer::CaFile());
        curl_easy_setopt(curl_, CURLOPT_URL, address.constData());
        curl_easy_setopt(curl_, CURLOPT_CAINFO, ca.constData());
        // An empty proxy string keeps libcurl from using a proxy named in the environment, so
        // requests reach the loopback port directly.
        curl_easy_setopt(curl_, CURLOPT_PROXY, "");
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &result.body);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 20L);
        result.code = curl_easy_perform(curl_);
        // Read even after a failed transfer; a handshake that fails leaves the status at 0.
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &result.status);
        return result;
    }

private:
    // Reused by every Get, so libcurl can keep a connection open between calls;
    // recordsRequestsAndConnections counts on that.
    CURL *curl_;
};

} // namespace

class TestLoopbackServer : public QObject {
    Q_OBJECT
private slots:
    void queueThenHandler_data();
    void queueThenHandler();
    void recordsRequestsAndConnections();
    void closeAndStall();
    void certificates_data();
    void certificates();
};

void TestLoopbackServer::queueThenHandler_data()
{
    QTest::addColumn<int>("scheme");
    QTest::newRow("http") << int(LoopbackServer::Scheme::Http);
    QTest::newRow("https") << int(LoopbackServer::Scheme::Https);
}

void TestLoopbackServer::queueThenHandler()
{
    QFETCH(int, scheme);
    LoopbackServer server{LoopbackServer::Scheme(scheme)};
    // The queued answer is served before the handler is asked, so only the second request reaches
    // the handler.
    server.Enqueue(HttpAnswer(200, "first"));
    server.SetHandler([](const Request &request) { return Answer{HttpAnswer(200, "path " + request.target)}; });
    Client client;
    const Fetched first = client.Get(server.Url("/a"));
    QCOMPARE(first.code, CURLE_OK);
    QCOMPARE(first.body, QByteArray("first"));
    const Fetched second = client.Get(server.Url("/b?c=d"));
    QCOMPARE(second.body, QByteArray("path /b?c=d"));
}

void TestLoopbackServer::recordsRequestsAndConnections()
{
    LoopbackServer server;
    server.Enqueue(HttpAnswer(200, "x"));
    server.Enqueue(HttpAnswer(200, "y"));
    server.Enqueue(HttpAnswer(404, "z"));
    Client client;
    client.Get(server.Url("/one"));
    client.Get(server.Url("/two"));
    // A second handle has its own connection cache, so its request arrives on a new connection.
    Client other;
    QCOMPARE(other.Get(server.Url("/three")).status, 404L);

    const std::vector<Request> requests = server.Requests();
    QCOMPARE(requests.size(), size_t(3));
    QVERIFY(requests[0].bytes.startsWith("GET /one HTTP/1.1\r\nHost: " + server.HostPort().toLatin1() + "\r\n"));
    QVERIFY(requests[0].bytes.endsWith("\r\n\r\n"));
    QCOMPARE(requests[1].target, QByteArray("/two"));
    QCOMPARE(requests[1].method, QByteArray("GET"));
    QCOMPARE(requests[1].Header("host"), server.HostPort().toLatin1());
    // Connections are numbered from 0 in the order they were opened: both requests of client
    // shared the first, other's came on the second.
    QCOMPARE(requests[0].connection, 0);
    QCOMPARE(requests[1].connection, 0);
    QCOMPARE(requests[2].connection, 1);
    QCOMPARE(server.ConnectionCount(), 2);
}

void TestLoopbackServer::closeAndStall()
{
    LoopbackServer server;
    server.Enqueue(Answer{HttpAnswer(200, "bye", {"Connection: close"}), true, 0});
    // Declares 10 body bytes but sends only the five of "short".
    server.Enqueue(Answer{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true, 0});
    // Sent on a fresh connection; the timer below requires at least 250 ms before it arrives.
    server.Enqueue(Answer{HttpAnswer(200, "late"), false, 300});
    Client client;
    QCOMPARE(client.Get(server.Url()).body, QByteArray("bye"));
    // A body cut short of its Content-Length reaches the client as such.
    QCOMPARE(client.Get(server.Url()).code, CURLE_PARTIAL_FILE);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(client.Get(server.Url()).body, QByteArray("late"));
    QVERIFY(timer.elapsed() >= 250);
    // The first two answers ended their connections, so each of the three Gets opened a new one.
    QCOMPARE(server.ConnectionCount(), 3);
}

void TestLoopbackServer::certificates_data()
{
    QTest::addColumn<int>("certificate");
    QTest::addColumn<bool>("trusted");
    QTest::newRow("loopback") << int(LoopbackServer::Certificate::Loopback) << true;
    QTest::newRow("wrong name") << int(LoopbackServer::Certificate::WrongName) << false;
    QTest::newRow("self-signed") << int(LoopbackServer::Certificate::SelfSigned) << false;
}

void TestLoopbackServer::certificates()
{
    QFETCH(int, certificate);
    QFETCH(bool, trusted);
    LoopbackServer server(LoopbackServer::Scheme::Https, LoopbackServer::Certificate(certificate));
    server.SetHandler([](const Request &) { return Answer{HttpAnswer(200, "ok")}; });
    Client client;
    const Fetched viaName = client.Get(server.Url());
    // Trusted only with the Loopback certificate, whether the URL names the server or its numeric
    // address.
    QCOMPARE(viaName.code == CURLE_OK, trusted);
    const Fetched viaAddress = client.Get(QStringLiteral("https://127.0.0.1:%1/").arg(server.Port()));
    QCOMPARE(viaAddress.code == CURLE_OK, trusted);
    // A refused handshake sends no request, so nothing is recorded.
    QCOMPARE(server.Requests().size(), size_t(trusted ? 2 : 0));
    QVERIFY(server.ConnectionCount() >= 1);
}

QTEST_GUILESS_MAIN(TestLoopbackServer)
#include "tst_loopbackserver.moc"
