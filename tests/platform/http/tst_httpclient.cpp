/*
 * Tests HttpClient against a local LoopbackServer. Each test queues canned answers or sets a
 * handler, calls Get on a client that trusts the loopback CA in place of the system roots, and
 * then checks the body returned or the HttpFailure thrown. It also checks the exact bytes and
 * connection number that the server recorded for each request. GetFailure turns the throw into an
 * optional, so one data row can describe a success or a failure. The tests cover the exact
 * request, cookies kept across calls, connection reuse, body decoding and framing, size and time
 * limits, stopping, certificate trust and refused addresses.
 */
#include "loopback/LoopbackServer.h"
#include "platform/Stop.h"
#include "platform/http/HttpClient.h"
#include "tests/support/Gate.h"

#include <QtTest>
#include <optional>

using namespace kalvuna;
using namespace kalvuna::loopback;

namespace {

// A marker put into request URLs, so a test can check that failure messages never include the
// query.
const QByteArray Token = "tok-SECRET-123";

// Options whose root CAs are replaced by the loopback CA file, so the server's certificate
// verifies. Tests that want the system roots pass default options instead.
HttpClientOptions TestOptions()
{
    HttpClientOptions options;
    options.replaceRootsCaFile = LoopbackServer::CaFile();
    return options;
}

// Builds the byte-exact request the client must send: GET line, Host with port, then fixed headers
// in a fixed order, and a Cookie line only when cookie is not empty. It ends with the blank line,
// since a GET carries no body.
QByteArray ExpectedRequest(const LoopbackServer &server, const QByteArray &target, const QByteArray &cookie = {})
{
    QByteArray request = "GET " + target +
                         " HTTP/1.1\r\n"
                         "Host: " +
                         server.HostPort().toLatin1() +
                         "\r\n"
                         "Accept: text/html, */*\r\n"
                         "Accept-Encoding: identity\r\n"
                         "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
    if (!cookie.isEmpty())
        request += "Cookie: " + cookie + "\r\n";
    return request + "\r\n";
}

// The failure of a Get, or nothing when it succeeded.
std::optional<HttpFailure> GetFailure(HttpClient &client, const QString &address, QString *body = nullptr)
{
    // body is written only on success; after a throw it keeps what the caller put there.
    try {
        const QString text = client.Get(address);
        if (body)
            *body = text;
        return std::nullopt;
    } catch (const HttpFailure &failure) {
        return failure;
    }
}

} // namespace

class TestHttpClient : public QObject {
    Q_OBJECT
private slots:
    void exactRequest_data();
    void exactRequest();
    void cookiesOverSeveralPages();
    void connectionReuse();
    void answers_data();
    void answers();
    void tooLarge_data();
    void tooLarge();
    void stalledAnswerTimesOut();
    void eventLoopRunsWhileWaiting();
    void slowAnswerFails_data();
    void slowAnswerFails();
    void stopDropsTheRequest();
    void untrustedCertificates_data();
    void untrustedCertificates();
    void extraCaBesideRoots_data();
    void extraCaBesideRoots();
    void refusedAddresses_data();
    void refusedAddresses();
    void nothingListening();
};

void TestHttpClient::exactRequest_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("first page") << "/v1/users/42/media/recent/?access_token=" + QString::fromLatin1(Token)
                                << "/v1/users/42/media/recent/?access_token=" + Token;
    // The path is sent as held, without removing dot segments, merging slashes or re-encoding
    // "%zz".
    QTest::newRow("kept as held") << QStringLiteral("/a/./../b//c?x=%2F&y=%zz&z=a/b")
                                  << QByteArray("/a/./../b//c?x=%2F&y=%zz&z=a/b");
    QTest::newRow("empty ID and token") << QStringLiteral("/v1/users//media/recent/?access_token=")
                                        << QByteArray("/v1/users//media/recent/?access_token=");
    // An empty suffix becomes "/", a query alone gets "/" in front, and a fragment is never sent.
    QTest::newRow("no path") << QString() << QByteArray("/");
    QTest::newRow("query only") << QStringLiteral("?q=1") << QByteArray("/?q=1");
    QTest::newRow("fragment not sent") << QStringLiteral("/p?q=1#part") << QByteArray("/p?q=1");
}

void TestHttpClient::exactRequest()
{
    QFETCH(QString, suffix);
    QFETCH(QByteArray, target);
    LoopbackServer server;
    server.Enqueue(HttpAnswer(200, "ok"));
    HttpClient client(TestOptions());
    QCOMPARE(client.Get(QStringLiteral("https://") + server.HostPort() + suffix), QStringLiteral("ok"));
    const std::vector<Request> requests = server.Requests();
    // Exactly one request must reach the server for one Get.
    QCOMPARE(requests.size(), size_t(1));
    QCOMPARE(requests[0].bytes, ExpectedRequest(server, target));
}

void TestHttpClient::cookiesOverSeveralPages()
{
    LoopbackServer server;
    // First answer: "a" for all paths, an empty value that is never sent, "deep" limited to
    // /v1/users, a cookie whose Domain does not match the host, and "dom" whose Domain matches the
    // host despite the dot and the letter case.
    server.Enqueue(
        HttpAnswer(200, "one",
                   {"Set-Cookie: a=1; Path=/", "Set-Cookie: empty=; Path=/", "Set-Cookie: deep=3; Path=/v1/users",
                    "Set-Cookie: foreign=4; Domain=wrong.invalid; Path=/", "Set-Cookie: dom=5; Domain=.LOCALHOST"}));
    // The 500 answer adds fromError, changes a to 11 and sets "here" without Path.
    server.Enqueue(
        HttpAnswer(500, "two", {"Set-Cookie: fromError=6; Path=/", "Set-Cookie: a=11; Path=/", "Set-Cookie: here=7"}));
    server.Enqueue(HttpAnswer(200, "three"));
    server.Enqueue(HttpAnswer(200, "four"));
    server.Enqueue(HttpAnswer(200, "five"));
    HttpClient client(TestOptions());
    const QString base = QStringLiteral("https://") + server.HostPort();
    client.Get(base + "/v1/users/1");
    // The error answer's cookies are kept all the same.
    QVERIFY(GetFailure(client, base + "/v1/users/2").has_value());
    client.Get(base + "/other");
    client.Get(base + "/v1/users/3");
    // A cookie set without Domain belongs to that host name only, not to its address.
    client.Get(QStringLiteral("https://127.0.0.1:%1/v1/users/4").arg(server.Port()));

    const std::vector<Request> requests = server.Requests();
    QCOMPARE(requests.size(), size_t(5));
    QCOMPARE(requests[0].bytes, ExpectedRequest(server, "/v1/users/1"));
    QCOMPARE(requests[1].bytes, ExpectedRequest(server, "/v1/users/2", "a=1; deep=3; dom=5"));
    // /other gets only the cookies with Path=/. "here" and "dom" had no Path, so their path
    // defaults from the request (/v1/users/2 or /v1/users/1) to /v1/users, which does not cover
    // /other.
    QCOMPARE(requests[2].bytes, ExpectedRequest(server, "/other", "a=11; fromError=6"));
    QCOMPARE(requests[3].bytes, ExpectedRequest(server, "/v1/users/3", "a=11; deep=3; dom=5; fromError=6; here=7"));
    // Even "dom", which carried a Domain, is not sent to the address, so no Cookie line appears.
    QVERIFY(!requests[4].bytes.contains("Cookie:"));
}

void TestHttpClient::connectionReuse()
{
    LoopbackServer server;
    server.Enqueue(HttpAnswer(200, "1"));
    server.Enqueue(HttpAnswer(200, "2"));
    // The true in Answer closes the connection after this answer; here the answer also announces
    // it with "Connection: close".
    server.Enqueue(Answer{HttpAnswer(200, "3", {"Connection: close"}), true});
    server.Enqueue(HttpAnswer(200, "4"));
    // This time the server closes without announcing it in a header.
    server.Enqueue(Answer{HttpAnswer(200, "5"), true});
    server.Enqueue(HttpAnswer(200, "6"));
    HttpClient client(TestOptions());
    QStringList bodies;
    for (int i = 0; i < 6; ++i)
        bodies << client.Get(server.Url(QStringLiteral("/p%1").arg(i)));
    QCOMPARE(bodies, QStringList({"1", "2", "3", "4", "5", "6"}));
    QList<int> connections;
    for (const Request &request : server.Requests())
        connections << request.connection;
    // Requests 1 to 3 share connection 0. After each close the client opens a new one: requests 4
    // and 5 use connection 1 and request 6 uses connection 2.
    QCOMPARE(connections, QList<int>({0, 0, 0, 1, 1, 2}));
    QCOMPARE(server.ConnectionCount(), 3);
}

void TestHttpClient::answers_data()
{
    // answer holds the raw response bytes; closeAfter makes the server close once they are sent.
    // kind is -1 for success or else an HttpFailure::Kind value, and retryAfter is the expected
    // RetryAfterSeconds, -1 when there is none.
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("kind"); // -1: success
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("retryAfter");
    // Whether the failure says that asking again may cure it.
    QTest::addColumn<bool>("retryable");
    const int ok = -1;
    const QByteArray utf8Text = "h\xC3\xA4llo \xE2\x82\xAC";
    const QString decoded = QStringLiteral("h\u00E4llo \u20AC");

    QTest::newRow("utf-8") << HttpAnswer(200, utf8Text, {"Content-Type: application/json; charset=utf-8"}) << false
                           << decoded << ok << 200 << -1 << false;
    // The charset match ignores case and quotes, and accepts "UTF8" without the hyphen.
    QTest::newRow("UTF8 quoted") << HttpAnswer(200, utf8Text, {"Content-Type: text/html; CHARSET=\"UTF8\""}) << false
                                 << decoded << ok << 200 << -1 << false;
    // Without a charset, each byte becomes one character, so the UTF-8 bytes stay undecoded.
    QTest::newRow("no charset: bytes") << HttpAnswer(200, utf8Text, {"Content-Type: application/json"}) << false
                                       << QString::fromLatin1(utf8Text) << ok << 200 << -1 << false;
    QTest::newRow("latin-1 charset") << HttpAnswer(200, "\xE4\xFF", {"Content-Type: text/plain; charset=ISO-8859-1"})
                                     << false << QStringLiteral("\u00E4\u00FF") << ok << 200 << -1 << false;
    // The chunks are 3, 6 and 1 bytes, and the last character's three bytes are split across the
    // second and third chunks. Decoding must wait until the body is whole.
    QTest::newRow("chunked")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                      "3\r\nh\xC3\xA4\r\n6\r\nllo \xE2\x82\r\n1\r\n\xAC\r\n0\r\n\r\n")
        << false << decoded << ok << 200 << -1 << false;
    // A gzip Content-Encoding is not undone; the raw bytes come back as Latin-1 characters.
    QTest::newRow("not decompressed") << HttpAnswer(200, "\x1F\x8B\x08raw", {"Content-Encoding: gzip"}) << false
                                      << QString::fromLatin1("\x1F\x8B\x08raw") << ok << 200 << -1 << false;
    QTest::newRow("line breaks unchanged")
        << HttpAnswer(200, "a\nb\rc\r\n") << false << QStringLiteral("a\nb\rc\r\n") << ok << 200 << -1 << false;
    QTest::newRow("204") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << false << QString() << ok << 204 << -1
                         << false;
    // With no length and no chunking, the body runs until the server closes.
    QTest::newRow("ended by close") << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it")
                                    << true << QStringLiteral("all of it") << ok << 200 << -1 << false;
    // Any answer with a Location fails as Redirect, even a 2xx, and the body is kept on the
    // failure.
    QTest::newRow("2xx with Location") << HttpAnswer(201, "made", {"Location: https://localhost/x"}) << false
                                       << QStringLiteral("made") << int(HttpFailure::Kind::Redirect) << 201 << -1
                                       << false;
    QTest::newRow("302") << HttpAnswer(302, "moved", {"Location: https://localhost/elsewhere"}) << false
                         << QStringLiteral("moved") << int(HttpFailure::Kind::Redirect) << 302 << -1 << false;
    // A 304 has no Location and counts as a Status failure, not a Redirect.
    QTest::newRow("304") << QByteArray("HTTP/1.1 304 Not Modified\r\n\r\n") << false << QString()
                         << int(HttpFailure::Kind::Status) << 304 << -1 << false;
    QTest::newRow("400 with service message")
        << HttpAnswer(
               400,
               R"({"meta":{"error_type":"OAuthAccessTokenException","code":400,"error_message":"The access_token provided is invalid."}})",
               {"Content-Type: application/json; charset=utf-8"})
        << false
        << R"({"meta":{"error_type":"OAuthAccessTokenException","code":400,"error_message":"The access_token provided is invalid."}})"
        << int(HttpFailure::Kind::Status) << 400 << -1 << false;
    // The Retry-After value is parsed into seconds, and a 429 is retryable. 503 and 408 are
    // retryable too, while 400 and 404 are not.
    QTest::newRow("429 Retry-After") << HttpAnswer(429, "slow down", {"Retry-After: 7"}) << false
                                     << QStringLiteral("slow down") << int(HttpFailure::Kind::Status) << 429 << 7
                                     << true;
    QTest::newRow("503") << HttpAnswer(503, "busy") << false << QStringLiteral("busy") << int(HttpFailure::Kind::Status)
                         << 503 << -1 << true;
    // A body cut short of its announced length or its chunks is Truncated and retryable, with the
    // 200 status already read.
    QTest::newRow("cut short of Content-Length")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this") << true << QString()
        << int(HttpFailure::Kind::Truncated) << 200 << -1 << true;
    QTest::newRow("chunked cut short") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nonly")
                                       << true << QString() << int(HttpFailure::Kind::Truncated) << 200 << -1 << true;
    QTest::newRow("chunked without last chunk")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nsome\r\n") << true << QString()
        << int(HttpFailure::Kind::Truncated) << 200 << -1 << true;
    // A chunk size that is not hex counts as Network, not Malformed.
    QTest::newRow("broken chunk size")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nsome\r\n0\r\n\r\n") << true
        << QString() << int(HttpFailure::Kind::Network) << 200 << -1 << true;
    QTest::newRow("closed without answer")
        << QByteArray() << true << QString() << int(HttpFailure::Kind::Network) << 0 << -1 << true;
    // Two different Content-Length values fail as Malformed and are not retryable; the same value
    // twice is accepted.
    QTest::newRow("two different lengths")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 9\r\n\r\nsome") << true << QString()
        << int(HttpFailure::Kind::Malformed) << 200 << -1 << false;
    QTest::newRow("the same length twice")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\nsome") << false
        << QStringLiteral("some") << ok << 200 << -1 << false;
    QTest::newRow("no HTTP at all") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << true << QString()
                                    << int(HttpFailure::Kind::Malformed) << 0 << -1 << false;
    QTest::newRow("408") << HttpAnswer(408, "") << false << QString() << int(HttpFailure::Kind::Status) << 408 << -1
                         << true;
    QTest::newRow("404") << HttpAnswer(404, "") << false << QString() << int(HttpFailure::Kind::Status) << 404 << -1
                         << false;
    // A close before the status line is complete leaves Status at 0.
    QTest::newRow("closed in status line")
        << QByteArray("HTTP/1.1 20") << true << QString() << int(HttpFailure::Kind::Network) << 0 << -1 << true;
}

void TestHttpClient::answers()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, closeAfter);
    QFETCH(QString, body);
    QFETCH(int, kind);
    QFETCH(int, status);
    QFETCH(int, retryAfter);
    QFETCH(bool, retryable);
    LoopbackServer server;
    server.Enqueue(Answer{answer, closeAfter});
    HttpClient client(TestOptions());
    QString got;
    // The URL carries Token so the message check at the end means something.
    const std::optional<HttpFailure> failure =
        GetFailure(client, server.Url("/v1/users/1/media/recent/?access_token=" + QString::fromLatin1(Token)), &got);
    if (kind < 0) {
        QVERIFY2(!failure, failure ? qPrintable(failure->Message()) : "");
        QCOMPARE(got, body);
        return;
    }
    QVERIFY(failure.has_value());
    QCOMPARE(int(failure->FailureKind()), kind);
    QCOMPARE(failure->Status(), status);
    QCOMPARE(failure->RetryAfterSeconds(), retryAfter);
    QCOMPARE(failure->Retryable(), retryable);
    // Only Status and Redirect failures carry the answer's body.
    if (kind == int(HttpFailure::Kind::Status) || kind == int(HttpFailure::Kind::Redirect))
        QCOMPARE(failure->Body(), body);
    QVERIFY(!failure->Message().isEmpty());
    QVERIFY(!failure->Message().contains(QString::fromLatin1(Token)));
}

void TestHttpClient::tooLarge_data()
{
    QTest::addColumn<QByteArray>("answer");
    // 2000 bytes over a 1000-byte limit, framed three ways: Content-Length, one chunk of 0x7d0 =
    // 2000 bytes, and until close.
    QTest::newRow("announced") << HttpAnswer(200, QByteArray(2000, 'x'));
    QTest::newRow("chunked") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
                                           QByteArray(2000, 'x') + "\r\n0\r\n\r\n");
    QTest::newRow("until close") << QByteArray("HTTP/1.1 200 OK\r\n\r\n" + QByteArray(2000, 'x'));
}

void TestHttpClient::tooLarge()
{
    QFETCH(QByteArray, answer);
    LoopbackServer server;
    server.Enqueue(Answer{answer, true});
    HttpClientOptions options = TestOptions();
    options.maxBodyBytes = 1000;
    HttpClient client(options);
    const std::optional<HttpFailure> failure = GetFailure(client, server.Url());
    QVERIFY(failure.has_value());
    QCOMPARE(failure->FailureKind(), HttpFailure::Kind::TooLarge);
    QVERIFY(!failure->Retryable());
}

void TestHttpClient::stalledAnswerTimesOut()
{
    LoopbackServer server;
    // The answer is held back 4000 ms. With lowSpeedSeconds at 1, the client gives up long before
    // it arrives.
    server.Enqueue(Answer{HttpAnswer(200, "late"), false, 4000});
    HttpClientOptions options = TestOptions();
    options.lowSpeedSeconds = 1;
    HttpClient client(options);
    const std::optional<HttpFailure> failure = GetFailure(client, server.Url());
    QVERIFY(failure.has_value());
    QCOMPARE(failure->FailureKind(), HttpFailure::Kind::Timeout);
}

void TestHttpClient::eventLoopRunsWhileWaiting()
{
    LoopbackServer server;
    server.Enqueue(Answer{HttpAnswer(200, "late but whole"), false, 3000});
    HttpClient client(TestOptions());
    int ticks = 0;
    QTimer ticker;
    // Counts the ticker's firings, which happen only while Get lets the event loop run.
    connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);
    QCOMPARE(client.Get(server.Url()), QStringLiteral("late but whole"));
    // 3 s of waiting at one tick per 20 ms; a blocked thread would count none.
    QVERIFY2(ticks >= 100, qPrintable(QString::number(ticks)));
}

void TestHttpClient::slowAnswerFails_data()
{
    QTest::addColumn<long>("lowSpeedBytesPerSecond");
    QTest::addColumn<long>("totalTimeoutMs");
    // The body trickles in at 20 bytes a second and would take 20 s.
    QTest::newRow("slower than the least speed") << 1024L << 600'000L;
    QTest::newRow("longer than the whole request may take") << 1L << 1500L;
}

void TestHttpClient::slowAnswerFails()
{
    QFETCH(long, lowSpeedBytesPerSecond);
    QFETCH(long, totalTimeoutMs);
    LoopbackServer server;
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n";
    // The head goes out at once and the 400-byte body trickles. The first row fails the 1024 B/s
    // floor within its 1 s window; the second passes a 1 B/s floor but hits the 1500 ms total.
    server.Enqueue(Answer{head + QByteArray(400, 'x'), false, 0, head.size(), 50});
    HttpClientOptions options = TestOptions();
    options.lowSpeedBytesPerSecond = lowSpeedBytesPerSecond;
    options.lowSpeedSeconds = 1;
    options.totalTimeoutMs = totalTimeoutMs;
    HttpClient client(options);
    QElapsedTimer clock;
    clock.start();
    const std::optional<HttpFailure> failure = GetFailure(client, server.Url());
    QVERIFY(failure.has_value());
    QCOMPARE(failure->FailureKind(), HttpFailure::Kind::Timeout);
    QVERIFY(failure->Retryable());
    // Far below the 20 s a full delivery would take, so the limit and not the body ended the wait.
    QVERIFY2(clock.elapsed() < 10'000, qPrintable(QString::number(clock.elapsed())));
}

void TestHttpClient::stopDropsTheRequest()
{
    LoopbackServer server;
    server.Enqueue(Answer{HttpAnswer(200, "never read"), false, 5000});
    server.Enqueue(HttpAnswer(200, "next"));
    HttpClient client(TestOptions());
    StopSignal stop;
    // The stop comes once the request has reached the server, whose answer is still 5 s away.
    test::WhenTrue(
        &stop, [&server] { return !server.Requests().empty(); }, [&stop] { stop.Request(); });
    QElapsedTimer clock;
    clock.start();
    // Get must throw Stopped well within the 5 s delay.
    QVERIFY_THROWS_EXCEPTION(Stopped, client.Get(server.Url(), &stop));
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    // The dropped request took its connection with it; the next one gets a new one.
    QCOMPARE(client.Get(server.Url()), QStringLiteral("next"));
    QCOMPARE(server.ConnectionCount(), 2);
}

void TestHttpClient::untrustedCertificates_data()
{
    QTest::addColumn<int>("certificate");
    QTest::addColumn<bool>("systemRoots");
    QTest::newRow("wrong name") << int(LoopbackServer::Certificate::WrongName) << false;
    QTest::newRow("self-signed") << int(LoopbackServer::Certificate::SelfSigned) << false;
    // Default options use the system roots, which do not hold the loopback test CA.
    QTest::newRow("test CA not among the system's roots") << int(LoopbackServer::Certificate::Loopback) << true;
}

void TestHttpClient::untrustedCertificates()
{
    QFETCH(int, certificate);
    QFETCH(bool, systemRoots);
    LoopbackServer server(LoopbackServer::Scheme::Https, LoopbackServer::Certificate(certificate));
    server.SetHandler([](const Request &) { return Answer{HttpAnswer(200, "never")}; });
    HttpClient client(systemRoots ? HttpClientOptions{} : TestOptions());
    const std::optional<HttpFailure> failure = GetFailure(client, server.Url());
    QVERIFY(failure.has_value());
    QCOMPARE(failure->FailureKind(), HttpFailure::Kind::Certificate);
    QVERIFY(!failure->Retryable());
    // The handshake fails before any request is sent, so the server records none.
    QVERIFY(server.Requests().empty());
}

void TestHttpClient::extraCaBesideRoots_data()
{
    // The system's bundle stands for roots that do not know the loopback CA.
    const QString bundle = QStringLiteral("/etc/ssl/certs/ca-certificates.crt");
    const QString loopbackCa = LoopbackServer::CaFile();
    QTest::addColumn<QString>("caFile");
    QTest::addColumn<QString>("extraCaFile");
    QTest::addColumn<bool>("trusted");
    // An empty caFile keeps the system roots, and extraCaFile adds the loopback CA beside them.
    QTest::newRow("system roots and the extra CA") << QString() << loopbackCa << true;
    QTest::newRow("other roots and the extra CA") << bundle << loopbackCa << true;
    // The extra file is added to the roots and never replaces them, so the loopback CA still
    // verifies.
    QTest::newRow("extra CA keeps the roots") << loopbackCa << bundle << true;
    QTest::newRow("other roots alone") << bundle << QString() << false;
}

void TestHttpClient::extraCaBesideRoots()
{
    QFETCH(QString, caFile);
    QFETCH(QString, extraCaFile);
    QFETCH(bool, trusted);
    // The rows read the system's CA bundle file, so they cannot run without it.
    if (!QFile::exists(QStringLiteral("/etc/ssl/certs/ca-certificates.crt")))
        QSKIP("no system CA bundle");
    LoopbackServer server;
    server.SetHandler([](const Request &) { return Answer{HttpAnswer(200, "trusted")}; });
    HttpClientOptions options = TestOptions();
    options.replaceRootsCaFile = caFile;
    options.extraCaFile = extraCaFile;
    HttpClient client(options);
    const std::optional<HttpFailure> failure = GetFailure(client, server.Url());
    QCOMPARE(failure.has_value(), !trusted);
    if (failure)
        QCOMPARE(failure->FailureKind(), HttpFailure::Kind::Certificate);
    else
        QCOMPARE(client.Get(server.Url()), QStringLiteral("trusted"));
}

void TestHttpClient::refusedAddresses_data()
{
    QTest::addColumn<QString>("address");
    const QString hostPort = QStringLiteral("localhost:%1");
    // Rows refused for the scheme (plain http, other or none), for bytes that are not allowed in
    // the path (space, CR LF, tab, DEL, non-ASCII), and for addresses that are empty or not URLs
    // at all.
    QTest::newRow("http") << QStringLiteral("http://") + hostPort + "/v1/?access_token=x";
    QTest::newRow("other scheme") << QStringLiteral("ftp://") + hostPort + "/";
    QTest::newRow("no scheme") << hostPort + "/";
    QTest::newRow("space") << QStringLiteral("https://") + hostPort + "/a b";
    QTest::newRow("header injection") << QStringLiteral("https://") + hostPort + "/a\r\nX-Injected: 1";
    QTest::newRow("tab") << QStringLiteral("https://") + hostPort + "/a\tb";
    QTest::newRow("delete") << QStringLiteral("https://") + hostPort + "/a\x7F";
    QTest::newRow("non-ascii") << QStringLiteral("https://") + hostPort + "/b\u00E4d";
    QTest::newRow("empty") << QString();
    QTest::newRow("fertig") << QStringLiteral("fertig");
}

void TestHttpClient::refusedAddresses()
{
    QFETCH(QString, address);
    LoopbackServer server;
    server.SetHandler([](const Request &) { return Answer{HttpAnswer(200, "never")}; });
    HttpClient client(TestOptions());
    const std::optional<HttpFailure> failure =
        GetFailure(client, QString(address).replace(QStringLiteral("%1"), QString::number(server.Port())));
    QVERIFY(failure.has_value());
    QCOMPARE(failure->FailureKind(), HttpFailure::Kind::Address);
    QVERIFY(!failure->Retryable());
    // Zero connections prove that the address was refused before any network step.
    QCOMPARE(server.ConnectionCount(), 0);
}

void TestHttpClient::nothingListening()
{
    quint16 port;
    {
        // The server is destroyed at the end of the block, so nothing listens on its port
        // afterwards.
        LoopbackServer gone;
        port = gone.Port();
    }
    HttpClient client(TestOptions());
    const std::optional<HttpFailure> failure = GetFailure(client, QStringLiteral("https://localhost:%1/").arg(port));
    QVERIFY(failure.has_value());
    QCOMPARE(failure->FailureKind(), HttpFailure::Kind::Network);
    QVERIFY(failure->Retryable());
    // No answer was read, so Status stays 0.
    QCOMPARE(failure->Status(), 0);
}

QTEST_GUILESS_MAIN(TestHttpClient)
#include "tst_httpclient.moc"
