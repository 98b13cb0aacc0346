#include "downloader/DownloadCommand.h"
#include "downloader/ImageIndex.h"
#include "downloader/NewImagesCommand.h"
#include "loopback/LoopbackServer.h"
#include "platform/files/ImageNames.h"
#include "platform/files/PostFacts.h"
#include "platform/media/JpegSegments.h"
#include "platform/media/PostFactsEmbedding.h"
#include "tests/support/TempProgramDir.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

#include <sys/stat.h>

#include <csignal>
#include <cstdio>

using namespace kalvuna;
using loopback::Answer;
using loopback::HttpAnswer;
using loopback::LoopbackServer;

// A real child process runs "Download" or "Neue Bilder ergänzen" and is killed at a random moment.
// Whatever the moment, no record that counts as held names a file other than its picture, and the
// next run leaves no temporary file behind and holds every picture of its list.

namespace {

// The picture of a key: long enough that a transfer takes a moment, and of one size for keys
// of one length, so that a replaced file differs from its record only in its time. It has the
// shape of a JPEG's header, so that the facts of a post can go into it.
QByteArray Picture(const QByteArray &key)
{
    const QByteArray comment = "picture " + key + QByteArray(20'000, '.');
    const qsizetype length = comment.size() + 2;
    return QByteArray("\xFF\xD8\xFF\xFE", 4) + char(length >> 8) + char(length & 0xFF) + comment +
           QByteArray("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10) + QByteArray(100, 'x') + QByteArray("\xFF\xD9", 2);
}

// Every fifth line of a list with facts is a video.
bool IsVideoLine(const QString &line)
{
    return line.contains(QRegularExpression(QStringLiteral("[49]_7\\.jpg")));
}

// The facts of a list's lines, as the crawl writes them to tmp/scrape_posts.txt.
QByteArray FactsOf(const QStringList &lines)
{
    QString text;
    for (const QString &line : lines) {
        text += FormatFactLine({.address = line,
                                .mediumId = QString::number(qHash(line)),
                                .kind = IsVideoLine(line) ? MediumKind::Video : MediumKind::Image,
                                .postId = QStringLiteral("1"),
                                .time = QStringLiteral("2020-02-02T12:00:00+0000"),
                                .permalink = QStringLiteral("https://www.instagram.com/p/x/"),
                                .albumPosition = QString(),
                                .caption = QStringLiteral("Überschrift 🎉")});
    }
    return text.toUtf8();
}

QStringList Addresses(const LoopbackServer &server, const QString &stem, int count)
{
    QStringList lines;
    for (int i = 0; i < count; ++i)
        lines << server.Url(QStringLiteral("/p/%1%2_7.jpg?sig=%3").arg(stem).arg(i, 2, 10, QChar(u'0')).arg(i));
    return lines;
}

void RunCommand(bool download, const QString &programDir, const QStringList &lines, QStringList *shown)
{
    // The facts of the crawl, when it left any.
    const PostFacts facts = PostFacts::Load(programDir);
    LineBuffer list;
    for (const QString &line : lines)
        list.Append(line);
    (download ? RunDownloadCommand : RunNewImagesCommand)({
        .resultList = list,
        .programDir = programDir,
        .programTitle = QStringLiteral("Kalvuna 0.1b"),
        .setCaption = [](const QString &) {},
        .showMessage = [shown](const QString &text) {
            if (shown)
                *shown << text;
            std::fprintf(stderr, "%s\n", qPrintable(text));
        },
        .downloadOptions = {},
        .facts = &facts,
    });
}

// The child: kalvuna_killedcopy child download|new <program dir> <list file>
int Child(const QStringList &args)
{
    QFile file(args[4]);
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    RunCommand(args[2] == u"download", args[3], QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts), nullptr);
    return 0;
}

// A child under strace: LeakSanitizer cannot work under ptrace and would fail the child at its
// end, so a sanitizer build's leak check is left out there.
void UnderStrace(QProcess &child)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"), asan + (asan.isEmpty() ? "" : ":") + QStringLiteral("detect_leaks=0"));
    child.setProcessEnvironment(environment);
}

} // namespace

class TestKilledCopy : public QObject {
    Q_OBJECT
private slots:
    void killedAtRandomMoments_data();
    void killedAtRandomMoments();
    void syncedBeforeRecorded_data();
    void syncedBeforeRecorded();
    void killedAtASeam_data();
    void killedAtASeam();

private:
    void CheckRecordsTellTheTruth();
    void CheckNoLeftovers();

    test::TempProgramDir *dir_ = nullptr;
    bool withFacts_ = false;
    bool download_ = false;
};

void TestKilledCopy::CheckRecordsTellTheTruth()
{
    const QString images = dir_->File("images/");
    QFile index(images + "index.txt");
    if (!index.exists())
        return;
    QVERIFY(index.open(QIODevice::ReadOnly));
    const QByteArray text = index.readAll();
    // Complete lines only: a torn last one counts for nothing.
    QMap<QByteArray, QByteArrayList> latest;
    for (const QByteArray &line : text.left(text.lastIndexOf("\r\n") + 2).split('\n')) {
        const QByteArrayList fields = line.chopped(line.endsWith('\r') ? 1 : 0).split('\t');
        if (fields.size() == 4)
            latest[fields[1]] = fields;
    }
    // The latest hash line of each file: name, size, time, hash, inode.
    QMap<QByteArray, QByteArrayList> hashes;
    const QByteArray hashText = dir_->Read("images/hashes.txt");
    for (const QByteArray &line : hashText.left(hashText.lastIndexOf("\r\n") + 2).split('\n')) {
        const QByteArrayList fields = line.chopped(line.endsWith('\r') ? 1 : 0).split('\t');
        if (fields.size() == 5)
            hashes[fields[0]] = fields;
    }
    for (const QByteArrayList &fields : latest) {
        const QFileInfo file(images + QString::fromUtf8(fields[1]));
        bool matches = file.isFile() && file.size() == fields[2].toLongLong() && file.lastModified().toMSecsSinceEpoch() == fields[3].toLongLong();
        // Size and time alone can match a file replaced before its new record was written: where
        // the record has its hash line, the inode tells the two apart, as the program's look-up does.
        const QByteArrayList hash = hashes.value(fields[1]);
        struct stat info {};
        if (matches && hash.size() == 5 && hash[1] == fields[2] && hash[2] == fields[3])
            matches = ::stat(QFile::encodeName(file.filePath()).constData(), &info) == 0 && QByteArray::number(qulonglong(info.st_ino)) == hash[4];
        if (!matches)
            continue; // a stale record, which never counts as held
        QFile picture(file.filePath());
        QVERIFY(picture.open(QIODevice::ReadOnly));
        const QByteArray bytes = picture.readAll();
        const QByteArray came = Picture(fields[0]);
        if (!withFacts_ || fields[1].endsWith(".mp4")) {
            QVERIFY2(bytes == came, fields[1].constData());
            continue;
        }
        // The picture with its post's facts after SOI, and every byte that came.
        QVERIFY2(bytes.startsWith(came.left(2)) && bytes.endsWith(came.mid(2)) && FindXmpPacket(bytes), fields[1].constData());
    }
}

void TestKilledCopy::CheckNoLeftovers()
{
    const QStringList names = dir_->ImagesFolder();
    // Only pictures, videos and their sidecars stay, and the records beside them.
    static const QRegularExpression kept(QStringLiteral("^(img_\\d+\\.(jpg|mp4)(\\.xmp)?|hashes\\.txt)$"));
    for (const QString &name : names) {
        QVERIFY2(kept.match(name).hasMatch(), qPrintable(name));
        // No sidecar without its file. ("Download" replaces a video before it writes the sidecar:
        // killed between the two, the video stays unrecorded without one.)
        if (name.endsWith(u".xmp"))
            QVERIFY2(names.contains(name.chopped(4)), qPrintable(name));
        if (name.endsWith(u".mp4") && !download_)
            QVERIFY2(names.contains(SidecarName(name)), qPrintable(name));
    }
}

void TestKilledCopy::killedAtRandomMoments_data()
{
    QTest::addColumn<bool>("download");
    // With facts: a JPEG gets them in its header off the window's thread, a video a sidecar.
    QTest::addColumn<bool>("facts");
    QTest::newRow("Neue Bilder ergänzen") << false << false;
    QTest::newRow("Download") << true << false;
    QTest::newRow("Neue Bilder ergänzen, mit Angaben") << false << true;
    QTest::newRow("Download, mit Angaben") << true << true;
}

void TestKilledCopy::killedAtRandomMoments()
{
    QFETCH(bool, download);
    QFETCH(bool, facts);
    withFacts_ = facts;
    download_ = download;
    LoopbackServer server(LoopbackServer::Scheme::Http);
    server.SetHandler([](const loopback::Request &request) {
        const QByteArray key = request.target.left(request.target.indexOf('?'));
        return Answer{HttpAnswer(200, Picture(key)), false, int(QRandomGenerator::global()->bounded(10, 60))};
    });
    test::TempProgramDir dir;
    dir_ = &dir;
    QVERIFY(QDir(dir.Path()).mkdir("images"));
    const quint32 seed = QRandomGenerator::global()->generate();
    qInfo("seed %u", seed);
    QRandomGenerator random(seed);

    // A copy to start from, with its records.
    QStringList held = Addresses(server, "a0_", 30);
    QVERIFY(QDir(dir.Path()).mkdir("tmp"));
    if (facts)
        dir.Write("tmp/scrape_posts.txt", FactsOf(held));
    RunCommand(false, dir.Path(), held, nullptr);
    for (int round = 0; round < 4; ++round) {
        // New posts on top move every line down: "Download" stores other pictures under the
        // numbers that the records name.
        const QStringList list = Addresses(server, QStringLiteral("n%1_").arg(round), 40) + held;
        const QString listFile = dir.File(QStringLiteral("list%1.txt").arg(round));
        if (facts)
            dir.Write("tmp/scrape_posts.txt", FactsOf(list));
        dir.Write(QStringLiteral("list%1.txt").arg(round), list.join(u'\n').toUtf8());
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("child"), download ? QStringLiteral("download") : QStringLiteral("new"), dir.Path(), listFile});
        QVERIFY(child.waitForStarted());
        const int killAfter = random.bounded(20, 200);
        QTest::qWait(killAfter);
        // Once the child has ended, its pid is 0, and kill(0) would hit this process's own group.
        if (child.state() == QProcess::Running && child.processId() > 0)
            ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.state() == QProcess::NotRunning || child.waitForFinished());
        const QStringList files = dir.ImagesFolder();
        const auto leftovers = std::count_if(files.cbegin(), files.cend(), [](const QString &name) { return IsLeftoverName(name); });
        qInfo("round %d: killed after %d ms, %s, %lld files left over", round, killAfter,
              child.exitStatus() == QProcess::CrashExit ? "while running" : "after its end", qlonglong(leftovers));
        CheckRecordsTellTheTruth();

        // The next run finishes: nothing left over, every picture of its list held and true.
        QStringList shown;
        RunCommand(false, dir.Path(), list, &shown);
        QVERIFY2(shown.size() == 1 && shown[0].endsWith(u" 0 fehlgeschlagen."), qPrintable(shown.join(u'\n')));
        CheckNoLeftovers();
        CheckRecordsTellTheTruth();
        ImageIndex index(dir.Path());
        index.Load();
        for (const QString &line : list)
            QVERIFY2(index.Holds(ImageIndex::KeyOf(line)), qPrintable(line));
        held = list;
    }
}

void TestKilledCopy::syncedBeforeRecorded_data()
{
    killedAtRandomMoments_data();
}

// A real run under strace: before each write that holds a record, its picture was placed and then
// the folder's file system synced (a syncfs standing for the pictures' data, their renames and
// the folder); index.txt and hashes.txt are synced after their last write.
void TestKilledCopy::syncedBeforeRecorded()
{
    QFETCH(bool, download);
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
        QSKIP("strace is not installed");
    LoopbackServer server(LoopbackServer::Scheme::Http);
    server.SetHandler([](const loopback::Request &request) { return Answer{HttpAnswer(200, Picture(request.target.left(request.target.indexOf('?'))))}; });
    test::TempProgramDir dir;
    QVERIFY(QDir(dir.Path()).mkdir("images"));
    dir.Write("list.txt", Addresses(server, "s", 150).join(u'\n').toUtf8());
    const QString trace = dir.File("trace.txt");
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    UnderStrace(child);
    child.start("strace", {"-f", "-y", "-s", "1000000", "-o", trace, "-e", "trace=openat,write,fdatasync,fsync,syncfs,rename,renameat,renameat2",
                           QCoreApplication::applicationFilePath(), "child", download ? "download" : "new", dir.Path(), dir.File("list.txt")});
    QVERIFY(child.waitForFinished(120000));
    QCOMPARE(child.exitCode(), 0);
    QFile file(trace);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArrayList lines = file.readAll().split('\n');
    static const QRegularExpression placing(QStringLiteral(R"re(rename(?:at2?)?\(.*"[^"]*/images/(img_\d+\.jpg)")re"));
    static const QRegularExpression recordWrite(QStringLiteral(R"re(write\(\d+<[^>]*/images/(index|hashes)\.txt>, "(.*)")re"));
    static const QRegularExpression recordSync(QStringLiteral(R"re(f(?:data)?sync\(\d+<[^>]*/images/(index|hashes)\.txt>\) = 0)re"));
    static const QRegularExpression name(QStringLiteral(R"re(img_\d+\.jpg)re"));
    QHash<QString, qsizetype> placedAt;
    qsizetype lastSync = -1;
    qsizetype records = 0;
    QHash<QString, qsizetype> lastWrite;
    QHash<QString, qsizetype> lastFileSync;
    for (qsizetype at = 0; at < lines.size(); ++at) {
        const QString line = QString::fromUtf8(lines[at]);
        if (const auto placed = placing.match(line); placed.hasMatch()) {
            placedAt[placed.captured(1)] = at;
        } else if ((line.contains(QStringLiteral("syncfs(")) && line.contains(QStringLiteral("/images>")) && !line.contains(QStringLiteral("<unfinished"))) ||
                   line.contains(QStringLiteral("<... syncfs resumed>"))) {
            // Where the sync has ended: it runs on a thread of its own, and may be told in two parts.
            lastSync = at;
        } else if (const auto write = recordWrite.match(line); write.hasMatch()) {
            lastWrite[write.captured(1)] = at;
            for (auto each = name.globalMatch(write.captured(2)); each.hasNext();) {
                const QString picture = each.next().captured(0);
                QVERIFY2(placedAt.contains(picture), qPrintable(picture));
                QVERIFY2(placedAt[picture] < lastSync, qPrintable(picture + " recorded at line " + QString::number(at) + " before a sync"));
                ++records;
            }
        } else if (const auto synced = recordSync.match(line); synced.hasMatch()) {
            lastFileSync[synced.captured(1)] = at;
        }
    }
    QCOMPARE(records, qsizetype(2 * 150));
    for (const QString &journal : {QStringLiteral("index"), QStringLiteral("hashes")})
        QVERIFY2(lastFileSync.value(journal, -1) > lastWrite.value(journal), qPrintable(journal));
}

void TestKilledCopy::killedAtASeam_data()
{
    QTest::addColumn<bool>("download");
    QTest::addColumn<QString>("seam");
    for (const bool download : {false, true}) {
        const char *command = download ? "Download: " : "Neue Bilder: ";
        // strace kills the child as it enters the call: the first sync comes right after the
        // first batch was placed, the first fdatasync right after the last records.
        QTest::newRow(qPrintable(QString(command) + "after placing")) << download << "syncfs:signal=KILL:when=1";
        QTest::newRow(qPrintable(QString(command) + "after the last records")) << download << "fdatasync:signal=KILL:when=1";
    }
}

// Killed at a seam between placing and recording: every record is true, the next run leaves no
// leftover and holds every picture, and nothing is lost.
void TestKilledCopy::killedAtASeam()
{
    withFacts_ = false;
    QFETCH(bool, download);
    download_ = download;
    QFETCH(QString, seam);
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
        QSKIP("strace is not installed");
    LoopbackServer server(LoopbackServer::Scheme::Http);
    server.SetHandler([](const loopback::Request &request) { return Answer{HttpAnswer(200, Picture(request.target.left(request.target.indexOf('?'))))}; });
    test::TempProgramDir dir;
    dir_ = &dir;
    QVERIFY(QDir(dir.Path()).mkdir("images"));
    const QStringList list = Addresses(server, "k", 150);
    dir.Write("list.txt", list.join(u'\n').toUtf8());
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    UnderStrace(child);
    child.start("strace", {"-f", "-qq", "-o", "/dev/null", "-e", "trace=syncfs,fdatasync", "-e", "inject=" + seam, QCoreApplication::applicationFilePath(),
                           "child", download ? "download" : "new", dir.Path(), dir.File("list.txt")});
    QVERIFY(child.waitForFinished(120000));
    QVERIFY2(child.exitCode() != 0, "the child was not killed at its seam");
    CheckRecordsTellTheTruth();
    QStringList shown;
    RunCommand(false, dir.Path(), list, &shown);
    QVERIFY2(shown.size() == 1 && shown[0].endsWith(u" 0 fehlgeschlagen."), qPrintable(shown.join(u'\n')));
    CheckNoLeftovers();
    CheckRecordsTellTheTruth();
    ImageIndex index(dir.Path());
    index.Load();
    for (const QString &line : list)
        QVERIFY2(index.Holds(ImageIndex::KeyOf(line)), qPrintable(line));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args[1] == u"child")
        return Child(args);
    TestKilledCopy test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_killedcopy.moc"
