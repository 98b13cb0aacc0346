/*
 * Tests UrlDownloader against loopback HTTP, HTTPS and HTTP/2 servers that play back queued or
 * handler-built answers and record the requests and connections they get. Each test downloads into
 * a TempProgramDir and checks both the result code and the folder's entries. A failed or dropped
 * download must leave any older file as it was, with no temporary file behind. DownloadToFile,
 * which waits for its result, covers addresses, redirects, TLS trust, proxies and limits. Start
 * and StartStoring, with their reports, OnRoom, DropAll and a PoolGate or semaphores, cover bodies
 * written or worked on away from the event loop.
 */
#include "loopback/Http2Server.h"
#include "loopback/LoopbackServer.h"
#include "platform/download/UrlDownload.h"
#include "tests/support/PoolGate.h"
#include "tests/support/TempProgramDir.h"
#include "tests/support/UnnamedFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRandomGenerator>
#include <QSemaphore>

#include <QtTest>
#include <chrono>
#include <optional>
#include <thread>

using namespace kalvuna;
using loopback::Answer;
using loopback::HttpAnswer;
using loopback::LoopbackServer;

// QTest::addColumn and QFETCH need these custom types registered as metatypes before rows can
// carry them.
Q_DECLARE_METATYPE(UrlDownloader::Result)
Q_DECLARE_METATYPE(LoopbackServer::Scheme)
Q_DECLARE_METATYPE(LoopbackServer::Certificate)
Q_DECLARE_METATYPE(Answer)

namespace {

using Scheme = LoopbackServer::Scheme;

UrlDownloadOptions TestOptions()
{
    // Options shared by every test, changed per test where a case needs it.
    UrlDownloadOptions options;
    // Trust the loopback servers' CA in place of the usual roots, so HTTPS to localhost verifies.
    options.replaceRootsCaFile = LoopbackServer::CaFile();
    // Short timeouts keep the stall and trickle rows from holding the run for long.
    options.connectTimeoutSeconds = 5;
    options.lowSpeedSeconds = 1;
    return options;
}

// A literal's bytes, NUL bytes included.
template <qsizetype N> QByteArray Bytes(const char (&literal)[N])
{
    // N counts the terminating NUL, so N - 1 keeps every byte written in the literal, embedded
    // NULs included. A plain const char* constructor would stop at the first NUL.
    return QByteArray(literal, N - 1);
}

QByteArray RandomBytes(qsizetype size)
{
    // Uninitialized skips zero-filling, since every byte is overwritten just below.
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// The names in the folder, so that a temporary file left behind shows up.
QStringList Entries(const test::TempProgramDir &dir)
{
    // Hidden catches dot-named temporary files, NoDotAndDotDot drops "." and "..", and name order
    // makes the list comparable to a fixed QStringList.
    return QDir(dir.Path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

// Each private slot runs as one test; a slot ending in _data supplies the rows that the slot of
// the same name fetches with QFETCH.
class TestUrlDownload : public QObject {
    Q_OBJECT
private slots:
    void storesExactBytes_data();
    void storesExactBytes();
    void failureLeavesFileAlone_data();
    void failureLeavesFileAlone();
    void redirectLimit_data();
    void redirectLimit();
    void followsRedirectAcrossSchemes();
    void refusesNonWebAddress_data();
    void refusesNonWebAddress();
    void untrustedServer_data();
    void untrustedServer();
    void extraCaOnEveryConnection();
    void unreadableCaFile();
    void droppedWhileRootsAreRead();
    void missingFolder();
    void reusesConnection_data();
    void reusesConnection();
    void proxyFromEnvironment();
    void sizeLimit_data();
    void sizeLimit();
    void storedWithItsHash_data();
    void storedWithItsHash();
    void droppedWhileWorkedOn_data();
    void droppedWhileWorkedOn();
    void nextTransferWhileWorkedOn_data();
    void nextTransferWhileWorkedOn();
    void heldForItsFileWithinBound();
    void heldForWorksWithinBound_data();
    void heldForWorksWithinBound();
};

void TestUrlDownload::storesExactBytes_data()
{
    QTest::addColumn<Scheme>("scheme");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("expected");

    // Random bytes, so a stored file matches only if every byte came through unchanged.
    const QByteArray image = RandomBytes(50 * 1024);
    QTest::newRow("http") << Scheme::Http << HttpAnswer(200, image, {"Content-Type: image/jpeg"}) << image;
    QTest::newRow("https") << Scheme::Https << HttpAnswer(200, image, {"Content-Type: image/jpeg"}) << image;
    // Chunked decoding example: a chunk of 4 bytes "ab\r\n", then one of 3 bytes "\0yz", then the
    // 0-size end chunk, giving "ab\r\n\0yz". The CR/LF and NUL inside chunks must not be taken as
    // framing.
    QTest::newRow("chunked") << Scheme::Https
                             << Bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "4\r\nab\r\n\r\n3\r\n\0yz\r\n0\r\n\r\n")
                             << Bytes("ab\r\n\0yz");
}

void TestUrlDownload::storesExactBytes()
{
    QFETCH(Scheme, scheme);
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, expected);
    LoopbackServer server(scheme);
    server.Enqueue(answer);
    test::TempProgramDir dir;
    // An older file of the same name is replaced.
    dir.Write("img_0.jpg", "older content");

    UrlDownloader downloader(TestOptions());
    // The request path and the local file name differ, so the file name is not taken from the
    // address.
    QCOMPARE(downloader.DownloadToFile(server.Url("/a_7.jpg"), dir.File("img_0.jpg")), UrlDownloader::Ok);
    QCOMPARE(dir.Read("img_0.jpg"), expected);
    // Only the final name remains: the download left no temporary file beside it.
    QCOMPARE(Entries(dir), QStringList{"img_0.jpg"});
    QCOMPARE(server.Requests().size(), size_t(1));
    QCOMPARE(server.Requests()[0].target, QByteArray("/a_7.jpg"));
}

void TestUrlDownload::failureLeavesFileAlone_data()
{
    QTest::addColumn<QList<Answer>>("answers");
    QTest::addColumn<UrlDownloader::Result>("expected");

    // Each row expects the earlier file to stay as it was and nothing else to appear, whatever the
    // failure.
    QTest::newRow("404 with a page") << QList<Answer>{{HttpAnswer(404, "<html>not found</html>")}}
                                     << UrlDownloader::HttpError;
    QTest::newRow("503") << QList<Answer>{{HttpAnswer(503, "busy")}} << UrlDownloader::HttpError;
    // A 3 MiB error page: the body of an error answer must not reach the file however long it is.
    QTest::newRow("long error page") << QList<Answer>{{HttpAnswer(500, QByteArray(3 << 20, 'e'))}}
                                     << UrlDownloader::HttpError;
    QTest::newRow("304 without location") << QList<Answer>{{HttpAnswer(304)}} << UrlDownloader::HttpError;
    // The server closes after 10 of 1000 announced bytes; a short body must count as Incomplete,
    // not Ok.
    QTest::newRow("body shorter than length")
        << QList<Answer>{{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789", true}}
        << UrlDownloader::Incomplete;
    // The chunk announces 0x100 = 256 bytes, but only 10 come before the close.
    QTest::newRow("chunked body cut")
        << QList<Answer>{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100\r\n0123456789", true}}
        << UrlDownloader::Incomplete;
    // A picture of no bytes is no picture: stored, it would count as held and never come again.
    QTest::newRow("empty body") << QList<Answer>{{HttpAnswer(200)}} << UrlDownloader::Empty;
    // Only the end chunk arrives, so the decoded body has no bytes.
    QTest::newRow("empty chunked body")
        << QList<Answer>{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}} << UrlDownloader::Empty;
    // The empty check applies to the body that ends the redirect chain.
    QTest::newRow("empty body after a redirect")
        << QList<Answer>{{HttpAnswer(302, "moved", {"Location: /there.jpg"})}, {HttpAnswer(200)}}
        << UrlDownloader::Empty;
    QTest::newRow("closed without answer") << QList<Answer>{{QByteArray(), true}} << UrlDownloader::TransferFailed;
    QTest::newRow("garbage answer") << QList<Answer>{{"SSH-2.0-OpenSSH\r\n", true}} << UrlDownloader::TransferFailed;
    // The body is late, beyond the 1-second low-speed window set in TestOptions.
    QTest::newRow("no byte within the stall time")
        << QList<Answer>{{HttpAnswer(200, "late"), false, 4000}} << UrlDownloader::TransferFailed;
    // At 20 bytes a second, the 400-byte body would take about 20 seconds, far slower than the
    // low-speed rule allows.
    QTest::newRow("body trickling in at 20 bytes a second")
        << QList<Answer>{{"HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n" + QByteArray(400, 'x'), false, 0, 40, 50}}
        << UrlDownloader::TransferFailed;
    // Conflicting lengths make the body's end unknowable, so the answer is refused rather than
    // guessed.
    QTest::newRow("two Content-Lengths that disagree")
        << QList<Answer>{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: 20\r\n\r\n" + QByteArray(20, 'x')}}
        << UrlDownloader::TransferFailed;
    // A redirect to file: fails the transfer; the starting address itself would be NotAnAddress
    // instead.
    QTest::newRow("redirect to a file address")
        << QList<Answer>{{HttpAnswer(302, {}, {"Location: file:///secret.txt"})}} << UrlDownloader::TransferFailed;
}

void TestUrlDownload::failureLeavesFileAlone()
{
    QFETCH(QList<Answer>, answers);
    QFETCH(UrlDownloader::Result, expected);
    LoopbackServer server(Scheme::Http);
    for (const Answer &answer : answers)
        server.Enqueue(answer);
    test::TempProgramDir dir;
    dir.Write("img_3.jpg", "the image of an earlier run");

    UrlDownloader downloader(TestOptions());
    QCOMPARE(downloader.DownloadToFile(server.Url("/img.jpg"), dir.File("img_3.jpg")), expected);
    QCOMPARE(dir.Read("img_3.jpg"), QByteArray("the image of an earlier run"));
    QCOMPARE(Entries(dir), QStringList{"img_3.jpg"});
}

void TestUrlDownload::redirectLimit_data()
{
    QTest::addColumn<int>("redirects");
    QTest::addColumn<UrlDownloader::Result>("expected");
    // Ten redirects are allowed and an eleventh is refused.
    QTest::newRow("10 followed") << 10 << UrlDownloader::Ok;
    QTest::newRow("11 too many") << 11 << UrlDownloader::TransferFailed;
}

void TestUrlDownload::redirectLimit()
{
    QFETCH(int, redirects);
    QFETCH(UrlDownloader::Result, expected);
    LoopbackServer server(Scheme::Http);
    // Each hop redirects to the next, /hop1 through /hop<redirects>, and the last queued answer is
    // the image.
    for (int i = 1; i <= redirects; ++i)
        server.Enqueue(HttpAnswer(302, {}, {"Location: /hop" + QByteArray::number(i)}));
    server.Enqueue(HttpAnswer(200, "final image"));
    test::TempProgramDir dir;

    UrlDownloader downloader(TestOptions());
    QCOMPARE(downloader.DownloadToFile(server.Url("/start"), dir.File("img_0.jpg")), expected);
    if (expected == UrlDownloader::Ok) {
        QCOMPARE(dir.Read("img_0.jpg"), QByteArray("final image"));
        // The final request went to the last hop, so every redirect was followed in order.
        QCOMPARE(server.Requests().back().target, "/hop" + QByteArray::number(redirects));
        QCOMPARE(Entries(dir), QStringList{"img_0.jpg"});
    } else {
        // With 11 redirects: /start and /hop1 to /hop10 are requested (11 requests). The 11th
        // redirect, to /hop11, is refused without a request.
        QCOMPARE(server.Requests().size(), size_t(11));
        QVERIFY(Entries(dir).isEmpty());
    }
}

void TestUrlDownload::followsRedirectAcrossSchemes()
{
    LoopbackServer secure(Scheme::Https);
    LoopbackServer plain(Scheme::Http);
    const QByteArray image = RandomBytes(4096);
    // plain sends the client to secure over HTTPS, which sends it back to plain over HTTP; the 200
    // is plain's second queued answer.
    plain.Enqueue(HttpAnswer(301, "moved", {"Location: " + secure.Url("/cdn/a_8.jpg").toUtf8()}));
    secure.Enqueue(HttpAnswer(302, {}, {"Location: " + plain.Url("/back/a_8.jpg").toUtf8()}));
    plain.Enqueue(HttpAnswer(200, image));
    test::TempProgramDir dir;

    UrlDownloader downloader(TestOptions());
    QCOMPARE(downloader.DownloadToFile(plain.Url("/a_8.jpg"), dir.File("img_1.jpg")), UrlDownloader::Ok);
    QCOMPARE(dir.Read("img_1.jpg"), image);
    QCOMPARE(secure.Requests().at(0).target, QByteArray("/cdn/a_8.jpg"));
    // back() is plain's last request, the one after the return from HTTPS.
    QCOMPARE(plain.Requests().back().target, QByteArray("/back/a_8.jpg"));
}

void TestUrlDownload::refusesNonWebAddress_data()
{
    QTest::addColumn<QString>("address");
    // %1 is the server's "localhost:<port>", %2 a local file with known content.
    QTest::newRow("plain word") << QStringLiteral("Memo2");
    QTest::newRow("empty") << QStringLiteral("");
    QTest::newRow("no scheme") << QStringLiteral("%1/a_7.jpg");
    QTest::newRow("scheme-relative") << QStringLiteral("//%1/a_7.jpg");
    QTest::newRow("file") << QStringLiteral("file://%2");
    QTest::newRow("ftp") << QStringLiteral("ftp://%1/a_7.jpg");
    // A CR/LF in the address could add a header line to the request; both this and a lone LF must
    // be refused.
    QTest::newRow("header injection") << QStringLiteral("http://%1/a_7.jpg\r\nX-Injected: 1");
    QTest::newRow("lone line feed") << QStringLiteral("http://%1/a_7.jpg\nX-Injected: 1");
    // QChar(0) puts a NUL inside the address; cut there, it would name a different target, so the
    // whole address is refused.
    QTest::newRow("NUL cuts the address") << QStringLiteral("http://%1/a_7.jpg") + QChar(0) + "/other";
}

void TestUrlDownload::refusesNonWebAddress()
{
    QFETCH(QString, address);
    LoopbackServer server(Scheme::Http);
    server.SetHandler([](const loopback::Request &) { return Answer{HttpAnswer(200, "served")}; });
    test::TempProgramDir dir;
    dir.Write("secret.txt", "local data");
    // secret.txt gives the file: row a real local file; a download of it would show up as
    // img_0.jpg.
    address.replace(QStringLiteral("%1"), server.HostPort()).replace(QStringLiteral("%2"), dir.File("secret.txt"));

    UrlDownloader downloader(TestOptions());
    QCOMPARE(downloader.DownloadToFile(address, dir.File("img_0.jpg")), UrlDownloader::NotAnAddress);
    QVERIFY(!dir.Exists("img_0.jpg"));
    QCOMPARE(Entries(dir), QStringList{"secret.txt"});
    // No connection was opened, so refusal happens from the address alone.
    QCOMPARE(server.ConnectionCount(), 0);
}

void TestUrlDownload::untrustedServer_data()
{
    QTest::addColumn<LoopbackServer::Certificate>("certificate");
    QTest::addColumn<bool>("withTestCa");
    QTest::newRow("self-signed") << LoopbackServer::Certificate::SelfSigned << true;
    QTest::newRow("wrong host name") << LoopbackServer::Certificate::WrongName << true;
    // Without the test CA, even the loopback certificate signed by it must be refused.
    QTest::newRow("test CA not trusted") << LoopbackServer::Certificate::Loopback << false;
}

void TestUrlDownload::untrustedServer()
{
    QFETCH(LoopbackServer::Certificate, certificate);
    QFETCH(bool, withTestCa);
    LoopbackServer server(Scheme::Https, certificate);
    server.SetHandler([](const loopback::Request &) { return Answer{HttpAnswer(200, "served")}; });
    test::TempProgramDir dir;
    UrlDownloadOptions options = TestOptions();
    // For that row the replacement roots are cleared, so the loopback CA is not supplied.
    if (!withTestCa)
        options.replaceRootsCaFile.clear();

    UrlDownloader downloader(options);
    QCOMPARE(downloader.DownloadToFile(server.Url("/a_7.jpg"), dir.File("img_0.jpg")), UrlDownloader::TransferFailed);
    QVERIFY(Entries(dir).isEmpty());
    // No request reached the server: the TLS handshake is refused before any HTTP is sent.
    QVERIFY(server.Requests().empty());
}

// The roots are loaded once and kept for later connections; the added CA must come with them each
// time, and a server that neither trusts must still be refused.
void TestUrlDownload::extraCaOnEveryConnection()
{
    LoopbackServer first(Scheme::Https);
    LoopbackServer second(Scheme::Https);
    LoopbackServer stranger(Scheme::Https, LoopbackServer::Certificate::SelfSigned);
    for (LoopbackServer *server : {&first, &second, &stranger})
        server->SetHandler([](const loopback::Request &) { return Answer{HttpAnswer(200, "served")}; });
    test::TempProgramDir dir;
    UrlDownloadOptions options = TestOptions();
    // Here the CA comes as an addition to the roots rather than as their replacement.
    options.replaceRootsCaFile.clear();
    options.extraCaFile = LoopbackServer::CaFile();

    UrlDownloader downloader(options);
    QCOMPARE(downloader.DownloadToFile(first.Url("/a_7.jpg"), dir.File("img_0.jpg")), UrlDownloader::Ok);
    QCOMPARE(downloader.DownloadToFile(second.Url("/a_7.jpg"), dir.File("img_1.jpg")), UrlDownloader::Ok);
    // A server that neither the roots nor the added CA trusts is refused between two trusted
    // downloads.
    QCOMPARE(downloader.DownloadToFile(stranger.Url("/a_7.jpg"), dir.File("img_2.jpg")), UrlDownloader::TransferFailed);
    // A second download from first after the refusal shows the added CA still applies to later
    // connections.
    QCOMPARE(downloader.DownloadToFile(first.Url("/b_7.jpg"), dir.File("img_3.jpg")), UrlDownloader::Ok);
    QCOMPARE(Entries(dir), (QStringList{"img_0.jpg", "img_1.jpg", "img_3.jpg"}));
    QVERIFY(stranger.Requests().empty());
}

// A CA file that cannot be read trusts nothing, rather than falling back to anything else.
void TestUrlDownload::unreadableCaFile()
{
    LoopbackServer server(Scheme::Https);
    server.SetHandler([](const loopback::Request &) { return Answer{HttpAnswer(200, "served")}; });
    test::TempProgramDir dir;
    UrlDownloadOptions options = TestOptions();
    options.replaceRootsCaFile = dir.File("missing-ca.pem");
    UrlDownloader downloader(options);
    QCOMPARE(downloader.DownloadToFile(server.Url("/a_7.jpg"), dir.File("img_0.jpg")), UrlDownloader::TransferFailed);
    QVERIFY(Entries(dir).isEmpty());
    QVERIFY(server.Requests().empty());
}

// Downloads started at once wait, off the event loop, for the roots; dropped meanwhile they
// leave nothing behind and never report.
void TestUrlDownload::droppedWhileRootsAreRead()
{
    LoopbackServer server(Scheme::Https);
    server.SetHandler([](const loopback::Request &) { return Answer{HttpAnswer(200, "served")}; });
    test::TempProgramDir dir;
    UrlDownloadOptions options = TestOptions();
    options.replaceRootsCaFile.clear();
    options.extraCaFile = LoopbackServer::CaFile();
    UrlDownloader downloader(options);
    int reports = 0;
    for (int i = 0; i < 3; ++i)
        downloader.Start(server.Url("/a_7.jpg"), dir.File(QStringLiteral("img_%1.jpg").arg(i)),
                         [&](UrlDownloader::Result) { ++reports; });
    downloader.DropAll();
    // Gives any queued report or late write time to surface before the checks.
    QTest::qWait(300);
    QCOMPARE(reports, 0);
    QVERIFY(Entries(dir).isEmpty());
    QVERIFY(server.Requests().empty());
    // The downloader still works after the drop.
    QCOMPARE(downloader.DownloadToFile(server.Url("/b_7.jpg"), dir.File("img_3.jpg")), UrlDownloader::Ok);
    QCOMPARE(Entries(dir), QStringList{"img_3.jpg"});
}

void TestUrlDownload::missingFolder()
{
    LoopbackServer server(Scheme::Http);
    server.SetHandler([](const loopback::Request &) { return Answer{HttpAnswer(200, "served")}; });
    test::TempProgramDir dir;
    // A file where the folder should be, and a folder that does not exist.
    dir.Write("images", "not a folder");
    UrlDownloader downloader(TestOptions());
    QCOMPARE(downloader.DownloadToFile(server.Url("/a.jpg"), dir.File("images/img_0.jpg")), UrlDownloader::FileFailed);
    QCOMPARE(downloader.DownloadToFile(server.Url("/a.jpg"), dir.File("missing/img_0.jpg")), UrlDownloader::FileFailed);
    // The folder is not created, and the blocking file is not replaced.
    QCOMPARE(Entries(dir), QStringList{"images"});
    // Both failures come before connecting, so a target that cannot be written costs no transfer.
    QCOMPARE(server.ConnectionCount(), 0);
}

void TestUrlDownload::reusesConnection_data()
{
    QTest::addColumn<Scheme>("scheme");
    QTest::newRow("http") << Scheme::Http;
    QTest::newRow("https") << Scheme::Https;
}

void TestUrlDownload::reusesConnection()
{
    QFETCH(Scheme, scheme);
    LoopbackServer server(scheme);
    // The handler echoes the target, so each file shows which request filled it.
    server.SetHandler([](const loopback::Request &request) { return Answer{HttpAnswer(200, request.target)}; });
    test::TempProgramDir dir;

    UrlDownloader downloader(TestOptions());
    for (int i = 0; i < 5; ++i) {
        const QString name = QStringLiteral("img_%1.jpg").arg(i);
        QCOMPARE(downloader.DownloadToFile(server.Url("/" + name), dir.File(name)), UrlDownloader::Ok);
        QCOMPARE(dir.Read(name), "/" + name.toUtf8());
    }
    // A failed line in between does not cost the connection either.
    server.Enqueue(HttpAnswer(404, "gone"));
    QCOMPARE(downloader.DownloadToFile(server.Url("/gone.jpg"), dir.File("img_5.jpg")), UrlDownloader::HttpError);
    QCOMPARE(downloader.DownloadToFile(server.Url("/img_6.jpg"), dir.File("img_6.jpg")), UrlDownloader::Ok);
    // 5 downloads + 1 failed + 1 more = 7 requests, all on one connection.
    QCOMPARE(server.Requests().size(), size_t(7));
    QCOMPARE(server.ConnectionCount(), 1);
}

void TestUrlDownload::proxyFromEnvironment()
{
    // The image host's name is never looked up: the request goes to the proxy on loopback.
    LoopbackServer proxy(Scheme::Http);
    proxy.Enqueue(HttpAnswer(200, "through the proxy"));
    test::TempProgramDir dir;
    // http_proxy points at the loopback server, so images.example is never resolved.
    qputenv("http_proxy", ("http://" + proxy.HostPort()).toUtf8());
    UrlDownloader downloader(TestOptions());
    const auto result = downloader.DownloadToFile("http://images.example/a_7.jpg", dir.File("img_0.jpg"));
    // Unset before the checks, so a failing QCOMPARE, which returns at once, cannot leave the
    // proxy set for later tests.
    qunsetenv("http_proxy");
    QCOMPARE(result, UrlDownloader::Ok);
    QCOMPARE(dir.Read("img_0.jpg"), QByteArray("through the proxy"));
    // Through an HTTP proxy the request line carries the absolute address, not just the path.
    QCOMPARE(proxy.Requests().at(0).target, QByteArray("http://images.example/a_7.jpg"));
}

void TestUrlDownload::sizeLimit_data()
{
    QTest::addColumn<QByteArray>("head");
    // 3145728 bytes is 3 MiB, announced ahead so the limit can be seen from the header.
    QTest::newRow("announced") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3145728\r\n\r\n");
    // Without a length the body ends only at the close, so the limit must be applied to the bytes
    // as they arrive.
    QTest::newRow("without a length") << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
}

void TestUrlDownload::sizeLimit()
{
    QFETCH(QByteArray, head);
    LoopbackServer server(Scheme::Http);
    // 3 << 20 is 3 MiB of body against a 1 MiB limit.
    server.Enqueue(Answer{head + QByteArray(3 << 20, 'z'), true});
    test::TempProgramDir dir;
    dir.Write("img_3.jpg", "the image of an earlier run");
    UrlDownloadOptions options = TestOptions();
    // 1 << 20 = 1 MiB.
    options.maxFileBytes = 1 << 20;
    UrlDownloader downloader(options);
    QCOMPARE(downloader.DownloadToFile(server.Url("/endless.jpg"), dir.File("img_3.jpg")), UrlDownloader::TooLarge);
    QCOMPARE(dir.Read("img_3.jpg"), QByteArray("the image of an earlier run"));
    QCOMPARE(Entries(dir), QStringList{"img_3.jpg"});
}

void TestUrlDownload::storedWithItsHash_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<bool>("withWork");
    QTest::addColumn<bool>("worked");
    // Rows cover the sizes at which the body is held in memory, partly held, or streamed to its
    // file. worked says whether the work's result is what was stored.
    QTest::newRow("held, written in the pool") << qsizetype(50 * 1024) << false << false;
    QTest::newRow("just past what is held, the rest written at its end") << qsizetype(100 * 1024) << false << false;
    QTest::newRow("past what is held, streamed to its file") << qsizetype(1024 * 1024 + 7) << false << false;
    QTest::newRow("worked on in memory") << qsizetype(50 * 1024) << true << true;
    // One byte past MaxWorkedBytes: the work is skipped and the body stored as it came, so worked
    // is false.
    QTest::newRow("too large to be held") << qsizetype(UrlDownloader::MaxWorkedBytes + 1) << true << false;
}

void TestUrlDownload::storedWithItsHash()
{
    QFETCH(qsizetype, size);
    QFETCH(bool, withWork);
    QFETCH(bool, worked);
    const QByteArray body = RandomBytes(size);
    LoopbackServer server(Scheme::Http);
    server.Enqueue(HttpAnswer(200, body));
    test::TempProgramDir dir;
    UrlDownloader downloader(TestOptions());
    // Work is nullptr unless the row gives one; the work appends "+facts" so a worked file is
    // recognizable.
    UrlDownloader::Work work = nullptr;
    if (withWork)
        work = [](QByteArray bytes) { return bytes + "+facts"; };
    std::optional<UrlDownloader::Stored> stored;
    downloader.StartStoring(
        server.Url("/a.jpg"), dir.File("img_0.jpg"), [&](const UrlDownloader::Stored &each) { stored = each; }, work);
    // StartStoring reports through the event loop; QTRY_ keeps processing events until the report
    // arrives or 30 s pass.
    QTRY_VERIFY_WITH_TIMEOUT(stored.has_value(), 30'000);
    QCOMPARE(stored->result, UrlDownloader::Ok);
    QCOMPARE(stored->worked, worked);
    const QByteArray file = dir.Read("img_0.jpg");
    QCOMPARE(file, worked ? body + "+facts" : body);
    // The hash is of the bytes as the file holds them, by an independent hasher.
    QCOMPARE(stored->sha256, QCryptographicHash::hash(file, QCryptographicHash::Sha256));
    QCOMPARE(Entries(dir), QStringList{"img_0.jpg"});
}

// The rows: a work held in the pool, or a small body without a work waiting there for its write;
// over an older file, or a new one, which the pool places once the work has ended.
void TestUrlDownload::droppedWhileWorkedOn_data()
{
    QTest::addColumn<bool>("withWork");
    QTest::addColumn<bool>("older");
    QTest::newRow("worked on") << true << true;
    QTest::newRow("written in the pool") << false << true;
    QTest::newRow("worked on, new file") << true << false;
    QTest::newRow("written in the pool, new file") << false << false;
}

void TestUrlDownload::droppedWhileWorkedOn()
{
    QFETCH(bool, withWork);
    QFETCH(bool, older);
    LoopbackServer server(Scheme::Http);
    server.Enqueue(HttpAnswer(200, "picture"));
    server.Enqueue(HttpAnswer(200, "second"));
    test::TempProgramDir dir;
    if (older)
        dir.Write("img_0.jpg", "older content");
    // entered tells the test the work has begun in the pool; proceed holds it there until
    // released.
    QSemaphore entered;
    QSemaphore proceed;
    bool reported = false;
    std::optional<test::PoolGate> gate;
    UrlDownloader::Work slowWork = nullptr;
    if (withWork) {
        slowWork = [&](QByteArray bytes) {
            entered.release();
            proceed.acquire();
            return bytes;
        };
    } else {
        // Without a work, the gate keeps the small body's write waiting in the pool instead.
        gate.emplace();
    }
    UrlDownloader downloader(TestOptions());
    bool roomMade = false;
    // OnRoom fires once the first transfer has handed its body off, so the write is then waiting
    // at the gate.
    downloader.OnRoom([&roomMade] { roomMade = true; });
    downloader.StartStoring(
        server.Url("/a.jpg"), dir.File("img_0.jpg"), [&](const UrlDownloader::Stored &) { reported = true; }, slowWork);
    if (withWork)
        QTRY_VERIFY_WITH_TIMEOUT(entered.available() == 1, 30'000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(roomMade, 30'000);
    // The work, or the write, ends a moment after the drop has begun, which waits for it.
    std::thread later([&proceed, &gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        proceed.release();
        if (gate)
            gate->Release();
    });
    downloader.DropAll();
    // Joined only after DropAll returns, so the checks below see what the drop left.
    later.join();
    // Once the drop has returned, nothing of the dropped download is left: the older file stays,
    // and a new one placed before its report goes again.
    QCOMPARE(Entries(dir), older ? QStringList{"img_0.jpg"} : QStringList());
    if (older)
        QCOMPARE(dir.Read("img_0.jpg"), QByteArray("older content"));
    // Runs any report queued before or during the drop; none must arrive.
    QCoreApplication::processEvents();
    QVERIFY(!reported);
    // The downloader goes on with the next download.
    QCOMPARE(downloader.DownloadToFile(server.Url("/b.jpg"), dir.File("img_1.jpg")), UrlDownloader::Ok);
    QCOMPARE(dir.Read("img_1.jpg"), QByteArray("second"));
}

void TestUrlDownload::nextTransferWhileWorkedOn_data()
{
    QTest::addColumn<bool>("withWork");
    QTest::newRow("worked on") << true;
    QTest::newRow("written in the pool") << false;
}

// A server's connection takes the next transfer while the body of the last one is worked on, or
// waits in the pool to be written; the next body, too large to be held, waits there for its place.
void TestUrlDownload::nextTransferWhileWorkedOn()
{
    QFETCH(bool, withWork);
    // A 1 MiB body for /b.jpg, which the test's comment above calls too large to be held; other
    // targets get a short echo.
    const QByteArray large(1 << 20, 'b');
    LoopbackServer server(Scheme::Http);
    server.SetHandler([&large](const loopback::Request &request) {
        return Answer{HttpAnswer(200, request.target == "/b.jpg" ? large : "body " + request.target)};
    });
    test::TempProgramDir dir;
    UrlDownloadOptions options = TestOptions();
    // One connection per host forces the second transfer onto the connection the first used.
    options.maxConnectionsPerHost = 1;
    UrlDownloader downloader(options);
    QSemaphore proceed;
    std::optional<UrlDownloader::Stored> first;
    bool roomMade = false;
    std::optional<test::PoolGate> gate;
    UrlDownloader::Work slowWork = [&proceed](QByteArray bytes) {
        proceed.acquire();
        return bytes;
    };
    if (!withWork) {
        gate.emplace();
        slowWork = nullptr;
    }
    // roomMade shows the first transfer has left the connection while its body is still held by
    // the work or the gate.
    downloader.OnRoom([&roomMade] { roomMade = true; });
    downloader.StartStoring(
        server.Url("/a.jpg"), dir.File("a.jpg"), [&first](const UrlDownloader::Stored &each) { first = each; },
        slowWork);
    QTRY_VERIFY_WITH_TIMEOUT(roomMade, 30'000);
    QVERIFY(downloader.HasRoomFor(server.Url("/b.jpg")));
    std::optional<UrlDownloader::Stored> second;
    downloader.StartStoring(server.Url("/b.jpg"), dir.File("b.jpg"),
                            [&second](const UrlDownloader::Stored &each) { second = each; });
    // Both requests arrive while the first is still unreported, over a single connection.
    QTRY_VERIFY_WITH_TIMEOUT(server.Requests().size() == 2, 30'000);
    QCOMPARE(server.ConnectionCount(), 1);
    QVERIFY(!first);
    // Releasing both the work and the gate lets the first body finish, and then the second one's
    // turn comes.
    proceed.release();
    if (gate)
        gate->Release();
    QTRY_VERIFY_WITH_TIMEOUT(first.has_value() && second.has_value(), 30'000);
    QCOMPARE(first->result, UrlDownloader::Ok);
    QCOMPARE(first->worked, withWork);
    QCOMPARE(second->result, UrlDownloader::Ok);
    QCOMPARE(dir.Read("a.jpg"), QByteArray("body /a.jpg"));
    QCOMPARE(dir.Read("b.jpg"), large);
}

// Until the pool has made a download's file, its bytes are held for it, 16 MiB for all downloads
// at most: beyond that, the file is made and written at once, the pool busy or not.
void TestUrlDownload::heldForItsFileWithinBound()
{
    // A 20 MiB body against the 16 MiB bound on held bytes.
    const QByteArray large(20 << 20, 'x');
    constexpr qint64 MostHeld = 16 << 20;
    LoopbackServer server(Scheme::Http);
    server.Enqueue(HttpAnswer(200, large));
    test::TempProgramDir dir;
    UrlDownloader downloader(TestOptions());
    std::optional<UrlDownloader::Stored> stored;
    // The gate is in place from the start, so the pool cannot make the file until it is reset.
    std::optional<test::PoolGate> gate(std::in_place);
    downloader.StartStoring(server.Url("/a.jpg"), dir.File("a.jpg"),
                            [&stored](const UrlDownloader::Stored &each) { stored = each; });
    // The body has come once the file, still without a name, holds all but what may be held.
    const auto written = [&dir, &large] {
        const QList<qint64> unnamed = test::UnnamedFilesIn(dir.Path());
        // An unnamed file of at least 20 - 16 = 4 MiB shows the bytes beyond the bound were
        // written before the file got its name.
        return unnamed.size() == 1 && unnamed.front() >= large.size() - MostHeld;
    };
    QTRY_VERIFY_WITH_TIMEOUT(written(), 30'000);
    // The download is not reported while the pool is gated.
    QVERIFY(!stored);
    // Dropping the gate lets the pool finish the file under its name.
    gate.reset();
    QTRY_VERIFY_WITH_TIMEOUT(stored.has_value(), 30'000);
    QCOMPARE(stored->result, UrlDownloader::Ok);
    QCOMPARE(dir.Read("a.jpg"), large);
}

// Which of the downloads were worked on.
enum class Worked { None, All, Some };
Q_DECLARE_METATYPE(Worked)

void TestUrlDownload::heldForWorksWithinBound_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<qsizetype>("size");
    // The bytes held for works in all, lowered from 64 MiB.
    QTest::addColumn<qint64>("bound");
    // The first bytes the work takes, the rest streaming after its result; 0: the whole body.
    QTest::addColumn<qsizetype>("head");
    QTest::addColumn<Worked>("worked");
    // A 2 MiB body exceeds the 1 MiB bound, so it cannot be held and is stored unworked.
    QTest::newRow("one body past the bound, stored as it came")
        << 1 << qsizetype(2 << 20) << qint64(1 << 20) << qsizetype(0) << Worked::None;
    // 24 bodies of 256 KiB = 6 MiB in flight against a 1 MiB bound: some fit and are worked, the
    // rest are stored as they came.
    QTest::newRow("bodies of 6 MiB in all over HTTP/2, each whole or worked")
        << 24 << qsizetype(256 << 10) << qint64(1 << 20) << qsizetype(0) << Worked::Some;
    // 24 bodies of 2 MiB = 48 MiB, but with a 100-byte head only the heads are held, so every body
    // is worked.
    QTest::newRow("heads only: 48 MiB over HTTP/2, every one worked")
        << 24 << qsizetype(2 << 20) << qint64(1 << 20) << qsizetype(100) << Worked::All;
}

// However many bodies are in flight, the bytes held for their works stay within the bound; what
// would go past it is stored as it came, and every file is whole.
void TestUrlDownload::heldForWorksWithinBound()
{
    QFETCH(int, count);
    QFETCH(qsizetype, size);
    QFETCH(qint64, bound);
    QFETCH(qsizetype, head);
    QFETCH(Worked, worked);
    std::vector<QByteArray> bodies;
    for (int i = 0; i < count; ++i)
        bodies.push_back(RandomBytes(size));
    loopback::Http2Server server({});
    server.SetHandler([&bodies](const QByteArray &path) {
        // The path "/<i>" picks body i: mid(1) drops the slash and toInt reads the index.
        return loopback::Http2Server::Answer{.status = 200, .body = bodies[size_t(path.mid(1).toInt())]};
    });
    test::TempProgramDir dir;
    UrlDownloadOptions options = TestOptions();
    options.maxHeldForWorkBytes = bound;
    UrlDownloader downloader(options);
    UrlDownloader::Work work = [](QByteArray bytes) { return QByteArray(bytes + "+facts"); };
    // head returns 0 until at least head bytes have arrived, then head: the work takes that many
    // bytes and the rest stream after its result.
    if (head > 0)
        work.head = [head](QByteArrayView received) { return received.size() >= head ? head : qsizetype(0); };
    std::vector<std::optional<UrlDownloader::Stored>> stored(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        downloader.StartStoring(
            server.Url("/" + QString::number(i)), dir.File(QStringLiteral("img_%1.jpg").arg(i)),
            [&stored, i](const UrlDownloader::Stored &each) { stored[size_t(i)] = each; }, work);
    }
    // A default-constructed optional is false, so this waits until every download has reported.
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(stored.cbegin(), stored.cend(), [](const auto &each) { return each; }),
                             60'000);
    int workedOn = 0;
    for (int i = 0; i < count; ++i) {
        const UrlDownloader::Stored &each = *stored[size_t(i)];
        QCOMPARE(each.result, UrlDownloader::Ok);
        const QByteArray &body = bodies[size_t(i)];
        // An unworked file is the body itself. With a head of 100, the file is the first 100 bytes
        // plus "+facts" and then the rest. Otherwise "+facts" follows the whole body.
        const QByteArray expected = !each.worked ? body
                                    : head > 0   ? body.first(head) + "+facts" + body.sliced(head)
                                                 : body + "+facts";
        const QByteArray file = dir.Read(QStringLiteral("img_%1.jpg").arg(i));
        QVERIFY2(file == expected, qPrintable(QString::number(i)));
        QCOMPARE(each.sha256, QCryptographicHash::hash(file, QCryptographicHash::Sha256));
        workedOn += each.worked ? 1 : 0;
    }
    // Worked::Some places no count on the mix, only that each file matches its own worked flag.
    if (worked == Worked::None)
        QCOMPARE(workedOn, 0);
    if (worked == Worked::All)
        QCOMPARE(workedOn, count);
    // MostHeldForWork, the peak of bytes held for works, must stay at or below the bound during
    // the run.
    QVERIFY2(downloader.MostHeldForWork() <= bound, qPrintable(QString::number(downloader.MostHeldForWork())));
    // One file per download and nothing else, so no temporary file was left.
    QCOMPARE(Entries(dir).size(), count);
}

// Runs the tests without a GUI, with an event loop for the queued reports.
QTEST_GUILESS_MAIN(TestUrlDownload)
#include "tst_urldownload.moc"
