#include "app/Unit1.h"
#include "downloader/DownloadCommand.h"
#include "downloader/ImageIndex.h"
#include "downloader/NewImagesCommand.h"
#include "platform/files/PostFacts.h"
#include "platform/Stop.h"
#include "loopback/LoopbackServer.h"
#include "platform/files/TextFile.h"
#include "tests/support/HeldFile.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/SpecialFile.h"
#include "tests/support/TempProgramDir.h"

#include <QAction>
#include <QMenu>
#include <QDir>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QtTest>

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

namespace {

const QString Title = QStringLiteral("Kalvuna 0.1b");

// Serves "picture <path>" for every path, a 404 under /missing/, and a slow answer under /slow/.
void ServePictures(LoopbackServer &server)
{
    server.SetHandler([](const loopback::Request &request) {
        const QByteArray path = request.target.left(request.target.indexOf('?') < 0 ? request.target.size() : request.target.indexOf('?'));
        if (path.startsWith("/missing/"))
            return Answer{HttpAnswer(404, "gone")};
        if (path.startsWith("/slow/"))
            return Answer{HttpAnswer(200, "slow " + path), false, 20'000};
        return Answer{HttpAnswer(200, "picture " + path)};
    });
}

// The program folder with what the command showed; each run works on the folder as it is.
struct CopyRig {
    test::TempProgramDir dir;
    QStringList shown;
    StopSignal stop;
    const PostFacts *facts = nullptr;

    CopyRig() { QVERIFY(QDir(dir.Path()).mkdir("images")); }

    // Runs the command over the lines; the message of a failure that escapes it, or empty.
    QString Run(const QStringList &lines, void (*command)(const DownloadCommandParts &) = RunNewImagesCommand)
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
                .facts = facts,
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
};

QString Summary(int stored, int held, int failed)
{
    return QStringLiteral("Neue Bilder: %1 gespeichert, %2 schon vorhanden, %3 fehlgeschlagen.").arg(stored).arg(held).arg(failed);
}

QString Progress(int k, int m)
{
    return Title + QStringLiteral(" Neue Bilder: %1 von %2").arg(k).arg(m);
}

} // namespace

class TestNewImages : public QObject {
    Q_OBJECT
private slots:
    void keys_data();
    void keys();
    void firstRunThenOneNewPost();
    void failureInTheMiddle();
    void folderFilledByAnEarlierVersion();
    void downloadThenNewImages();
    void downloadRecordsWhatItReplaces();
    void fileChangedBehindTheIndex_data();
    void fileChangedBehindTheIndex();
    void indexLines_data();
    void indexLines();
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
    void stopWithTransfersInFlight();
    void menuItemThroughTheWindow();
    void embedChoiceKept();
    void postDatesKept_data();
    void postDatesKept();
};

void TestNewImages::keys_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("key");
    QTest::newRow("host and query go") << "https://scontent-fra5-1.cdn.example/v/t51/123_7.jpg?_nc_ht=x&oh=abc" << "/v/t51/123_7.jpg";
    QTest::newRow("port and fragment go") << "http://127.0.0.1:8080/p/a_7.jpg#top" << "/p/a_7.jpg";
    QTest::newRow("no path") << "https://cdn.example" << "/";
    QTest::newRow("no address at all") << "Memo2" << "Memo2";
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
    // Newest first, as the service lists them; a key that comes again counts once, and is not
    // held on a first run.
    rig.Run({server.Url("/p/c_7.jpg?sig=1"), server.Url("/p/b_7.jpg?sig=1"), server.Url("/p/c_7.jpg?sig=2"), server.Url("/p/a_7.jpg?sig=1")});
    QCOMPARE(rig.shown, (QStringList{Progress(1, 3), Progress(2, 3), Progress(3, 3), Summary(3, 0, 0)}));
    // The oldest picture has the lowest number.
    QCOMPARE(rig.dir.Read("images/img_0.jpg"), QByteArray("picture /p/a_7.jpg"));
    QCOMPARE(rig.dir.Read("images/img_1.jpg"), QByteArray("picture /p/b_7.jpg"));
    QCOMPARE(rig.dir.Read("images/img_2.jpg"), QByteArray("picture /p/c_7.jpg"));
    QVERIFY(rig.Index().endsWith(QStringLiteral("\r\n")));
    QCOMPARE(rig.IndexLines(), (QStringList{"/p/a_7.jpg\timg_0.jpg", "/p/b_7.jpg\timg_1.jpg", "/p/c_7.jpg\timg_2.jpg"}));
    rig.CheckIndexAgreesWithFiles();

    // One new post; the others come again from another host with other signatures, one twice.
    rig.shown.clear();
    const QStringList before = rig.Files();
    rig.Run({server.Url("/p/d_7.jpg?sig=3"), other + "/p/c_7.jpg?sig=9", other + "/p/b_7.jpg?sig=9", other + "/p/c_7.jpg?sig=8",
             other + "/p/a_7.jpg?sig=9"});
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
    const QString missing = server.Url("/missing/b_7.jpg");
    rig.Run({server.Url("/p/c_7.jpg"), missing, server.Url("/p/a_7.jpg")});
    QCOMPARE(rig.shown, (QStringList{Progress(1, 3), "Error while downloading " + missing, Progress(3, 3), Summary(2, 0, 1)}));
    // The failed picture leaves its number unused.
    QCOMPARE(rig.dir.Read("images/img_0.jpg"), QByteArray("picture /p/a_7.jpg"));
    QVERIFY(!rig.dir.Exists("images/img_1.jpg"));
    QCOMPARE(rig.dir.Read("images/img_2.jpg"), QByteArray("picture /p/c_7.jpg"));
    rig.CheckIndexAgreesWithFiles();
    QCOMPARE(rig.Files(), (QStringList{"img_0.jpg", "img_2.jpg"}));
}

void TestNewImages::folderFilledByAnEarlierVersion()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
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
    // Two equal lines are stored twice by "Download", into two files; both are recorded.
    const QStringList list{server.Url("/p/c_7.jpg?sig=1"), server.Url("/p/b_7.jpg"), server.Url("/p/c_7.jpg?sig=1"), server.Url("/p/a_7.jpg")};
    rig.Run(list, RunDownloadCommand);
    QCOMPARE(rig.shown, (QStringList{Title + " Download: 0 / 3", Title + " Download: 1 / 3", Title + " Download: 2 / 3", Title + " Download: 3 / 3"}));
    QCOMPARE(rig.IndexLines(), (QStringList{"/p/a_7.jpg\timg_3.jpg", "/p/b_7.jpg\timg_1.jpg", "/p/c_7.jpg\timg_0.jpg", "/p/c_7.jpg\timg_2.jpg"}));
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
    rig.Run({server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")});
    QCOMPARE(rig.IndexLines(), (QStringList{"/p/a_7.jpg\timg_0.jpg", "/p/b_7.jpg\timg_1.jpg"}));
    // "Download" overwrites img_0.jpg with another picture of the same size: its later record
    // replaces the earlier one.
    rig.Run({server.Url("/p/z_7.jpg")}, RunDownloadCommand);
    QCOMPARE(rig.dir.Read("images/img_0.jpg"), QByteArray("picture /p/z_7.jpg"));
    QVERIFY(rig.Index().endsWith("/p/z_7.jpg\timg_0.jpg\t18\t" +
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
    QTest::newRow("touched") << "touched";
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
    const QStringList list{server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")};
    rig.Run(list);
    const QString path = rig.dir.File("images/img_0.jpg");
    QFile file(path);
    const QDateTime time = QFileInfo(path).lastModified();
    if (change == "replaced") {
        rig.dir.Write("images/img_0.jpg", "another  /p/q_7.jpg");
        rig.dir.Write("images/img_0.jpg", QByteArray("picture /p/q_7.jpg"));
    } else if (change == "cut") {
        QVERIFY(file.resize(7));
    } else if (change == "emptied") {
        QVERIFY(file.resize(0));
    } else if (change == "touched") {
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(time.addSecs(-3600), QFileDevice::FileModificationTime));
        file.close();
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
    QCOMPARE(rig.IndexLines(), (QStringList{"/p/a_7.jpg\timg_0.jpg", "/p/a_7.jpg\timg_2.jpg", "/p/b_7.jpg\timg_1.jpg"}));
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
    QTest::newRow("a torn last line is ignored, and ended before the next record")
        << a + "/p/b_7.jpg\timg_1.jpg\t18\t12" << "b" << a + "/p/b_7.jpg\timg_1.jpg\t18\t12\r\n" + b2;
    QTest::newRow("a torn line that is all there but its break") << a + "/p/b_7.jpg\timg_1.jpg\t18\t%1" << "b"
                                                                 << a + "/p/b_7.jpg\timg_1.jpg\t18\t%1\r\n" + b2;
    QTest::newRow("a line of the older form counts while the file exists")
        << "/p/a_7.jpg\timg_0.jpg\r\n/p/b_7.jpg\timg_1.jpg\r\n" << "" << "/p/a_7.jpg\timg_0.jpg\r\n/p/b_7.jpg\timg_1.jpg\r\n";
    QTest::newRow("a key with TABs") << a + "/p/b\t7.jpg\timg_1.jpg\t18\t%1\r\n" << "b" << a + "/p/b\t7.jpg\timg_1.jpg\t18\t%1\r\n" + b2;
    QTest::newRow("a later line for the same file replaces the earlier one")
        << a + "/p/b_7.jpg\timg_0.jpg\t18\t%1\r\n" << "a" << a + "/p/b_7.jpg\timg_0.jpg\t18\t%1\r\n/p/a_7.jpg\timg_2.jpg\t18\t%2\r\n";
    QTest::newRow("garbage lines and a name with a folder are passed over")
        << a + "no tab at all\r\n\r\n/p/b_7.jpg\t../images/img_1.jpg\t18\t%1\r\n" << "b"
        << a + "no tab at all\r\n\r\n/p/b_7.jpg\t../images/img_1.jpg\t18\t%1\r\n" + b2;
    QTest::newRow("half of the lines superseded: rewritten once, before the new record")
        << "/p/b_7.jpg\timg_0.jpg\t18\t%1\r\n" + a.mid(others.size()) << "b" << "/p/a_7.jpg\timg_0.jpg\t18\t%1\r\n" + b2;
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
    const QString storedMs = QString::number(QFileInfo(rig.dir.File("images/img_2.jpg")).lastModified().toMSecsSinceEpoch());
    QCOMPARE(rig.Index(), QString(after).replace("%1", ms).replace("%2", storedMs));
}

void TestNewImages::compactedWhenMostlySuperseded()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    rig.Run({server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")});
    // Each "Download" of the same two lines supersedes both records; the next command rewrites
    // the index, so it never holds more than twice its live records.
    for (int i = 0; i < 3; ++i) {
        rig.Run({server.Url("/p/a_7.jpg"), server.Url("/p/b_7.jpg")}, RunDownloadCommand);
        QCOMPARE(rig.Index().count("\r\n"), 4);
    }
    rig.Run({server.Url("/p/a_7.jpg"), server.Url("/p/b_7.jpg")});
    QCOMPARE(rig.Index().count("\r\n"), 2);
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
        for (const char *kind : {"held by another lock", "fifo", "folder", "over 64 MiB"})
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
    const QString index = rig.dir.File("images/index.txt");
    std::optional<test::HeldFile> held;
    if (kind == "held by another lock") {
        rig.dir.Write("images/index.txt", "/p/a_7.jpg\timg_0.jpg\r\n");
        held.emplace(index, LOCK_EX);
    } else if (kind == "fifo") {
        test::MakeSpecialFile(index, "fifo");
    } else if (kind == "folder") {
        QVERIFY(QDir().mkdir(index));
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
        QVERIFY2(rig.shown[2].startsWith("Nicht jedes gespeicherte Bild ist in index.txt verzeichnet: " + opening), qPrintable(rig.shown[2]));
        QCOMPARE(rig.Files(), (QStringList{"img_0.jpg", "img_1.jpg"}));
    } else {
        QVERIFY2(failure.startsWith(opening), qPrintable(failure));
        QVERIFY(rig.shown.isEmpty());
        QVERIFY(server.Requests().empty());
        QVERIFY(rig.Files().isEmpty());
    }
    const QFileInfo after(index);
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
    rig.dir.Write("images/index.txt", "");
    const test::HeldFile reader(rig.dir.File("images/index.txt"), LOCK_SH);
    rig.Run({server.Url("/p/c_7.jpg"), server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")}, download ? RunDownloadCommand : RunNewImagesCommand);
    const QString reason = "Datei \"" + rig.dir.File("images/index.txt") + "\" kann nicht erstellt werden. " + SystemErrorText(EWOULDBLOCK);
    if (download) {
        QCOMPARE(rig.shown.size(), 4);
        QCOMPARE(rig.shown.back(), "Nicht jedes gespeicherte Bild ist in index.txt verzeichnet: " + reason);
        QCOMPARE(rig.Files(), (QStringList{"img_0.jpg", "img_1.jpg", "img_2.jpg"}));
    } else {
        QCOMPARE(rig.shown.size(), 2);
        QCOMPARE(rig.shown[0], reason);
        QVERIFY2(rig.shown[1].startsWith(Title + " Neue Bilder abgebrochen nach "), qPrintable(rig.shown[1]));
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
    rig.dir.Write("images/.kalvuna.lock", "");
    rig.dir.Write("images/.img_0.jpg.abc123.tmp", "the other one's transfer");
    rig.dir.Write("images/index.txt", "/p/a_7.jpg\timg_9.jpg\r\n");
    const test::HeldFile other(rig.dir.File("images/.kalvuna.lock"), LOCK_EX);
    rig.Run({server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")}, download ? RunDownloadCommand : RunNewImagesCommand);
    QCOMPARE(rig.shown, QStringList{"Der Bilder-Ordner wird gerade von einem anderen Kalvuna benutzt. Bitte später noch einmal versuchen."});
    QVERIFY(server.Requests().empty());
    QCOMPARE(rig.Files(), QStringList{".img_0.jpg.abc123.tmp"});
    QCOMPARE(rig.Index(), QStringLiteral("/p/a_7.jpg\timg_9.jpg\r\n"));
}

void TestNewImages::leftoversOfAKilledRun_data()
{
    recordCannotBeWritten_data();
}

// What a killed run left goes at the next start; nothing else does.
void TestNewImages::leftoversOfAKilledRun()
{
    QFETCH(bool, download);
    CopyRig rig;
    const QStringList leftovers{".img_3.jpg.k2j3h4.tmp", ".new-4242-7.jpg", "..new-4242-7.jpg.3w5e11264sgsf.tmp", ".index.txt.zz9.tmp"};
    const QStringList others{".hidden.txt", ".img_3.jpg.UPPER.tmp", ".img_3.jpg.3w5e11264sgsfx.tmp", ".new-4242.jpg", "img_1.jpg", "notes.tmp"};
    for (const QString &name : leftovers + others)
        rig.dir.Write("images/" + name, "x");
    QVERIFY(QDir().mkdir(rig.dir.File("images/.kept.abc.tmp")));
    QVERIFY(QFile::link(rig.dir.File("images/img_1.jpg"), rig.dir.File("images/.link.abc.tmp")));
    rig.Run({}, download ? RunDownloadCommand : RunNewImagesCommand);
    QStringList expected = QStringList(others) << ".link.abc.tmp";
    expected.sort();
    QCOMPARE(rig.Files(), expected);
    QVERIFY(QFileInfo(rig.dir.File("images/.kept.abc.tmp")).isDir());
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
    server.SetHandler([&body](const loopback::Request &request) { return Answer{HttpAnswer(200, body + request.target)}; });
    CopyRig rig;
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
    QCOMPARE(rig.shown.back(), QStringLiteral("Auf dem Datenträger ist kein Platz mehr (%1). Gespeichert: %2 von 12.").arg(images).arg(pictures.size()));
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
    firstRenameOnFat = true;
    RenameNoReplace = RenameAsOnFat;
    const auto restore = qScopeGuard([] { RenameNoReplace = [](const char *from, const char *to) {
        return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE); }; });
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
    QTest::newRow("the largest 64-bit number") << "img_9223372036854775807.jpg" << "" << "img_0.jpg";
    QTest::newRow("beyond 64 bits") << "img_99999999999999999999999.jpg" << "" << "img_0.jpg";
    QTest::newRow("10^15 is foreign") << "img_1000000000000000.jpg" << "" << "img_0.jpg";
    QTest::newRow("10^15 - 1 still counts") << "img_999999999999998.jpg" << "" << "img_999999999999999.jpg";
    QTest::newRow("leading zeros") << "img_0000000000000000000041.jpg" << "" << "img_42.jpg";
    QTest::newRow("a record of a foreign number") << "" << "/p/x_7.jpg\timg_9223372036854775807.jpg\r\n" << "img_0.jpg";
}

void TestNewImages::hugeNumbers()
{
    QFETCH(QString, file);
    QFETCH(QString, record);
    QFETCH(QString, next);
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    if (!file.isEmpty())
        rig.dir.Write("images/" + file, "someone else's");
    if (!record.isEmpty())
        rig.dir.Write("images/index.txt", record.toUtf8());
    rig.Run({server.Url("/p/a_7.jpg")});
    QCOMPARE(rig.shown.back(), Summary(1, 0, 0));
    QCOMPARE(rig.dir.Read("images/" + next), QByteArray("picture /p/a_7.jpg"));
}

void TestNewImages::stopWithTransfersInFlight()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    QTimer::singleShot(600, &rig.stop, &StopSignal::Request);
    rig.Run({server.Url("/slow/d_7.jpg"), server.Url("/p/c_7.jpg"), server.Url("/slow/b_7.jpg"), server.Url("/p/a_7.jpg")});
    QCOMPARE(rig.shown, QStringList{Title + QStringLiteral(" Neue Bilder abgebrochen nach 0 von 4")});
    // The quick ones were stored and recorded when they arrived; the slow ones left nothing.
    QCOMPARE(rig.dir.Read("images/img_0.jpg"), QByteArray("picture /p/a_7.jpg"));
    QCOMPARE(rig.dir.Read("images/img_2.jpg"), QByteArray("picture /p/c_7.jpg"));
    QCOMPARE(rig.Files(), (QStringList{"img_0.jpg", "img_2.jpg"}));
    rig.CheckIndexAgreesWithFiles();
}

void TestNewImages::menuItemThroughTheWindow()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    test::TempProgramDir dir;
    FormOptions options;
    options.programDir = dir.Path();
    TForm1 form(options);
    form.show();
    QCOMPARE(form.Programm1->actions().front(), form.NeueBilderErgaenzen1);
    QCOMPARE(form.NeueBilderErgaenzen1->text(), QStringLiteral("Neue Bilder &ergänzen"));
    form.Memo2->Lines().SetText(server.Url("/p/b_7.jpg") + "\r\n" + server.Url("/p/a_7.jpg") + "\r\n");
    test::ModalWatcher watcher;
    QString buttonWhileRunning;
    bool itemWhileRunning = true;
    server.SetHandler([](const loopback::Request &request) { return Answer{HttpAnswer(200, "picture " + request.target), false, 300}; });
    QTimer::singleShot(150, &form, [&] {
        buttonWhileRunning = form.Button3->text();
        itemWhileRunning = form.NeueBilderErgaenzen1->isEnabled();
    });
    form.NeueBilderErgaenzen1->trigger();
    QCOMPARE(buttonWhileRunning, QStringLiteral("Abbrechen"));
    QVERIFY(!itemWhileRunning);
    QVERIFY(form.NeueBilderErgaenzen1->isEnabled());
    QCOMPARE(form.Button3->text(), QStringLiteral("Download"));
    QCOMPARE(watcher.Texts(), QStringList{Summary(2, 0, 0)});
    QCOMPARE(form.windowTitle(), Progress(2, 2));
    QCOMPARE(dir.Read("images/img_1.jpg"), QByteArray("picture /p/b_7.jpg"));
}

void TestNewImages::embedChoiceKept()
{
    test::TempProgramDir dir;
    FormOptions options;
    options.programDir = dir.Path();
    {
        TForm1 form(options);
        QAction *item = form.AngabenInDieBilderSchreiben1;
        QCOMPARE(item->text(), QStringLiteral("&Angaben in die Bilder schreiben"));
        QVERIFY(item->isCheckable());
        // On when kalvuna.ini says nothing, and nothing is written for it then.
        QVERIFY(item->isChecked());
        QVERIFY(!QSettings(dir.File("kalvuna.ini"), QSettings::IniFormat).contains("Graph/Embed"));
        // With the program's choices, after "Videos mitnehmen", and the separator before "Beenden".
        const QList<QAction *> items = form.Programm1->actions();
        const qsizetype at = items.indexOf(item);
        QCOMPARE(items.value(at - 1), form.VideosMitnehmen1);
        QVERIFY(items.value(at + 1)->isSeparator());
        QCOMPARE(items.value(at + 2), form.Beenden1);
        item->trigger();
        QVERIFY(!item->isChecked());
    }
    QCOMPARE(QSettings(dir.File("kalvuna.ini"), QSettings::IniFormat).value("Graph/Embed").toBool(), false);
    TForm1 again(options);
    QVERIFY(!again.AngabenInDieBilderSchreiben1->isChecked());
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
    const QString a = server.Url("/p/a_7.jpg?sig=1");
    const QString b = server.Url("/p/b_7.jpg");
    const QString c = server.Url("/p/c_7.jpg?sig=1");
    const QString d = server.Url("/p/d_7.jpg");
    // Only the exact address counts: c is listed with another signature; d's time is no time.
    PostFacts facts;
    for (const auto &[address, time] : {std::pair{a, "2017-08-31T18:10:00+0000"}, {b, "1969-07-20T20:17:40+0130"},
                                        {server.Url("/p/c_7.jpg?sig=2"), "2015-01-01T00:00:00+0000"}, {d, "gestern"}})
        facts.Add({.address = address, .mediumId = "1", .kind = MediumKind::Image, .postId = "2", .time = QString::fromLatin1(time), .permalink = "", .albumPosition = "", .caption = ""});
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

QTEST_MAIN(TestNewImages)
#include "tst_newimages.moc"
