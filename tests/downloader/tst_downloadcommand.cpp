/*
 * Tests the "Download" command without a window. RunDownloadCommand gets a list of addresses
 * served by loopback HTTP, HTTPS and HTTP/2 servers, and each test checks what the command showed,
 * which files it left in the images folder, and how many connections and streams the servers saw.
 * CommandRun holds a temporary program folder and the callbacks that record captions and messages;
 * ListOf turns address strings into the LineBuffer the command reads. Each test sets up its
 * servers, then a CommandRun, checks Ready, calls Run and compares once it returns. A line i that
 * succeeds is stored as images/img_i.jpg and shows Caption(i, last), where last is the index of
 * the final line; a line that fails shows "Error while downloading " plus the line and leaves its
 * file as it was.
 */
#include "downloader/DownloadCommand.h"
#include "downloader/DownloadFile.h"
#include "loopback/Http2Server.h"
#include "loopback/LoopbackServer.h"
#include "platform/Stop.h"
#include "tests/downloader/CommandTexts.h"
#include "tests/support/Gate.h"
#include "tests/support/TempProgramDir.h"
#include "tests/support/UnnamedFiles.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

#include <atomic>
#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kalvuna;
using loopback::Answer;
using loopback::HttpAnswer;
using loopback::LoopbackServer;
using test::Caption;
using test::ServeImages;
using test::Title;

namespace {

// One run of the command on a program folder of its own, with what it showed.
struct CommandRun {
    // Each run gets a fresh program folder, so no test sees files left by another.
    test::TempProgramDir dir;
    QStringList captions;
    QStringList messages;
    // Captions and messages together, in the order they came.
    QStringList shown;

    // dir is declared before ready_, so the folder already exists when this initialiser makes its
    // images folder in it.
    CommandRun() : ready_(QDir(dir.Path()).mkdir("images")) {}
    // Whether the set-up held; each test checks it first and stops there when it did not.
    bool Ready() const { return ready_; }

    // With the default null stop, nothing can stop the command, so it runs through the whole list.
    void Run(const LineBuffer &list, const StopSignal *stop = nullptr)
    {
        UrlDownloadOptions options;
        // Passes the loopback servers' CA file as replaceRootsCaFile, which the HTTPS servers here
        // need for their certificate to be accepted.
        options.replaceRootsCaFile = LoopbackServer::CaFile();
        options.lowSpeedSeconds = 5;
        RunDownloadCommand({
            .resultList = list,
            .programDir = dir.Path(),
            .programTitle = Title,
            .setCaption =
                [this](const QString &caption) {
                    // Every caption goes into both captions and shown, and every message into both
                    // messages and shown, so shown keeps the order in which the two kinds were
                    // interleaved.
                    captions << caption;
                    shown << caption;
                },
            .showMessage =
                [this](const QString &text) {
                    messages << text;
                    shown << text;
                },
            .downloadOptions = options,
            .stop = stop,
        });
    }

    // Names of the files in the images folder. The tests compare this with name-sorted lists, so
    // "img_10.jpg" comes before "img_2.jpg".
    QStringList Images() const { return dir.ImagesFolder(); }

private:
    bool ready_;
};

// Builds the list one line per string; an empty QStringList gives an empty buffer.
LineBuffer ListOf(const QStringList &lines)
{
    LineBuffer list;
    for (const QString &line : lines)
        list.Append(line);
    return list;
}

} // namespace

// Each slot makes its own servers and folder, so no slot depends on another having run.
class TestDownloadCommand : public QObject {
    Q_OBJECT
private slots:
    void downloadsEveryLine();
    void failedLineLeavesGap();
    void emptyList();
    void emptyLineFails();
    void oneLine();
    void equalLinesTwice();
    void imagesFolderMissing();
    void connectionsReusedForTheList();
    void downloadFileYesOnlyOnSuccess();
    void lineOrderWhateverOrderTheyEnd_data();
    void lineOrderWhateverOrderTheyEnd();
    void http2OverOneConnection();
    void http2ManyStreams_data();
    void http2ManyStreams();
    void http1AtMostEightConnections();
    void stopWithManyInFlight();
};

// Mixes HTTP and HTTPS in one list. The three lines give captions 0 to 2 "of 2", where the second
// number is the last index, not the count of 3.
void TestDownloadCommand::downloadsEveryLine()
{
    LoopbackServer plain(LoopbackServer::Scheme::Http);
    LoopbackServer secure(LoopbackServer::Scheme::Https);
    ServeImages(plain);
    ServeImages(secure);
    const QStringList lines{plain.Url("/p/a_7.jpg"), secure.Url("/p/b_8.jpg"), plain.Url("/p/c_7.jpg")};
    const LineBuffer list = ListOf(lines);
    CommandRun run;
    QVERIFY(run.Ready());
    run.Run(list);

    QCOMPARE(run.messages, QStringList());
    QCOMPARE(run.captions, (QStringList{Caption(0, 2), Caption(1, 2), Caption(2, 2)}));
    QCOMPARE(run.Images(), (QStringList{"img_0.jpg", "img_1.jpg", "img_2.jpg"}));
    QCOMPARE(run.dir.Read("images/img_0.jpg"), QByteArray("image /p/a_7.jpg"));
    QCOMPARE(run.dir.Read("images/img_1.jpg"), QByteArray("image /p/b_8.jpg"));
    QCOMPARE(run.dir.Read("images/img_2.jpg"), QByteArray("image /p/c_7.jpg"));
    // The command reads the list and leaves it as it was.
    QCOMPARE(list.Text(), ListOf(lines).Text());
}

void TestDownloadCommand::failedLineLeavesGap()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServeImages(server);
    CommandRun run;
    QVERIFY(run.Ready());
    // Files of an earlier run stay, whether their line fails now or lies beyond the list.
    run.dir.Write("images/img_1.jpg", "earlier 1");
    run.dir.Write("images/img_7.jpg", "earlier 7");
    // ServeImages answers paths under /missing/ with a 404, so this middle line fails.
    const QString missing = server.Url("/missing/b.jpg");
    run.Run(ListOf({server.Url("/a.jpg"), missing, server.Url("/c.jpg")}));

    // The message quotes the line exactly as it stood in the list.
    QCOMPARE(run.messages, QStringList{"Error while downloading " + missing});
    // Index 1 has no caption: a failed line is reported by its message alone, but it still counts
    // in the numbering, so the next caption is 2 of 2.
    QCOMPARE(run.captions, (QStringList{Caption(0, 2), Caption(2, 2)}));
    QCOMPARE(run.dir.Read("images/img_0.jpg"), QByteArray("image /a.jpg"));
    QCOMPARE(run.dir.Read("images/img_1.jpg"), QByteArray("earlier 1"));
    QCOMPARE(run.dir.Read("images/img_2.jpg"), QByteArray("image /c.jpg"));
    QCOMPARE(run.dir.Read("images/img_7.jpg"), QByteArray("earlier 7"));
    QCOMPARE(run.Images(), (QStringList{"img_0.jpg", "img_1.jpg", "img_2.jpg", "img_7.jpg"}));
}

// With no lines, the command shows nothing, writes nothing and never connects.
void TestDownloadCommand::emptyList()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServeImages(server);
    CommandRun run;
    QVERIFY(run.Ready());
    run.Run(LineBuffer());
    QCOMPARE(run.captions, QStringList());
    QCOMPARE(run.messages, QStringList());
    QCOMPARE(run.Images(), QStringList());
    QCOMPARE(server.ConnectionCount(), 0);
}

void TestDownloadCommand::emptyLineFails()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServeImages(server);
    CommandRun run;
    QVERIFY(run.Ready());
    // An empty line in the middle, and a last line without its line break.
    run.Run(LineBuffer(server.Url("/a.jpg") + "\r\n\r\n" + server.Url("/c.jpg")));
    QCOMPARE(run.messages, QStringList{"Error while downloading "});
    QCOMPARE(run.captions, (QStringList{Caption(0, 2), Caption(2, 2)}));
    QCOMPARE(run.Images(), (QStringList{"img_0.jpg", "img_2.jpg"}));
}

void TestDownloadCommand::oneLine()
{
    LoopbackServer server(LoopbackServer::Scheme::Https);
    ServeImages(server);
    CommandRun run;
    QVERIFY(run.Ready());
    run.Run(ListOf({server.Url("/only_7.jpg")}));
    // A single line is index 0 with a last index of 0.
    QCOMPARE(run.captions, QStringList{Caption(0, 0)});
    QCOMPARE(run.messages, QStringList());
    QCOMPARE(run.dir.Read("images/img_0.jpg"), QByteArray("image /only_7.jpg"));
}

void TestDownloadCommand::equalLinesTwice()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServeImages(server);
    CommandRun run;
    QVERIFY(run.Ready());
    // Equal lines are not merged: each one is requested, giving the two requests checked below,
    // and each is stored under its own index.
    run.Run(ListOf({server.Url("/same.jpg"), server.Url("/same.jpg")}));
    QCOMPARE(run.captions, (QStringList{Caption(0, 1), Caption(1, 1)}));
    QCOMPARE(run.dir.Read("images/img_0.jpg"), QByteArray("image /same.jpg"));
    QCOMPARE(run.dir.Read("images/img_1.jpg"), QByteArray("image /same.jpg"));
    QCOMPARE(server.Requests().size(), size_t(2));
}

void TestDownloadCommand::imagesFolderMissing()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServeImages(server);
    CommandRun run;
    QVERIFY(run.Ready());
    // Removes the images folder the set-up made, so every line has to fail.
    QVERIFY(QDir(run.dir.Path()).rmdir("images"));
    const QStringList lines{server.Url("/a.jpg"), server.Url("/b.jpg"), server.Url("/c.jpg")};
    run.Run(ListOf(lines));
    // With no folder to store into, each line fails on its own with its own message, and none gets
    // a caption.
    QCOMPARE(run.captions, QStringList());
    QCOMPARE(run.messages, (QStringList{"Error while downloading " + lines[0], "Error while downloading " + lines[1],
                                        "Error while downloading " + lines[2]}));
    // The command does not make the folder again, and it leaves nothing in the program folder,
    // hidden files included.
    QVERIFY(!run.dir.Exists("images"));
    QCOMPARE(QDir(run.dir.Path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

void TestDownloadCommand::connectionsReusedForTheList()
{
    LoopbackServer server(LoopbackServer::Scheme::Https);
    ServeImages(server);
    QStringList lines;
    // Sixty lines to one HTTPS host. The check below bounds the connections by the downloader's
    // default per-host limit, not by the line count.
    for (int i = 0; i < 60; ++i)
        lines << server.Url(QStringLiteral("/img/%1_7.jpg").arg(i));
    CommandRun run;
    QVERIFY(run.Ready());
    run.Run(ListOf(lines));
    QCOMPARE(run.messages, QStringList());
    QCOMPARE(run.Images().size(), 60);
    // The last line lands in img_59.jpg, matching its index.
    QCOMPARE(run.dir.Read("images/img_59.jpg"), QByteArray("image /img/59_7.jpg"));
    // At most one connection per download in flight, each used again and again.
    QVERIFY2(server.ConnectionCount() <= UrlDownloadOptions{}.maxConnectionsPerHost,
             qPrintable(QString::number(server.ConnectionCount())));
}

// Calls DownloadFile directly, outside the command, on a UrlDownloader of its own.
void TestDownloadCommand::downloadFileYesOnlyOnSuccess()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServeImages(server);
    test::TempProgramDir dir;
    UrlDownloader downloader;
    // stored starts one download and turns its single result into a bool that is true only for
    // UrlDownloader::Ok.
    auto stored = [&downloader](const QString &address, const QString &file) {
        std::optional<bool> result;
        DownloadFile(downloader, address, file,
                     [&result](UrlDownloader::Result each) { result = each == UrlDownloader::Ok; });
        // If no result comes within 10 seconds, qWaitFor yields false, and the && keeps the empty
        // optional from being read.
        return QTest::qWaitFor([&result] { return result.has_value(); }, 10'000) && *result;
    };
    QVERIFY(stored(server.Url("/a.jpg"), dir.File("a.jpg")));
    QCOMPARE(dir.Read("a.jpg"), QByteArray("image /a.jpg"));
    // Fails because the server answers this path with a 404.
    QVERIFY(!stored(server.Url("/missing/a.jpg"), dir.File("b.jpg")));
    // Fails because the target folder does not exist.
    QVERIFY(!stored(server.Url("/a.jpg"), dir.File("no/such/folder/c.jpg")));
    // Fails because the text cannot be read as an address.
    QVERIFY(!stored(QStringLiteral("not an address"), dir.File("d.jpg")));
    // Only the one success left a file; none of the three failures left a file of any name, hidden
    // ones included.
    QCOMPARE(QDir(dir.Path()).entryList(QDir::Files | QDir::Hidden), QStringList{"a.jpg"});
}

void TestDownloadCommand::lineOrderWhateverOrderTheyEnd_data()
{
    // The same test runs once against the HTTP/1.1 loopback server and once against the HTTP/2
    // one.
    QTest::addColumn<bool>("http2");
    QTest::newRow("HTTP/1.1") << false;
    QTest::newRow("HTTP/2") << true;
}

void TestDownloadCommand::lineOrderWhateverOrderTheyEnd()
{
    QFETCH(bool, http2);
    LoopbackServer server(LoopbackServer::Scheme::Https);
    // Later lines answer sooner, so that transfers end in about the reverse order.
    server.SetHandler([](const loopback::Request &request) {
        const int n = request.target.mid(5).toInt();
        if (n == 5)
            return Answer{HttpAnswer(404, "gone"), false, 100};
        return Answer{HttpAnswer(200, "image " + request.target), false, (12 - n) * 40};
    });
    // An HTTP/2 server with default options; its handler mirrors the one above.
    loopback::Http2Server multiplexing({});
    multiplexing.SetHandler([](const QByteArray &path) {
        const int n = path.mid(5).toInt();
        if (n == 5)
            return loopback::Http2Server::Answer{.status = 404, .body = "gone", .delayMs = 100};
        return loopback::Http2Server::Answer{.body = "image " + path, .delayMs = (12 - n) * 40};
    });
    QStringList lines;
    for (int i = 0; i < 12; ++i)
        lines << (http2 ? multiplexing.Url(QStringLiteral("/img/%1").arg(i))
                        : server.Url(QStringLiteral("/img/%1").arg(i)));
    CommandRun run;
    QVERIFY(run.Ready());
    run.Run(ListOf(lines));
    QStringList expected;
    for (int i = 0; i < 12; ++i)
        expected << (i == 5 ? "Error while downloading " + lines[5] : Caption(i, 11));
    QCOMPARE(run.shown, expected);
    QCOMPARE(run.Images().size(), 11);
    QCOMPARE(run.dir.Read("images/img_11.jpg"), QByteArray("image /img/11"));
    QVERIFY(!run.dir.Exists("images/img_5.jpg"));
    // Several at once: more than one connection was open, or more than one stream on one.
    if (http2)
        QVERIFY(multiplexing.MostStreamsOpenOnOneConnection() > 1);
    else
        QVERIFY(server.ConnectionCount() > 1);
}

void TestDownloadCommand::http2OverOneConnection()
{
    // nghttpd is a separate HTTP/2 server program, looked up on the path; the test is skipped
    // without it.
    const QString nghttpd = QStandardPaths::findExecutable(QStringLiteral("nghttpd"));
    if (nghttpd.isEmpty())
        QSKIP("nghttpd (nghttp2-server) is not installed");
    test::TempProgramDir docs;
    // Six files in nghttpd's document root, img_0.jpg to img_5.jpg, each holding "picture <i>".
    for (int i = 0; i < 6; ++i)
        docs.Write(QStringLiteral("img_%1.jpg").arg(i), "picture " + QByteArray::number(i));
    // A port that was free a moment ago.
    quint16 port = 0;
    {
        // Binding to port 0 on loopback lets the system choose a free port; getsockname reads the
        // number back, and the socket is closed so nghttpd can bind that number.
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        QVERIFY(::bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
        QVERIFY(::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length) == 0);
        port = ntohs(address.sin_port);
        ::close(probe);
    }
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(nghttpd, {QStringLiteral("-v"), QStringLiteral("-a"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("-d"), docs.Path(), QString::number(port), LoopbackServer::LoopbackKeyFile(),
                           LoopbackServer::LoopbackCertificateFile()});
    QVERIFY(server.waitForStarted());
    QByteArray log;
    // Output is gathered until it mentions "listen", for at most 5 s, so the command does not
    // connect before nghttpd accepts connections.
    QVERIFY(QTest::qWaitFor(
        [&] {
            log += server.readAll();
            return log.contains("listen");
        },
        5000));
    QStringList lines;
    for (int i = 0; i < 6; ++i)
        lines << QStringLiteral("https://localhost:%1/img_%2.jpg").arg(port).arg(i);
    CommandRun run;
    QVERIFY(run.Ready());
    run.Run(ListOf(lines));
    // A 200 ms pause lets nghttpd write the rest of its log before the log is read and the server
    // killed.
    QTest::qWait(200);
    log += server.readAll();
    server.kill();
    server.waitForFinished();
    QCOMPARE(run.messages, QStringList());
    for (int i = 0; i < 6; ++i)
        QCOMPARE(run.dir.Read(QStringLiteral("images/img_%1.jpg").arg(i)), "picture " + QByteArray::number(i));
    // nghttpd numbers its sessions: one id, one connection, for all six.
    QSet<QString> sessions;
    // Every [id=N] in the log names a session, and the set keeps each id once.
    for (const QRegularExpressionMatch &match :
         QRegularExpression(QStringLiteral("\\[id=(\\d+)\\]")).globalMatch(QString::fromLatin1(log)))
        sessions << match.captured(1);
    // A single session, id 1, carried all six downloads.
    QCOMPARE(sessions, QSet<QString>{QStringLiteral("1")});
    // The log names h2, the protocol id of HTTP/2 over TLS.
    QVERIFY(log.contains("h2"));
}

void TestDownloadCommand::http2ManyStreams_data()
{
    // streamLimit is the server's maxConcurrentStreams, and settingsDelayMs is how long it holds
    // back its SETTINGS.
    QTest::addColumn<int>("streamLimit");
    QTest::addColumn<int>("settingsDelayMs");
    QTest::newRow("the server allows 100 streams") << 100 << 0;
    QTest::newRow("the server allows 20 streams") << 20 << 0;
    QTest::newRow("the server allows 20 streams, its SETTINGS late") << 20 << 30;
    QTest::newRow("the server allows 150 streams") << 150 << 0;
}

// A server that answers each picture after 50 ms: over HTTP/2 far more than 8 are asked for at
// once, never more on one connection than the server allows, over no more than 8 connections.
// A server that sends its SETTINGS late leaves each new connection without a known limit.
void TestDownloadCommand::http2ManyStreams()
{
    QFETCH(int, streamLimit);
    QFETCH(int, settingsDelayMs);
    loopback::Http2Server server(
        {.maxConcurrentStreams = streamLimit, .delayMs = 50, .settingsDelayMs = settingsDelayMs});
    server.SetHandler([](const QByteArray &path) {
        // Each body is the path followed by 20,000 dots, and is checked byte for byte below.
        return loopback::Http2Server::Answer{.body = "picture " + path + QByteArray(20'000, '.')};
    });
    QStringList lines;
    // 200 lines, more than even the 150-stream row lets run at once on one connection.
    for (int i = 0; i < 200; ++i)
        lines << server.Url(QStringLiteral("/p/%1_7.jpg").arg(i));
    CommandRun run;
    QVERIFY(run.Ready());
    run.Run(ListOf(lines));
    QCOMPARE(run.messages, QStringList());
    QCOMPARE(run.captions.size(), 200);
    QCOMPARE(run.captions.back(), Caption(199, 199));
    QCOMPARE(run.Images().size(), 200);
    for (int i = 0; i < 200; ++i)
        QCOMPARE(run.dir.Read(QStringLiteral("images/img_%1.jpg").arg(i)),
                 QStringLiteral("picture /p/%1_7.jpg").arg(i).toUtf8() + QByteArray(20'000, '.'));
    // More than 8 streams were open on one connection at a time, which 8 connections carrying one
    // request each could not produce.
    QVERIFY2(server.MostStreamsOpenOnOneConnection() > 8,
             qPrintable(QString::number(server.MostStreamsOpenOnOneConnection())));
    // Never above the server's limit, in every row, the late-SETTINGS one included.
    QVERIFY2(server.MostStreamsOpenOnOneConnection() <= streamLimit,
             qPrintable(QString::number(server.MostStreamsOpenOnOneConnection())));
    // The server refused no stream, so none was opened past its limit.
    QCOMPARE(server.RefusedStreams(), 0);
    // Never more than 8 connections were open at once.
    QVERIFY2(server.MostConnectionsOpen() <= 8, qPrintable(QString::number(server.MostConnectionsOpen())));
    // At the server's limit of 100: past the old cap of 64, on one connection.
    if (streamLimit >= 100) {
        QVERIFY2(server.MostStreamsOpenOnOneConnection() > 64,
                 qPrintable(QString::number(server.MostStreamsOpenOnOneConnection())));
        // With a limit of 100 or 150, all 200 lines went over one connection.
        QCOMPARE(server.ConnectionCount(), 1);
    }
}

void TestDownloadCommand::http1AtMostEightConnections()
{
    // With offerHttp2 false, the same server speaks only HTTP/1.1, and each answer comes 50 ms
    // late.
    loopback::Http2Server server({.offerHttp2 = false, .delayMs = 50});
    server.SetHandler([](const QByteArray &path) { return loopback::Http2Server::Answer{.body = "picture " + path}; });
    QStringList lines;
    for (int i = 0; i < 100; ++i)
        lines << server.Url(QStringLiteral("/p/%1_7.jpg").arg(i));
    CommandRun run;
    QVERIFY(run.Ready());
    run.Run(ListOf(lines));
    QCOMPARE(run.messages, QStringList());
    QCOMPARE(run.Images().size(), 100);
    QCOMPARE(run.dir.Read("images/img_99.jpg"), QByteArray("picture /p/99_7.jpg"));
    // At most 8 connections were open at once, even with 100 lines waiting.
    QVERIFY2(server.MostConnectionsOpen() <= 8, qPrintable(QString::number(server.MostConnectionsOpen())));
    // Each connection carried one request at a time.
    QCOMPARE(server.MostStreamsOpenOnOneConnection(), 1);
}

// A stop while 100 transfers, the most, are in flight over HTTP/2 drops them all: no temporary file stays,
// and the files of an earlier run are whole.
void TestDownloadCommand::stopWithManyInFlight()
{
    loopback::Http2Server server({.delayMs = 100});
    // Counts the requests the server has taken; it is atomic because both the handler and the
    // test's checks use it.
    std::atomic<int> asked = 0;
    server.SetHandler([&asked](const QByteArray &path) {
        ++asked;
        // The first picture answers at once, so that the server is known to speak HTTP/2.
        return loopback::Http2Server::Answer{.body = "picture " + path,
                                             .delayMs = path.startsWith("/p/0_") ? 0 : 20'000};
    });
    QStringList lines;
    for (int i = 0; i < 150; ++i)
        lines << server.Url(QStringLiteral("/p/%1_7.jpg").arg(i));
    CommandRun run;
    QVERIFY(run.Ready());
    for (int i = 1; i < 150; ++i)
        run.dir.Write(QStringLiteral("images/img_%1.jpg").arg(i), "earlier " + QByteArray::number(i));
    StopSignal stop;
    int inFlight = 0;
    const QString images = run.dir.File("images");
    // The stop comes once the first picture is in and a hundred more have been asked for, with
    // their files made.
    test::WhenTrue(
        &stop,
        [&] {
            return asked >= 101 && run.captions.contains(Caption(0, 149)) && test::UnnamedFilesIn(images).size() >= 100;
        },
        [&] {
            // The count at the moment of the stop, checked below to be 100.
            inFlight = int(test::UnnamedFilesIn(images).size());
            stop.Request();
        });
    run.Run(ListOf(lines), &stop);
    QCOMPARE(asked.load(), 101);
    QCOMPARE(inFlight, 100);
    // No file of the dropped transfers is left, with a name or without one.
    QCOMPARE(run.dir.ImagesFolder().filter(QRegularExpression(QStringLiteral("^\\..*\\.tmp$"))), QStringList());
    QCOMPARE(test::UnnamedFilesIn(run.dir.File("images")), QList<qint64>());
    // "1 von 150": one line had ended when the stop came.
    QCOMPARE(run.captions.back(), Title + QStringLiteral(" Download abgebrochen nach 1 von 150"));
    QCOMPARE(run.dir.Read("images/img_0.jpg"), QByteArray("picture /p/0_7.jpg"));
    QStringList expected;
    for (int i = 0; i < 150; ++i)
        expected << ImageFileName(i);
    expected.sort();
    QCOMPARE(run.Images(), expected);
    // Each earlier file still holds its old content.
    for (int i = 1; i < 150; ++i)
        QCOMPARE(run.dir.Read(QStringLiteral("images/img_%1.jpg").arg(i)), "earlier " + QByteArray::number(i));
}

// QTEST_MAIN supplies main, which runs every private slot.
QTEST_MAIN(TestDownloadCommand)
#include "tst_downloadcommand.moc"
