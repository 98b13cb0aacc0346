#include "downloader/CopyCheck.h"
#include "downloader/DownloadCommand.h"
#include "downloader/ImageIndex.h"
#include "downloader/NewImagesCommand.h"
#include "loopback/LoopbackServer.h"
#include "platform/Stop.h"
#include "platform/files/PostFacts.h"
#include "platform/files/TextFile.h"
#include "tests/downloader/CommandTexts.h"
#include "tests/downloader/OlderIndexReader.h"
#include "tests/support/Gate.h"
#include "tests/support/HeldFile.h"
#include "tests/support/PoolGate.h"
#include "tests/support/SpecialFile.h"
#include "tests/support/StandIn.h"
#include "tests/support/TempProgramDir.h"

#include <QDir>
#include <QScopeGuard>
#include <QtTest>

#include <atomic>
#include <optional>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace kalvuna;
using loopback::Answer;
using loopback::HttpAnswer;
using loopback::LoopbackServer;
using test::Progress;
using test::Summary;
using test::Title;

namespace {

// Serves "picture <path>" for every path, a 404 under /missing/, and, given a gate, holds the
// answers under /slow/ at it until it opens.
void ServePictures(LoopbackServer &server, test::Gate *slow = nullptr)
{
    server.SetHandler([slow](const loopback::Request &request) {
        const QByteArray path =
            request.target.left(request.target.indexOf('?') < 0 ? request.target.size() : request.target.indexOf('?'));
        if (path.startsWith("/missing/"))
            return Answer{HttpAnswer(404, "gone")};
        if (slow && path.startsWith("/slow/")) {
            slow->Wait();
            return Answer{HttpAnswer(200, "slow " + path)};
        }
        return Answer{HttpAnswer(200, "picture " + path)};
    });
}

// The program folder with what the command showed; each run works on the folder as it is.
struct CopyRig {
    test::TempProgramDir dir;
    QStringList shown;
    StopSignal stop;
    const PostFacts *facts = nullptr;

    CopyRig() : ready_(QDir(dir.Path()).mkdir("images")) {}
    // Whether the set-up held; each test checks it first and stops there when it did not.
    bool Ready() const { return ready_; }

    // Runs the command over the lines; the message of a failure that escapes it, or empty.
    QString Run(const QStringList &lines, void (*command)(const DownloadCommandParts &) = RunNewImagesCommand,
                bool fetchRemoved = false)
    {
        LineBuffer list;
        for (const QString &line : lines)
            list.Append(line);
        UrlDownloadOptions options;
        options.replaceRootsCaFile = LoopbackServer::CaFile();
        try {
            command({
                .resultList = list,
                .programDir = dir.Path(),
                .programTitle = Title,
                .setCaption = [this](const QString &caption) { shown << caption; },
                .showMessage = [this](const QString &text) { shown << text; },
                .downloadOptions = options,
                .stop = &stop,
                .showProgress = nullptr,
                .showSilence = nullptr,
                .showSummary = nullptr,
                .lockHeld = false,
                .outcome = nullptr,
                .facts = facts,
                .fetchRemoved = fetchRemoved,
            });
        } catch (const Failure &failure) {
            return failure.Message();
        }
        return {};
    }

    QStringList Files() const { return dir.ImagesFolder(); }
    QString Index() const { return QString::fromUtf8(dir.Read("images/index.txt")); }
    // The key and file name of each line of the index, in sorted order: they come in the order
    // the transfers end.
    QStringList IndexLines() const
    {
        QStringList lines;
        for (const QString &line : Index().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
            lines << line.section(u'\t', 0, -3);
        lines.sort();
        return lines;
    }

    // The latest record of each file name is complete and carries its file's size and time,
    // and every picture is recorded.
    void CheckIndexAgreesWithFiles() const
    {
        QMap<QString, QStringList> latest;
        for (const QString &line : Index().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
            const QStringList fields = line.split(u'\t');
            QCOMPARE(fields.size(), 4);
            latest[fields[1]] = fields;
        }
        for (const QStringList &fields : latest) {
            const QFileInfo file(dir.File("images/" + fields[1]));
            QVERIFY2(file.isFile(), qPrintable(fields[1]));
            QCOMPARE(fields[2].toLongLong(), file.size());
            QCOMPARE(fields[3].toLongLong(), file.lastModified().toMSecsSinceEpoch());
        }
        QStringList pictures = Files().filter(QRegularExpression(QStringLiteral("^img_\\d+\\.jpg$")));
        QCOMPARE(QStringList(latest.keys()), pictures);
    }

private:
    bool ready_;
};

} // namespace

class TestNewImages : public QObject {
    Q_OBJECT
private slots:
    void keys_data();
    void keys();
    void firstRunThenOneNewPost();
    void failureInTheMiddle();
    void emptyBody_data();
    void emptyBody();
    void folderFilledByAnEarlierVersion();
    void downloadThenNewImages();
    void downloadRecordsWhatItReplaces();
    void fileChangedBehindTheIndex_data();
    void fileChangedBehindTheIndex();
    void indexLines_data();
    void indexLines();
    void tornHashLine();
    void compactedWhenMostlySuperseded();
    void unreadableIndex_data();
    void unreadableIndex();
    void recordCannotBeWritten_data();
    void recordCannotBeWritten();
    void secondProgramOnTheFolder_data();
    void secondProgramOnTheFolder();
    void leftoversOfAKilledRun_data();
    void leftoversOfAKilledRun();
    void fullDisk_data();
    void fullDisk();
    void noReplaceRenameUnsupported();
    void hugeNumbers_data();
    void hugeNumbers();
    void numbersUsedUp();
    void movedFolderAdopted_data();
    void movedFolderAdopted();
    void linkInAPicturesPlace_data();
    void linkInAPicturesPlace();
    void removedStaysRemoved();
    void olderReaderHoldsTheSame();
    void sameSizeAndTimeOtherBytes_data();
    void sameSizeAndTimeOtherBytes();
    void downloadedAgainWithOtherBytes_data();
    void downloadedAgainWithOtherBytes();
    void stopWithTransfersInFlight();
    void postDatesKept_data();
    void postDatesKept();
    void reelsWithoutVideoCounted_data();
    void reelsWithoutVideoCounted();
};

void TestNewImages::keys_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("key");
    QTest::newRow("host and query go") << "https://scontent-fra5-1.cdn.example/v/t51/123_7.jpg?_nc_ht=x&oh=abc"
                                       << "/v/t51/123_7.jpg";
    QTest::newRow("port and fragment go") << "http://127.0.0.1:8080/p/a_7.jpg#top"
                                          << "/p/a_7.jpg";
    QTest::newRow("no path") << "https://cdn.example"
                             << "/";
    QTest::newRow("no address at all") << "Memo2"
                                       << "Memo2";
}

void TestNewImages::keys()
{
    QFETCH(QString, address);
    QFETCH(QString, key);
    QCOMPARE(ImageIndex::KeyOf(address), key);
}

void TestNewImages::firstRunThenOneNewPost()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    const QString other = QStringLiteral("http://127.0.0.1:%1").arg(server.Port());
    CopyRig rig;
    QVERIFY(rig.Ready());
    // Newest first, as the service lists them; a key that comes again counts once, and is not
    // held on a first run.
    rig.Run({server.Url("/p/c_7.jpg?sig=1"), server.Url("/p/b_7.jpg?sig=1"), server.Url("/p/c_7.jpg?sig=2"),
             server.Url("/p/a_7.jpg?sig=1")});
    QCOMPARE(rig.shown, (QStringList{Progress(1, 3), Progress(2, 3), Progress(3, 3), Summary(3, 0, 0)}));
    // The oldest picture has the lowest number.
    QCOMPARE(rig.dir.Read("images/img_0.jpg"), QByteArray("picture /p/a_7.jpg"));
    QCOMPARE(rig.dir.Read("images/img_1.jpg"), QByteArray("picture /p/b_7.jpg"));
    QCOMPARE(rig.dir.Read("images/img_2.jpg"), QByteArray("picture /p/c_7.jpg"));
    QVERIFY(rig.Index().endsWith(QStringLiteral("\r\n")));
    QCOMPARE(rig.IndexLines(),
             (QStringList{"/p/a_7.jpg\timg_0.jpg", "/p/b_7.jpg\timg_1.jpg", "/p/c_7.jpg\timg_2.jpg"}));
    rig.CheckIndexAgreesWithFiles();

    // One new post; the others come again from another host with other signatures, one twice.
    rig.shown.clear();
    const QStringList before = rig.Files();
    rig.Run({server.Url("/p/d_7.jpg?sig=3"), other + "/p/c_7.jpg?sig=9", other + "/p/b_7.jpg?sig=9",
             other + "/p/c_7.jpg?sig=8", other + "/p/a_7.jpg?sig=9"});
    QCOMPARE(rig.shown, (QStringList{Progress(1, 1), Summary(1, 3, 0)}));
    QCOMPARE(rig.dir.Read("images/img_3.jpg"), QByteArray("picture /p/d_7.jpg"));
    QCOMPARE(rig.dir.Read("images/img_0.jpg"), QByteArray("picture /p/a_7.jpg"));
    QCOMPARE(rig.dir.Read("images/img_2.jpg"), QByteArray("picture /p/c_7.jpg"));
    QStringList after = QStringList(before) << "img_3.jpg";
    after.sort();
    QCOMPARE(rig.Files(), after);
    rig.CheckIndexAgreesWithFiles();
}

void TestNewImages::failureInTheMiddle()
{
    LoopbackServer server(LoopbackServer::Scheme::Https);
    ServePictures(server);
    CopyRig rig;
    QVERIFY(rig.Ready());
    const QString missing = server.Url("/missing/b_7.jpg");
    rig.Run({server.Url("/p/c_7.jpg"), missing, server.Url("/p/a_7.jpg")});
    QCOMPARE(rig.shown,
             (QStringList{Progress(1, 3), "Error while downloading " + missing, Progress(3, 3), Summary(2, 0, 1)}));
    // The failed picture leaves its number unused.
    QCOMPARE(rig.dir.Read("images/img_0.jpg"), QByteArray("picture /p/a_7.jpg"));
    QVERIFY(!rig.dir.Exists("images/img_1.jpg"));
    QCOMPARE(rig.dir.Read("images/img_2.jpg"), QByteArray("picture /p/c_7.jpg"));
    rig.CheckIndexAgreesWithFiles();
    QCOMPARE(rig.Files(), (QStringList{"img_0.jpg", "img_2.jpg"}));
}

void TestNewImages::emptyBody_data()
{
    QTest::addColumn<bool>("download");
    QTest::newRow("Neue Bilder ergänzen") << false;
    QTest::newRow("Download") << true;
}

// A 200 answer without a byte fails its line as any failed transfer does: nothing is stored or
// recorded, an older file keeps its place, and the next run asks for the picture again.
void TestNewImages::emptyBody()
{
    QFETCH(bool, download);
    LoopbackServer server(LoopbackServer::Scheme::Http);
    std::atomic<bool> served{false};
    server.SetHandler([&served](const loopback::Request &request) {
        const bool empty = request.target.startsWith("/empty/") && !served.load();
        return Answer{HttpAnswer(200, empty ? QByteArray() : "picture " + request.target)};
    });
    CopyRig rig;
    QVERIFY(rig.Ready());
    rig.dir.Write("images/img_1.jpg", "an older picture");
    const QString empty = server.Url("/empty/b_7.jpg");
    const QStringList list{server.Url("/p/a_7.jpg"), empty};
    rig.Run(download ? list : QStringList{list[1], list[0]}, download ? RunDownloadCommand : RunNewImagesCommand);
    QVERIFY2(rig.shown.contains("Error while downloading " + empty), qPrintable(rig.shown.join(u'\n')));
    if (download) {
        QCOMPARE(rig.dir.Read("images/img_1.jpg"), QByteArray("an older picture"));
        QCOMPARE(rig.IndexLines(), QStringList{"/p/a_7.jpg\timg_0.jpg"});
    } else {
        QCOMPARE(rig.shown.back(), Summary(1, 0, 1));
        QCOMPARE(rig.Files(), (QStringList{"img_1.jpg", "img_2.jpg"}));
        QCOMPARE(rig.IndexLines(), QStringList{"/p/a_7.jpg\timg_2.jpg"});
    }
    served = true;
    rig.shown.clear();
    rig.Run(list);
    QCOMPARE(rig.shown.back(), Summary(1, 1, 0));
    QVERIFY(rig.Index().contains("/empty/b_7.jpg\t"));
}

void TestNewImages::folderFilledByAnEarlierVersion()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    QVERIFY(rig.Ready());
    rig.dir.Write("images/img_7.jpg", "stored by an earlier Download");
    rig.dir.Write("images/img_2.jpg", "also by it");
    rig.Run({server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")});
    // Counted for the numbering, but not as held: nothing recorded their addresses.
    QCOMPARE(rig.shown.back(), Summary(2, 0, 0));
    QCOMPARE(rig.dir.Read("images/img_7.jpg"), QByteArray("stored by an earlier Download"));
    QCOMPARE(rig.dir.Read("images/img_8.jpg"), QByteArray("picture /p/a_7.jpg"));
    QCOMPARE(rig.dir.Read("images/img_9.jpg"), QByteArray("picture /p/b_7.jpg"));
}

void TestNewImages::downloadThenNewImages()
{
    LoopbackServer server(LoopbackServer::Scheme::Https);
    ServePictures(server);
    CopyRig rig;
    QVERIFY(rig.Ready());
    // Two equal lines are stored twice by "Download", into two files; both are recorded.
    const QStringList list{server.Url("/p/c_7.jpg?sig=1"), server.Url("/p/b_7.jpg"), server.Url("/p/c_7.jpg?sig=1"),
                           server.Url("/p/a_7.jpg")};
    rig.Run(list, RunDownloadCommand);
    QCOMPARE(rig.shown, (QStringList{Title + " Download: 0 / 3", Title + " Download: 1 / 3", Title + " Download: 2 / 3",
                                     Title + " Download: 3 / 3"}));
    QCOMPARE(rig.IndexLines(), (QStringList{"/p/a_7.jpg\timg_3.jpg", "/p/b_7.jpg\timg_1.jpg", "/p/c_7.jpg\timg_0.jpg",
                                            "/p/c_7.jpg\timg_2.jpg"}));
    rig.CheckIndexAgreesWithFiles();
    const auto requests = server.Requests().size();

    rig.shown.clear();
    rig.Run(list);
    QCOMPARE(rig.shown, QStringList{Summary(0, 3, 0)});
    QCOMPARE(server.Requests().size(), requests);
    QCOMPARE(rig.Files(), (QStringList{"img_0.jpg", "img_1.jpg", "img_2.jpg", "img_3.jpg"}));
}

void TestNewImages::downloadRecordsWhatItReplaces()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    QVERIFY(rig.Ready());
    rig.Run({server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")});
    QCOMPARE(rig.IndexLines(), (QStringList{"/p/a_7.jpg\timg_0.jpg", "/p/b_7.jpg\timg_1.jpg"}));
    // "Download" overwrites img_0.jpg with another picture of the same size: its later record
    // replaces the earlier one.
    rig.Run({server.Url("/p/z_7.jpg")}, RunDownloadCommand);
    QCOMPARE(rig.dir.Read("images/img_0.jpg"), QByteArray("picture /p/z_7.jpg"));
    QVERIFY(rig.Index().endsWith(
        "/p/z_7.jpg\timg_0.jpg\t18\t" +
        QString::number(QFileInfo(rig.dir.File("images/img_0.jpg")).lastModified().toMSecsSinceEpoch()) + "\r\n"));
    rig.CheckIndexAgreesWithFiles();
    // So a.jpg counts as missing again and comes back under a new number; z.jpg is held.
    rig.shown.clear();
    rig.Run({server.Url("/p/z_7.jpg"), server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")});
    QCOMPARE(rig.shown.back(), Summary(1, 2, 0));
    QCOMPARE(rig.dir.Read("images/img_2.jpg"), QByteArray("picture /p/a_7.jpg"));
    rig.CheckIndexAgreesWithFiles();
}

void TestNewImages::fileChangedBehindTheIndex_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("replaced by another of the same size") << "replaced";
    QTest::newRow("cut") << "cut";
    QTest::newRow("emptied") << "emptied";
    QTest::newRow("a folder in its place") << "folder";
}

// A record whose file no longer matches never stands for the picture: it is stored again, under
// a new number, and the changed file stays as it is.
void TestNewImages::fileChangedBehindTheIndex()
{
    QFETCH(QString, change);
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    QVERIFY(rig.Ready());
    const QStringList list{server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")};
    rig.Run(list);
    const QString path = rig.dir.File("images/img_0.jpg");
    QFile file(path);
    if (change == "replaced") {
        rig.dir.Write("images/img_0.jpg", "another  /p/q_7.jpg");
        rig.dir.Write("images/img_0.jpg", QByteArray("picture /p/q_7.jpg"));
    } else if (change == "cut") {
        QVERIFY(file.resize(7));
    } else if (change == "emptied") {
        QVERIFY(file.resize(0));
    } else {
        QVERIFY(file.remove());
        QVERIFY(QDir().mkdir(path));
    }
    const QByteArray changed = change == "folder" ? QByteArray() : rig.dir.Read("images/img_0.jpg");
    rig.shown.clear();
    rig.Run(list);
    QCOMPARE(rig.shown.back(), Summary(1, 1, 0));
    QCOMPARE(rig.dir.Read("images/img_2.jpg"), QByteArray("picture /p/a_7.jpg"));
    QCOMPARE(rig.dir.Read("images/img_0.jpg"), changed);
    QCOMPARE(rig.IndexLines(),
             (QStringList{"/p/a_7.jpg\timg_0.jpg", "/p/a_7.jpg\timg_2.jpg", "/p/b_7.jpg\timg_1.jpg"}));
}

void TestNewImages::indexLines_data()
{
    QTest::addColumn<QString>("index");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("after");
    // Records of other files, so that no row is rewritten as mostly superseded.
    const QString others = "/p/x_7.jpg\tother_1.jpg\r\n/p/y_7.jpg\tother_2.jpg\r\n/p/z_7.jpg\tother_3.jpg\r\n";
    const QString a = others + "/p/a_7.jpg\timg_0.jpg\t18\t%1\r\n";
    const QString b2 = "/p/b_7.jpg\timg_2.jpg\t18\t%2\r\n";
    // A torn last line is cut off before the next record: with a break of its own it would become
    // a line, one of the older form where it was torn after the file's name.
    QTest::newRow("a torn last line is ignored, and cut off before the next record")
        << a + "/p/b_7.jpg\timg_1.jpg\t18\t12"
        << "b" << a + b2;
    QTest::newRow("a torn line that is all there but its break") << a + "/p/b_7.jpg\timg_1.jpg\t18\t%1"
                                                                 << "b" << a + b2;
    QTest::newRow("a line torn after the file's name") << a + "/p/b_7.jpg\timg_1.jpg"
                                                       << "b" << a + b2;
    QTest::newRow("a line torn inside its break") << a + "/p/b_7.jpg\timg_1.jpg\t18\t%1\r"
                                                  << "b" << a + b2;
    QTest::newRow("a line of the older form counts while the file exists")
        << "/p/a_7.jpg\timg_0.jpg\r\n/p/b_7.jpg\timg_1.jpg\r\n"
        << ""
        << "/p/a_7.jpg\timg_0.jpg\r\n/p/b_7.jpg\timg_1.jpg\r\n";
    QTest::newRow("a key with TABs") << a + "/p/b\t7.jpg\timg_1.jpg\t18\t%1\r\n"
                                     << "b" << a + "/p/b\t7.jpg\timg_1.jpg\t18\t%1\r\n" + b2;
    QTest::newRow("a later line for the same file replaces the earlier one")
        << a + "/p/b_7.jpg\timg_0.jpg\t18\t%1\r\n"
        << "a" << a + "/p/b_7.jpg\timg_0.jpg\t18\t%1\r\n/p/a_7.jpg\timg_2.jpg\t18\t%2\r\n";
    QTest::newRow("garbage lines and a name with a folder are passed over")
        << a + "no tab at all\r\n\r\n/p/b_7.jpg\t../images/img_1.jpg\t18\t%1\r\n"
        << "b" << a + "no tab at all\r\n\r\n/p/b_7.jpg\t../images/img_1.jpg\t18\t%1\r\n" + b2;
    const QString withNul = a + "/p/b_7.jpg\timg_1.jpg" + QChar(u'\0') + "x\t18\t%1\r\n";
    QTest::newRow("a name with a NUL counts for nothing") << withNul << "b" << withNul + b2;
    QTest::newRow("half of the lines superseded: rewritten once, before the new record")
        << "/p/b_7.jpg\timg_0.jpg\t18\t%1\r\n" + a.mid(others.size()) << "b"
        << "/p/a_7.jpg\timg_0.jpg\t18\t%1\r\n" + b2;
}

// What the lines of the index say, read by a run whose folder holds img_0.jpg (a) and img_1.jpg
// (b); %1 is their time, %2 that of the picture the run stores as img_2.jpg.
void TestNewImages::indexLines()
{
    QFETCH(QString, index);
    QFETCH(QString, stored);
    QFETCH(QString, after);
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    QVERIFY(rig.Ready());
    rig.dir.Write("images/img_0.jpg", "picture /p/a_7.jpg");
    rig.dir.Write("images/img_1.jpg", "picture /p/b_7.jpg");
    QFile b(rig.dir.File("images/img_1.jpg"));
    QVERIFY(b.open(QIODevice::ReadWrite));
    const QDateTime time = QFileInfo(rig.dir.File("images/img_0.jpg")).lastModified();
    QVERIFY(b.setFileTime(time, QFileDevice::FileModificationTime));
    b.close();
    const QString ms = QString::number(time.toMSecsSinceEpoch());
    rig.dir.Write("images/index.txt", QString(index).replace("%1", ms).toUtf8());
    rig.Run({server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")});
    QCOMPARE(rig.shown.back(), Summary(stored.isEmpty() ? 0 : 1, stored.isEmpty() ? 2 : 1, 0));
    if (!stored.isEmpty())
        QCOMPARE(rig.dir.Read("images/img_2.jpg"), "picture /p/" + stored.toUtf8() + "_7.jpg");
    const QString storedMs =
        QString::number(QFileInfo(rig.dir.File("images/img_2.jpg")).lastModified().toMSecsSinceEpoch());
    QCOMPARE(rig.Index(), QString(after).replace("%1", ms).replace("%2", storedMs));
}

// A hash line torn by a crash is cut off before the next one, so that it never becomes a line.
void TestNewImages::tornHashLine()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    QVERIFY(rig.Ready());
    rig.Run({server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")});
    const QByteArray whole = rig.dir.Read("images/hashes.txt");
    QCOMPARE(whole.count("\r\n"), 2);
    // The first line again, cut inside its inode number.
    const QByteArray torn = whole.left(whole.indexOf("\r\n") - 1);
    rig.dir.Write("images/hashes.txt", whole + torn);
    rig.Run({server.Url("/p/c_7.jpg")});
    QCOMPARE(rig.shown.back(), Summary(1, 0, 0));
    const QByteArray after = rig.dir.Read("images/hashes.txt");
    QVERIFY2(after.startsWith(whole) && after.mid(whole.size()).startsWith("img_2.jpg\t") && after.count("\r\n") == 3 &&
                 after.endsWith("\r\n"),
             after.constData());
}

void TestNewImages::compactedWhenMostlySuperseded()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    QVERIFY(rig.Ready());
    rig.Run({server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")});
    // Each "Download" of the same two lines supersedes both records; the next command rewrites
    // the index, so it never holds more than twice its live records.
    for (int i = 0; i < 3; ++i) {
        rig.Run({server.Url("/p/a_7.jpg"), server.Url("/p/b_7.jpg")}, RunDownloadCommand);
        QCOMPARE(rig.Index().count("\r\n"), 4);
        QCOMPARE(rig.dir.Read("images/hashes.txt").count("\r\n"), 4);
    }
    rig.Run({server.Url("/p/a_7.jpg"), server.Url("/p/b_7.jpg")});
    QCOMPARE(rig.Index().count("\r\n"), 2);
    QCOMPARE(rig.dir.Read("images/hashes.txt").count("\r\n"), 2);
    QCOMPARE(rig.IndexLines(), (QStringList{"/p/a_7.jpg\timg_0.jpg", "/p/b_7.jpg\timg_1.jpg"}));
    QCOMPARE(rig.shown.back(), Summary(0, 2, 0));
    rig.CheckIndexAgreesWithFiles();
}

void TestNewImages::unreadableIndex_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("download");
    for (const bool download : {false, true}) {
        const char *command = download ? "Download: " : "Neue Bilder: ";
        for (const char *kind : {"held by another lock", "fifo", "folder", "over 64 MiB", "symlink"})
            QTest::newRow(qPrintable(QString(command) + kind)) << QString(kind) << download;
    }
}

// An index that exists but cannot be read is never taken for an empty one: "Neue Bilder
// ergänzen" ends before any transfer, "Download" stores and records nothing, and says so once.
void TestNewImages::unreadableIndex()
{
    QFETCH(QString, kind);
    QFETCH(bool, download);
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    QVERIFY(rig.Ready());
    const QString index = rig.dir.File("images/index.txt");
    std::optional<test::HeldFile> held;
    if (kind == "held by another lock") {
        rig.dir.Write("images/index.txt", "/p/a_7.jpg\timg_0.jpg\r\n");
        held.emplace(index, LOCK_EX);
    } else if (kind == "fifo") {
        test::MakeSpecialFile(index, "fifo");
    } else if (kind == "folder") {
        QVERIFY(QDir().mkdir(index));
    } else if (kind == "symlink") {
        rig.dir.Write("elsewhere.txt", "/p/a_7.jpg\timg_0.jpg\r\n");
        QVERIFY(QFile::link(rig.dir.File("elsewhere.txt"), index));
    } else {
        QFile file(index);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(ImageIndex::MaxBytes + 1));
    }
    const QFileInfo before(index);
    const QStringList list{server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")};
    const QString failure = rig.Run(list, download ? RunDownloadCommand : RunNewImagesCommand);
    const QString opening = "Datei " + index + " kann nicht geöffnet werden. ";
    if (download) {
        QVERIFY(failure.isEmpty());
        QCOMPARE(rig.shown.size(), 3);
        QVERIFY2(rig.shown[2].startsWith("Nicht jedes gespeicherte Bild ist in index.txt verzeichnet: " + opening),
                 qPrintable(rig.shown[2]));
        QCOMPARE(rig.Files(), (QStringList{"img_0.jpg", "img_1.jpg"}));
    } else {
        QVERIFY2(failure.startsWith(opening), qPrintable(failure));
        QVERIFY(rig.shown.isEmpty());
        QVERIFY(server.Requests().empty());
        QVERIFY(rig.Files().isEmpty());
    }
    const QFileInfo after(index);
    QCOMPARE(after.isSymLink(), before.isSymLink());
    QCOMPARE(after.isDir(), before.isDir());
    QCOMPARE(after.size(), before.size());
    QCOMPARE(after.lastModified(), before.lastModified());
}

void TestNewImages::recordCannotBeWritten_data()
{
    QTest::addColumn<bool>("download");
    QTest::newRow("Neue Bilder ergänzen") << false;
    QTest::newRow("Download") << true;
}

// Another program reads the index under its lock while the command would append: "Neue Bilder
// ergänzen" takes back the picture it could not record and stops; "Download" keeps its files.
void TestNewImages::recordCannotBeWritten()
{
    QFETCH(bool, download);
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    QVERIFY(rig.Ready());
    rig.dir.Write("images/index.txt", "");
    const test::HeldFile reader(rig.dir.File("images/index.txt"), LOCK_SH);
    rig.Run({server.Url("/p/c_7.jpg"), server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")},
            download ? RunDownloadCommand : RunNewImagesCommand);
    const QString reason = "Datei \"" + rig.dir.File("images/index.txt") + "\" kann nicht erstellt werden. " +
                           SystemErrorText(EWOULDBLOCK);
    if (download) {
        QCOMPARE(rig.shown.size(), 4);
        QCOMPARE(rig.shown.back(), "Nicht jedes gespeicherte Bild ist in index.txt verzeichnet: " + reason);
        QCOMPARE(rig.Files(), (QStringList{"img_0.jpg", "img_1.jpg", "img_2.jpg"}));
    } else {
        // The pictures of the batch were placed, and counted, before its lines failed: they go.
        QCOMPARE(rig.shown.filter(reason).size(), 1);
        QVERIFY2(rig.shown.back().startsWith(Title + " Neue Bilder abgebrochen nach "), qPrintable(rig.shown.back()));
        QCOMPARE(rig.Files(), QStringList());
    }
    QCOMPARE(rig.Index(), QString());
}

void TestNewImages::secondProgramOnTheFolder_data()
{
    recordCannotBeWritten_data();
}

// Another Kalvuna holds the folder: the command says so before it touches anything.
void TestNewImages::secondProgramOnTheFolder()
{
    QFETCH(bool, download);
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    QVERIFY(rig.Ready());
    rig.dir.Write("images/.kalvuna.lock", "");
    rig.dir.Write("images/.img_0.jpg.abc123.tmp", "the other one's transfer");
    rig.dir.Write("images/index.txt", "/p/a_7.jpg\timg_9.jpg\r\n");
    const test::HeldFile other(rig.dir.File("images/.kalvuna.lock"), LOCK_EX);
    rig.Run({server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")}, download ? RunDownloadCommand : RunNewImagesCommand);
    QCOMPARE(
        rig.shown,
        QStringList{
            "Der Bilder-Ordner wird gerade von einem anderen Kalvuna benutzt. Bitte später noch einmal versuchen."});
    QVERIFY(server.Requests().empty());
    QCOMPARE(rig.Files(), QStringList{".img_0.jpg.abc123.tmp"});
    QCOMPARE(rig.Index(), QStringLiteral("/p/a_7.jpg\timg_9.jpg\r\n"));
}

void TestNewImages::leftoversOfAKilledRun_data()
{
    QTest::addColumn<bool>("download");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("removed");
    QTest::addColumn<bool>("poolHeld");
    const QList<std::tuple<const char *, const char *, bool>> rows{
        // What a killed run leaves: the new files of pictures, sidecars, the index, the hashes and
        // the staging files, with random parts of 13, 12 and 11 characters.
        {".img_3.jpg.3w5e11264sgsf.tmp", "file", true},
        {".img_3.mp4.0000000000zz9.tmp", "file", true},
        {".img_3.jpg.xmp.3w5e11264sgs.tmp", "file", true},
        {".img_0.mp4.xmp.3w5e11264sg.tmp", "file", true},
        {".index.txt.3w5e11264sgsf.tmp", "file", true},
        {".hashes.txt.3w5e11264sgsf.tmp", "file", true},
        {".new-4242-7.jpg", "file", true},
        {".new-4242-0.mp4", "file", true},
        {"..new-4242-7.jpg.3w5e11264sgsf.tmp", "file", true},
        // The user's own, however alike.
        {".my.notes.tmp", "file", false},
        {".backup.2024.tmp", "file", false},
        {".holiday.jpg.old.tmp", "file", false},
        {".index.txt.bak.tmp", "file", false},
        {".new-2024-08.jpg", "file", false},
        {".new-04242-7.jpg", "file", false},
        {".new-4242.jpg", "file", false},
        {".new-4242-7.png", "file", false},
        {".img_5.jpg.tmp", "file", false},
        {".img_3.jpg.k2j3h4.tmp", "file", false},
        {".img_3.jpg.3w5e11264sgsfx.tmp", "file", false},
        {".img_3.jpg.3w5e11264sGsf.tmp", "file", false},
        {".img_03.jpg.3w5e11264sgsf.tmp", "file", false},
        {".notes.txt.3w5e11264sgsf.tmp", "file", false},
        {".hidden.txt", "file", false},
        {"notes.tmp", "file", false},
        {".img_4.jpg.3w5e11264sgsf.tmp", "folder", false},
        {".img_5.jpg.3w5e11264sgsf.tmp", "symlink", false},
    };
    for (const bool download : {false, true}) {
        for (const auto &[name, kind, removed] : rows)
            QTest::newRow(qPrintable(QString(download ? "Download: " : "Neue Bilder: ") + name + u' ' + kind))
                << download << QString(name) << QString(kind) << removed << false;
        // The folder is walked, for its leftovers and its highest number, off the window's thread:
        // with the pool held, the event loop turns while the leftover is still there.
        QTest::newRow(download ? "Download: the window's thread free while the folder is walked"
                               : "Neue Bilder: the window's thread free while the folder is walked")
            << download << QStringLiteral(".img_3.jpg.3w5e11264sgsf.tmp") << QStringLiteral("file") << true << true;
    }
}

// What a killed run left goes at the next start; nothing else does, whatever its name looks like.
void TestNewImages::leftoversOfAKilledRun()
{
    QFETCH(bool, download);
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(bool, removed);
    QFETCH(bool, poolHeld);
    CopyRig rig;
    QVERIFY(rig.Ready());
    rig.dir.Write("images/img_1.jpg", "x");
    const QString path = rig.dir.File("images/" + name);
    if (kind == "file")
        rig.dir.Write("images/" + name, "x");
    else if (kind == "folder")
        QVERIFY(QDir().mkdir(path));
    else
        QVERIFY(QFile::link(rig.dir.File("images/img_1.jpg"), path));
    std::optional<test::PoolGate> gate;
    std::optional<bool> thereWhileHeld;
    QObject here;
    if (poolHeld) {
        gate.emplace();
        QMetaObject::invokeMethod(
            &here,
            [&] {
                thereWhileHeld = QFileInfo::exists(path);
                gate->Release();
            },
            Qt::QueuedConnection);
    }
    rig.Run({}, download ? RunDownloadCommand : RunNewImagesCommand);
    if (poolHeld)
        QCOMPARE(thereWhileHeld, std::optional<bool>(true));
    QCOMPARE(QFileInfo(path).exists() || QFileInfo(path).isSymLink(), !removed);
    QVERIFY(rig.dir.Exists("images/img_1.jpg"));
}

void TestNewImages::fullDisk_data()
{
    recordCannotBeWritten_data();
}

// A small file system fills up after a few pictures: one message, what is stored is whole and
// recorded, and nothing half-written is left.
void TestNewImages::fullDisk()
{
    QFETCH(bool, download);
    if (geteuid() != 0)
        QSKIP("mounting a file system needs root");
    LoopbackServer server(LoopbackServer::Scheme::Http);
    const QByteArray body(40 * 1024, 'p');
    server.SetHandler(
        [&body](const loopback::Request &request) { return Answer{HttpAnswer(200, body + request.target)}; });
    CopyRig rig;
    QVERIFY(rig.Ready());
    const QString images = rig.dir.File("images");
    if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=200k", "tmpfs", images}) != 0)
        QSKIP("cannot mount here");
    const auto unmount = qScopeGuard([&images] { QProcess::execute("umount", {images}); });
    QStringList list;
    for (int i = 0; i < 12; ++i)
        list << server.Url(QStringLiteral("/p/%1_7.jpg").arg(i));
    rig.Run(list, download ? RunDownloadCommand : RunNewImagesCommand);
    const QStringList pictures = rig.Files();
    QVERIFY2(!pictures.isEmpty() && pictures.size() < 12, qPrintable(pictures.join(u' ')));
    QCOMPARE(rig.shown.back(), QStringLiteral("Auf dem Datenträger ist kein Platz mehr (%1). Gespeichert: %2 von 12.")
                                   .arg(images)
                                   .arg(pictures.size()));
    QVERIFY(rig.shown.filter("Error while downloading").isEmpty());
    QCOMPARE(rig.shown.filter("Auf dem Datenträger").size(), 1);
    for (const QString &name : pictures) {
        QVERIFY2(QRegularExpression(QStringLiteral("^img_\\d+\\.jpg$")).match(name).hasMatch(), qPrintable(name));
        QVERIFY(rig.dir.Read("images/" + name).startsWith(body));
    }
    rig.CheckIndexAgreesWithFiles();
}

namespace {

// A file system without the no-replace rename, as FAT; the first call finds its target taken
// meanwhile by something else.
bool firstRenameOnFat = true;

int RenameAsOnFat(const char *, const char *to)
{
    if (firstRenameOnFat) {
        firstRenameOnFat = false;
        QFile taken(QFile::decodeName(to));
        if (taken.open(QIODevice::WriteOnly))
            taken.write("put there meanwhile");
    }
    errno = EINVAL;
    return -1;
}

} // namespace

void TestNewImages::noReplaceRenameUnsupported()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    QVERIFY(rig.Ready());
    firstRenameOnFat = true;
    const test::StandIn fat(RenameNoReplace, RenameAsOnFat);
    rig.Run({server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")});
    QCOMPARE(rig.shown.back(), Summary(2, 0, 0));
    // The picture meant for a taken number moved to the next spare one; nothing was replaced.
    const QStringList files = rig.Files();
    QCOMPARE(files.size(), 3);
    QByteArrayList contents;
    for (const QString &name : files)
        contents << rig.dir.Read("images/" + name);
    std::sort(contents.begin(), contents.end());
    QCOMPARE(contents, (QByteArrayList{"picture /p/a_7.jpg", "picture /p/b_7.jpg", "put there meanwhile"}));
    rig.shown.clear();
    rig.Run({server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")});
    QCOMPARE(rig.shown.back(), Summary(0, 2, 0));
}

void TestNewImages::hugeNumbers_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("next");
    QTest::newRow("the largest 64-bit number") << "img_9223372036854775807.jpg"
                                               << ""
                                               << "img_0.jpg";
    QTest::newRow("beyond 64 bits") << "img_99999999999999999999999.jpg"
                                    << ""
                                    << "img_0.jpg";
    QTest::newRow("10^15 is foreign") << "img_1000000000000000.jpg"
                                      << ""
                                      << "img_0.jpg";
    QTest::newRow("10^15 - 1 still counts") << "img_999999999999998.jpg"
                                            << ""
                                            << "img_999999999999999.jpg";
    QTest::newRow("leading zeros") << "img_0000000000000000000041.jpg"
                                   << ""
                                   << "img_42.jpg";
    QTest::newRow("a record of a foreign number") << ""
                                                  << "/p/x_7.jpg\timg_9223372036854775807.jpg\r\n"
                                                  << "img_0.jpg";
}

void TestNewImages::hugeNumbers()
{
    QFETCH(QString, file);
    QFETCH(QString, record);
    QFETCH(QString, next);
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    QVERIFY(rig.Ready());
    if (!file.isEmpty())
        rig.dir.Write("images/" + file, "someone else's");
    if (!record.isEmpty())
        rig.dir.Write("images/index.txt", record.toUtf8());
    rig.Run({server.Url("/p/a_7.jpg")});
    QCOMPARE(rig.shown.back(), Summary(1, 0, 0));
    QCOMPARE(rig.dir.Read("images/" + next), QByteArray("picture /p/a_7.jpg"));
}

// The numbers up to 10^15 are used up: the command stops before any transfer and writes no
// number that it would later count as foreign.
void TestNewImages::numbersUsedUp()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    QVERIFY(rig.Ready());
    rig.dir.Write("images/img_999999999999999.jpg", "the last one");
    rig.Run({server.Url("/p/a_7.jpg")});
    QCOMPARE(rig.shown, QStringList{NoFreeNumberMessage});
    QCOMPARE(NoFreeNumberMessage, QStringLiteral("Keine freie Bildnummer mehr."));
    QVERIFY(server.Requests().empty());
    QCOMPARE(rig.Files(), QStringList{"img_999999999999999.jpg"});
}

void TestNewImages::movedFolderAdopted_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("one file touched") << "touch";
    QTest::newRow("copied without its times") << "cp -r";
    QTest::newRow("copied with its times, to other inodes") << "cp -a";
}

// A file whose time or inode moved but whose bytes are the recorded ones is read once and held,
// with no picture requested: its recorded time goes back on it, and new lines vouch for it.
void TestNewImages::movedFolderAdopted()
{
    QFETCH(QString, how);
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig original;
    QVERIFY(original.Ready());
    const QStringList list{server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")};
    original.Run(list);
    const auto time = [](const test::TempProgramDir &dir, const QString &name) {
        return QFileInfo(dir.File("images/" + name)).lastModified();
    };
    const QDateTime recorded0 = time(original.dir, "img_0.jpg");
    const QDateTime recorded1 = time(original.dir, "img_1.jpg");
    CopyRig copy;
    QVERIFY(copy.Ready());
    CopyRig *rig = &original;
    if (how == "touch") {
        QFile file(original.dir.File("images/img_0.jpg"));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(recorded0.addSecs(-3600), QFileDevice::FileModificationTime));
    } else {
        QVERIFY(QDir(copy.dir.File("images")).removeRecursively());
        QTest::qWait(20);
        QCOMPARE(QProcess::execute(
                     "cp", {how == "cp -r" ? "-r" : "-a", original.dir.File("images"), copy.dir.File("images")}),
                 0);
        rig = &copy;
        if (how == "cp -r")
            QVERIFY(time(copy.dir, "img_0.jpg") != recorded0);
    }
    const size_t asked = server.Requests().size();
    const qsizetype hashLines = rig->dir.Read("images/hashes.txt").count("\r\n");
    rig->shown.clear();
    rig->Run(list);
    QCOMPARE(rig->shown.back(), Summary(0, 2, 0));
    QCOMPARE(server.Requests().size(), asked);
    QCOMPARE(time(rig->dir, "img_0.jpg"), recorded0);
    QCOMPARE(time(rig->dir, "img_1.jpg"), recorded1);
    const qsizetype adopted = how == "touch" ? 1 : 2;
    QCOMPARE(rig->dir.Read("images/hashes.txt").count("\r\n"), hashLines + adopted);
    // Read once: the next run holds them as they are, with no read and no new line. (Where every
    // file now has two lines, that run rewrites hashes.txt with the adopted ones alone.)
    const QByteArrayList adoptedLines = rig->dir.Read("images/hashes.txt").split('\n');
    rig->Run(list);
    QCOMPARE(rig->shown.back(), Summary(0, 2, 0));
    const QByteArrayList linesNow = rig->dir.Read("images/hashes.txt").split('\n');
    for (const QByteArray &line : linesNow)
        QVERIFY2(adoptedLines.contains(line), line.constData());
    for (const QByteArray &line : adoptedLines.mid(adoptedLines.size() - 1 - adopted))
        QVERIFY2(linesNow.contains(line), line.constData());
    rig->CheckIndexAgreesWithFiles();
}

void TestNewImages::linkInAPicturesPlace_data()
{
    QTest::addColumn<bool>("recordedTime");
    QTest::newRow("a link to a copy elsewhere") << false;
    QTest::newRow("a link to a copy elsewhere with the recorded time") << true;
}

// A picture replaced by a symbolic link to a file of the same bytes outside the folder: the link
// is not the picture, which is fetched again, and the file it points to keeps its time.
void TestNewImages::linkInAPicturesPlace()
{
    QFETCH(bool, recordedTime);
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    QVERIFY(rig.Ready());
    const QStringList list{server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")};
    rig.Run(list);
    const QString picture = rig.dir.File("images/img_0.jpg");
    const QDateTime recorded = QFileInfo(picture).lastModified();
    const QString elsewhere = rig.dir.File("elsewhere.jpg");
    rig.dir.Write("elsewhere.jpg", rig.dir.Read("images/img_0.jpg"));
    const QDateTime theirs = recordedTime ? recorded : recorded.addDays(-30);
    {
        QFile file(elsewhere);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(theirs, QFileDevice::FileModificationTime));
    }
    QVERIFY(QFile::remove(picture));
    QVERIFY(QFile::link(elsewhere, picture));
    rig.shown.clear();
    rig.Run(list);
    QCOMPARE(rig.shown.back(), Summary(1, 1, 0));
    QCOMPARE(rig.dir.Read("images/img_2.jpg"), QByteArray("picture /p/a_7.jpg"));
    QCOMPARE(QFileInfo(elsewhere).lastModified(), theirs);
    QVERIFY(QFileInfo(picture).isSymLink());
    rig.shown.clear();
    rig.Run(list);
    QCOMPARE(rig.shown.back(), Summary(0, 2, 0));
}

QString RemovedSentence(int removed)
{
    return removed == 1
               ? QStringLiteral(" 1 der vorhandenen Bilder wurde aus dem Ordner entfernt und wird nicht wieder geholt.")
               : QStringLiteral(
                     " %1 der vorhandenen Bilder wurden aus dem Ordner entfernt und werden nicht wieder geholt.")
                     .arg(removed);
}

// A picture the user removed is not fetched again, and stays removed whatever later takes its
// file name, until the removed ones are fetched on purpose.
void TestNewImages::removedStaysRemoved()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    QVERIFY(rig.Ready());
    const QStringList list{server.Url("/p/c_7.jpg"), server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")};
    rig.Run(list);
    QVERIFY(QFile::remove(rig.dir.File("images/img_1.jpg")));
    const size_t asked = server.Requests().size();
    rig.shown.clear();
    rig.Run(list);
    QCOMPARE(rig.shown, QStringList{Summary(0, 3, 0) + RemovedSentence(1)});
    QCOMPARE(server.Requests().size(), asked);
    QVERIFY(rig.Index().endsWith("/p/b_7.jpg\t-\r\n"));

    // "Download" reuses the names for other pictures: the removed one stays removed, and a, whose
    // file now holds another picture, is fetched again.
    QVERIFY(QFile::remove(rig.dir.File("images/img_2.jpg")));
    rig.Run({server.Url("/p/x_7.jpg"), server.Url("/p/y_7.jpg")}, RunDownloadCommand);
    rig.shown.clear();
    rig.Run(list);
    QCOMPARE(rig.shown.back(), Summary(1, 2, 0) + RemovedSentence(2));
    QCOMPARE(rig.dir.Read("images/img_3.jpg"), QByteArray("picture /p/a_7.jpg"));

    // "Entfernte Bilder wieder holen": both again, under new numbers.
    rig.shown.clear();
    rig.Run(list, RunNewImagesCommand, true);
    QCOMPARE(rig.shown.back(), Summary(2, 1, 0));
    QCOMPARE(rig.dir.Read("images/img_4.jpg"), QByteArray("picture /p/b_7.jpg"));
    QCOMPARE(rig.dir.Read("images/img_5.jpg"), QByteArray("picture /p/c_7.jpg"));
    rig.shown.clear();
    rig.Run(list);
    QCOMPARE(rig.shown, QStringList{Summary(0, 3, 0)});

    // A record of the older form, without its hash, whose file is gone: fetched again as before.
    rig.dir.Write("images/index.txt", rig.dir.Read("images/index.txt") + "/p/o_7.jpg\timg_77.jpg\t5\t1000\r\n");
    rig.shown.clear();
    rig.Run({server.Url("/p/o_7.jpg")});
    QCOMPARE(rig.shown.back(), Summary(1, 0, 0));
}

// An older version's reader, kept plain, holds what this one holds in an index it wrote, removal
// lines, adoptions and all.
void TestNewImages::olderReaderHoldsTheSame()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    QVERIFY(rig.Ready());
    QStringList list;
    for (const char *name : {"e", "d", "c", "b", "a"})
        list << server.Url(QStringLiteral("/p/%1_7.jpg").arg(name));
    rig.Run(list);
    QVERIFY(QFile::remove(rig.dir.File("images/img_1.jpg")));
    QFile touched(rig.dir.File("images/img_2.jpg"));
    QVERIFY(touched.open(QIODevice::ReadWrite));
    QVERIFY(touched.setFileTime(QDateTime::currentDateTime().addDays(-3), QFileDevice::FileModificationTime));
    touched.close();
    rig.Run(list);
    rig.Run({server.Url("/p/f_7.jpg")}, RunDownloadCommand);
    const test::OlderIndexReader older(rig.dir.File("images/"));
    ImageIndex index(rig.dir.Path());
    index.Load();
    for (const QString &line : list + QStringList{server.Url("/p/f_7.jpg")}) {
        const QString key = ImageIndex::KeyOf(line);
        QVERIFY2(older.Holds(key) == (index.Find(key).state == ImageIndex::State::Held), qPrintable(key));
    }
    QVERIFY(!older.Holds("/p/b_7.jpg"));
    QVERIFY(older.Holds("/p/c_7.jpg"));
    QVERIFY(older.Holds("/p/f_7.jpg"));
}

void TestNewImages::sameSizeAndTimeOtherBytes_data()
{
    QTest::addColumn<bool>("rewritten");
    QTest::newRow("as written") << false;
    // The disagreeing hash lines are superseded, so that the next command rewrites hashes.txt.
    QTest::newRow("after hashes.txt was rewritten") << true;
}

// "Download" replaces img_0 with another picture of the same size and the same post's time, and
// its record cannot be written: the old record no longer vouches for the file.
void TestNewImages::sameSizeAndTimeOtherBytes()
{
    QFETCH(bool, rewritten);
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    QVERIFY(rig.Ready());
    QVERIFY(QDir(rig.dir.Path()).mkdir("tmp"));
    const QString a = server.Url("/p/a_7.jpg");
    const QString q = server.Url("/p/q_7.jpg");
    // Both of one post's time, so that both files end with the same time.
    PostFacts facts;
    for (const QString &address : {a, q})
        facts.Add({.address = address,
                   .mediumId = "1",
                   .kind = MediumKind::Image,
                   .postId = "2",
                   .time = "2017-08-31T18:10:00+0000",
                   .permalink = "",
                   .albumPosition = "",
                   .caption = ""});
    rig.facts = &facts;
    rig.Run({a});
    {
        const test::HeldFile reader(rig.dir.File("images/index.txt"), LOCK_SH);
        rig.Run({q}, RunDownloadCommand);
    }
    QCOMPARE(rig.dir.Read("images/img_0.jpg"), QByteArray("picture /p/q_7.jpg"));
    if (rewritten) {
        rig.Run({});
        QCOMPARE(rig.dir.Read("images/hashes.txt").count("\r\n"), 2);
    }
    rig.shown.clear();
    rig.Run({a});
    QCOMPARE(rig.shown.back(), Summary(1, 0, 0));
    QCOMPARE(rig.dir.Read("images/img_1.jpg"), QByteArray("picture /p/a_7.jpg"));
}

void TestNewImages::downloadedAgainWithOtherBytes_data()
{
    // The rounds of "Download" after the first, each of the bytes of one letter; "!": its records
    // cannot be written, as a reader holds index.txt.
    QTest::addColumn<QStringList>("rounds");
    QTest::addColumn<bool>("held");
    QTest::newRow("downloaded again") << QStringList{"b"} << true;
    QTest::newRow("downloaded three times") << QStringList{"b", "c"} << true;
    QTest::newRow("back to the first bytes") << QStringList{"b", "a"} << true;
    QTest::newRow("its records failed") << QStringList{"b!"} << false;
    QTest::newRow("the same bytes twice, both records failed") << QStringList{"b!", "b!"} << false;
    QTest::newRow("a round whose records failed, then the same bytes recorded") << QStringList{"b!", "b"} << true;
    QTest::newRow("recorded, then other bytes whose records failed") << QStringList{"b", "c!"} << false;
}

// "Download" of the same list again, whose pictures come with other bytes of the same size (a
// caption edited to the same length) and end with the same post's time: the latest records hold
// them, so that "Neue Bilder ergänzen" stores nothing and "Kopie prüfen" finds every file whole;
// where the last round's records failed, the older records never vouch for the new bytes.
void TestNewImages::downloadedAgainWithOtherBytes()
{
    QFETCH(QStringList, rounds);
    QFETCH(bool, held);
    LoopbackServer server(LoopbackServer::Scheme::Http);
    std::atomic<char> letter{'a'};
    server.SetHandler([&letter](const loopback::Request &request) {
        const QByteArray path = request.target.left(request.target.indexOf('?'));
        return Answer{HttpAnswer(200, "picture " + path + ' ' + letter.load())};
    });
    CopyRig rig;
    QVERIFY(rig.Ready());
    QVERIFY(QDir(rig.dir.Path()).mkdir("tmp"));
    const QStringList list{server.Url("/p/a_7.jpg?sig=1"), server.Url("/p/b_7.jpg"), server.Url("/p/c_7.jpg")};
    PostFacts facts;
    for (const QString &address : list)
        facts.Add({.address = address,
                   .mediumId = "1",
                   .kind = MediumKind::Image,
                   .postId = "2",
                   .time = "2017-08-31T18:10:00+0000",
                   .permalink = "",
                   .albumPosition = "",
                   .caption = ""});
    rig.facts = &facts;
    rig.Run(list, RunDownloadCommand);
    for (const QString &round : rounds) {
        letter = round.front().toLatin1();
        std::optional<test::HeldFile> reader;
        if (round.endsWith(u'!'))
            reader.emplace(rig.dir.File("images/index.txt"), LOCK_SH);
        rig.Run(list, RunDownloadCommand);
    }
    QCOMPARE(rig.dir.Read("images/img_0.jpg"), QByteArray("picture /p/a_7.jpg ") + rounds.back().front().toLatin1());
    const qsizetype n = list.size();
    const auto requests = server.Requests().size();
    rig.shown.clear();
    rig.Run(list);
    QCOMPARE(rig.shown.back(), held ? Summary(0, n, 0) : Summary(n, 0, 0));
    QCOMPARE(server.Requests().size(), requests + (held ? 0 : n));
    rig.shown.clear();
    rig.Run(list, [](const DownloadCommandParts &parts) { RunCopyCheck(parts); });
    // Where the records failed, the pictures stored again are whole and the stale records' files changed.
    QCOMPARE(
        rig.shown.back(),
        QStringLiteral("Kopie geprüft: %1 heil, %2 verändert, 0 entfernt, 0 ohne Prüfsumme.").arg(n).arg(held ? 0 : n));
}

void TestNewImages::stopWithTransfersInFlight()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    test::Gate slow;
    ServePictures(server, &slow);
    CopyRig rig;
    QVERIFY(rig.Ready());
    // The stop comes with both slow answers held back and both quick pictures recorded.
    test::WhenTrue(
        &rig.stop,
        [&] {
            const QStringList records = rig.IndexLines();
            return slow.Waiting() == 2 && records.contains("/p/a_7.jpg\timg_0.jpg") &&
                   records.contains("/p/c_7.jpg\timg_2.jpg");
        },
        [&] { rig.stop.Request(); });
    rig.Run(
        {server.Url("/slow/d_7.jpg"), server.Url("/p/c_7.jpg"), server.Url("/slow/b_7.jpg"), server.Url("/p/a_7.jpg")});
    QCOMPARE(rig.shown, QStringList{Title + QStringLiteral(" Neue Bilder abgebrochen nach 0 von 4")});
    // The quick ones were stored and recorded when they arrived; the slow ones left nothing.
    QCOMPARE(rig.dir.Read("images/img_0.jpg"), QByteArray("picture /p/a_7.jpg"));
    QCOMPARE(rig.dir.Read("images/img_2.jpg"), QByteArray("picture /p/c_7.jpg"));
    QCOMPARE(rig.Files(), (QStringList{"img_0.jpg", "img_2.jpg"}));
    rig.CheckIndexAgreesWithFiles();
}

void TestNewImages::postDatesKept_data()
{
    QTest::addColumn<bool>("download");
    QTest::newRow("Download") << true;
    QTest::newRow("Neue Bilder ergänzen") << false;
}

void TestNewImages::postDatesKept()
{
    QFETCH(bool, download);
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    QVERIFY(rig.Ready());
    const QString a = server.Url("/p/a_7.jpg?sig=1");
    const QString b = server.Url("/p/b_7.jpg");
    const QString c = server.Url("/p/c_7.jpg?sig=1");
    const QString d = server.Url("/p/d_7.jpg");
    // Only the exact address counts: c is listed with another signature; d's time is no time.
    PostFacts facts;
    for (const auto &[address, time] : {std::pair{a, "2017-08-31T18:10:00+0000"},
                                        {b, "1969-07-20T20:17:40+0130"},
                                        {server.Url("/p/c_7.jpg?sig=2"), "2015-01-01T00:00:00+0000"},
                                        {d, "gestern"}})
        facts.Add({.address = address,
                   .mediumId = "1",
                   .kind = MediumKind::Image,
                   .postId = "2",
                   .time = QString::fromLatin1(time),
                   .permalink = "",
                   .albumPosition = "",
                   .caption = ""});
    rig.facts = &facts;
    const QDateTime started = QDateTime::currentDateTime().addSecs(-2);
    rig.Run({a, b, c, d}, download ? RunDownloadCommand : RunNewImagesCommand);
    // Newest first in the list, so "Neue Bilder ergänzen" numbers them the other way round.
    const auto file = [&](int line) { return rig.dir.File("images/" + ImageFileName(download ? line : 3 - line)); };
    QCOMPARE(QFileInfo(file(0)).lastModified().toUTC(), QDateTime(QDate(2017, 8, 31), QTime(18, 10), Qt::UTC));
    QCOMPARE(QFileInfo(file(1)).lastModified().toUTC(), QDateTime(QDate(1969, 7, 20), QTime(18, 47, 40), Qt::UTC));
    for (int line : {2, 3})
        QVERIFY2(QFileInfo(file(line)).lastModified() >= started, qPrintable(file(line)));
    // The index holds the times the files ended with, so each still counts as held.
    rig.CheckIndexAgreesWithFiles();
    rig.shown.clear();
    rig.Run({a, b, c, d});
    QCOMPARE(rig.shown, QStringList{Summary(0, 4, 0)});
}

void TestNewImages::reelsWithoutVideoCounted_data()
{
    // The list's stills, each a reel or a post of the feed, its video withheld or not.
    QTest::addColumn<QStringList>("stills");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("none withheld: the summary as ever")
        << QStringList{"REELS", "FEED withheld", "REELS", "IMAGE"} << QString();
    QTest::newRow("one") << QStringList{"REELS withheld", "REELS", "FEED withheld"}
                         << QStringLiteral(" 1 Reel ohne Video.");
    QTest::newRow("three, one listed twice")
        << QStringList{"REELS withheld", "REELS withheld", "REELS", "FEED withheld", "REELS withheld twice"}
        << QStringLiteral(" 3 Reels ohne Video.");
}

// The crawl's facts say which of the list's reels came without their video; each run counts them,
// also when every still is held.
void TestNewImages::reelsWithoutVideoCounted()
{
    QFETCH(QStringList, stills);
    QFETCH(QString, sentence);
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    QVERIFY(rig.Ready());
    PostFacts facts;
    QStringList list;
    for (qsizetype i = 0; i < stills.size(); ++i) {
        const QString address = server.Url("/p/r" + QString::number(i) + "_7.jpg");
        const QString &still = stills[i];
        facts.Add({.address = address,
                   .mediumId = QString::number(i),
                   .kind = still == "IMAGE" ? MediumKind::Image : MediumKind::Still,
                   .postId = QString::number(i),
                   .time = "2017-08-31T18:10:00+0000",
                   .permalink = "",
                   .albumPosition = "",
                   .caption = "",
                   .productType = still.section(u' ', 0, 0) == "IMAGE" ? QString("FEED") : still.section(u' ', 0, 0),
                   .videoWithheld = still.contains("withheld")});
        list << address;
        if (still.endsWith("twice"))
            list << address;
    }
    rig.facts = &facts;
    rig.Run(list);
    QCOMPARE(rig.shown.back(), Summary(int(stills.size()), 0, 0) + sentence);
    rig.shown.clear();
    rig.Run(list);
    QCOMPARE(rig.shown, QStringList{Summary(0, int(stills.size()), 0) + sentence});
}

QTEST_MAIN(TestNewImages)
#include "tst_newimages.moc"
