#include "downloader/CopyCheck.h"
#include "downloader/DownloadCommand.h"
#include "downloader/ImageIndex.h"
#include "downloader/NewImagesCommand.h"
#include "loopback/LoopbackServer.h"
#include "platform/files/ImageNames.h"
#include "platform/files/PostFacts.h"
#include "platform/media/JpegSegments.h"
#include "platform/media/PostFactsEmbedding.h"
#include "tests/support/HeldFile.h"
#include "tests/support/TempProgramDir.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <optional>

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
           QByteArray("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10) + QByteArray(100, 'x') +
           QByteArray("\xFF\xD9", 2);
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

// The pictures of the keys, at once.
void ServePictures(LoopbackServer &server)
{
    server.SetHandler([](const loopback::Request &request) {
        return Answer{HttpAnswer(200, Picture(request.target.left(request.target.indexOf('?'))))};
    });
}

void ShowTo(QStringList *shown, const QString &text)
{
    if (shown)
        *shown << text;
    std::fprintf(stderr, "%s\n", qPrintable(text));
}

// "download", "new" or "check" ("Kopie prüfen", which takes no list).
void RunCommand(const QString &command, const QString &programDir, const QStringList &lines, QStringList *shown)
{
    // The facts of the crawl, when it left any.
    const PostFacts facts = PostFacts::Load(programDir);
    LineBuffer list;
    for (const QString &line : lines)
        list.Append(line);
    const DownloadCommandParts parts{
        .resultList = list,
        .programDir = programDir,
        .programTitle = QStringLiteral("Kalvuna 0.1b"),
        .setCaption = [](const QString &) {},
        .showMessage = [shown](const QString &text) { ShowTo(shown, text); },
        .downloadOptions = {},
        .facts = &facts,
    };
    if (command == u"check")
        RunCopyCheck(parts);
    else
        (command == u"download" ? RunDownloadCommand : RunNewImagesCommand)(parts);
}

void RunCommand(bool download, const QString &programDir, const QStringList &lines, QStringList *shown)
{
    RunCommand(download ? QStringLiteral("download") : QStringLiteral("new"), programDir, lines, shown);
}

// The child: kalvuna_killedcopy child download|new|check <program dir> <list file> [largest file]
int Child(const QStringList &args)
{
    QFile file(args[4]);
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    if (args.size() > 5) {
        // A write past the size is cut short, then fails, as on a full disk.
        const rlimit limit{rlim_t(args[5].toLongLong()), rlim_t(args[5].toLongLong())};
        if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
    }
    try {
        RunCommand(args[2], args[3], QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts), nullptr);
    } catch (const Failure &failure) {
        // A failure that ends the command: said, as the window says it.
        ShowTo(nullptr, failure.Message());
    }
    return 0;
}

constexpr int Killed = -1;
constexpr int DidNotEnd = -2;

// The child on the program folder and its list.txt, under strace with `options` (none: without
// it), with the further arguments `more`; the child's exit code, Killed or DidNotEnd.
int RunChild(const QStringList &options, const QString &command, const test::TempProgramDir &dir,
             const QStringList &more = {})
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // LeakSanitizer cannot work under ptrace and would fail the child at its end, so a sanitizer
    // build's leak check is left out there.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       asan + (asan.isEmpty() ? "" : ":") + QStringLiteral("detect_leaks=0"));
    child.setProcessEnvironment(environment);
    const QString self = QCoreApplication::applicationFilePath();
    const QStringList arguments = QStringList{"child", command, dir.Path(), dir.File("list.txt")} + more;
    if (options.isEmpty())
        child.start(self, arguments);
    else
        child.start("strace", options + QStringList{"-f", self} + arguments);
    if (!child.waitForFinished(120000))
        return DidNotEnd;
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : Killed;
}

// A child killed by strace as it enters the calls of the seam (an inject= expression).
bool KilledAtSeam(const QString &seam, const QString &command, const test::TempProgramDir &dir)
{
    const QString calls = seam.section(u':', 0, 0);
    const int code = RunChild({"-qq", "-o", "/dev/null", "-e", "trace=" + calls, "-e", "inject=" + seam}, command, dir);
    return code != DidNotEnd && code != 0;
}

// The server of the pictures, and a program folder with images/ and list.txt of `count` of its
// addresses; Ready() tells whether the folder could be set up.
struct ChildRig {
    LoopbackServer server{LoopbackServer::Scheme::Http};
    test::TempProgramDir dir;
    QStringList list;

    ChildRig(const char *stem, int count)
    {
        ServePictures(server);
        ready_ = QDir(dir.Path()).mkdir("images");
        list = Addresses(server, stem, count);
        dir.Write("list.txt", list.join(u'\n').toUtf8());
    }
    bool Ready() const { return ready_; }

private:
    bool ready_ = false;
};

// What a child's trace (strace -y) tells of the journals, "index" and "hashes": each write, the
// pictures its lines name and where each was placed, and the syncs.
struct JournalTrace {
    struct Write {
        QString journal;
        qsizetype at = 0;
        // The line where the last fsync of the folder had ended before it.
        qsizetype lastFolderSync = -1;
        // Each picture a line names, with where it was placed last before (-1: never) and where
        // the last fsync of its own had ended before (-1: never).
        struct Picture {
            QString name;
            qsizetype placedAt = -1;
            qsizetype syncedAt = -1;
        };
        QList<Picture> pictures;
    };
    std::vector<Write> writes;
    std::vector<qsizetype> folderSyncs;
    // A syncfs of the whole file system, which waits for every other program's writes on it.
    bool fileSystemSynced = false;
    // Each journal's last fdatasync or fsync of its own.
    QHash<QString, qsizetype> lastFileSync;

    // strace's options for a trace that tells all this, written to `path`.
    static QStringList Options(const QString &path)
    {
        return {"-y",
                "-s",
                "1000000",
                "-o",
                path,
                "-e",
                "trace=openat,write,fdatasync,fsync,syncfs,rename,renameat,renameat2,linkat"};
    }

    // Reads the trace; defined below the test class, where moc no longer looks for classes.
    explicit JournalTrace(const QString &path);

    QStringList Written() const
    {
        QStringList journals;
        for (const Write &write : writes) {
            if (!journals.contains(write.journal))
                journals << write.journal;
        }
        journals.sort();
        return journals;
    }

    qsizetype LastWrite(const QString &journal) const
    {
        qsizetype last = -1;
        for (const Write &write : writes)
            last = write.journal == journal ? write.at : last;
        return last;
    }

    // Whether the journal's last write was followed by a sync of its own.
    bool SyncedAfterItsLastWrite(const QString &journal) const
    {
        return lastFileSync.value(journal, -1) > LastWrite(journal);
    }
};

bool StraceMissing()
{
    return QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty();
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
    void syncedOnEveryEnd_data();
    void syncedOnEveryEnd();
    void batchCutShort_data();
    void batchCutShort();
    void killedWhileCompacting_data();
    void killedWhileCompacting();
    void checkKilledAtASeam_data();
    void checkKilledAtASeam();

private:
    void CheckRecordsTellTheTruth();
    void CheckNoLeftovers();
    void CheckTheNextRunHoldsAll(const QStringList &list);
    // The checks above look at the rig's folder, with no facts, after `download` or not.
    void Look(const ChildRig &rig, bool download)
    {
        dir_ = &rig.dir;
        withFacts_ = false;
        download_ = download;
    }

    const test::TempProgramDir *dir_ = nullptr;
    bool withFacts_ = false;
    bool download_ = false;
};

JournalTrace::JournalTrace(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("no trace at %s", qPrintable(path));
    const QByteArrayList lines = file.readAll().split('\n');
    static const QRegularExpression placing(
        QStringLiteral(R"re((?:rename(?:at2?)?|linkat)\(.*"[^"]*/images/(img_\d+\.jpg)")re"));
    static const QRegularExpression recordWrite(
        QStringLiteral(R"re(write\(\d+<[^>]*/images/(index|hashes)\.txt>, "(.*)")re"));
    static const QRegularExpression recordSync(
        QStringLiteral(R"re(f(?:data)?sync\(\d+<[^>]*/images/(index|hashes)\.txt>\) = 0)re"));
    static const QRegularExpression name(QStringLiteral(R"re(img_\d+\.jpg)re"));
    // An fsync of a picture or of the folder, told whole or as its start (on a thread of the pool,
    // beside others); and the end of one that was told in two parts, by the thread's id.
    static const QRegularExpression syncStart(
        QStringLiteral(R"re(^(\d+) +fsync\(\d+<[^>]*/images(?:/(img_\d+\.jpg))?>(\) += 0| <unfinished))re"));
    static const QRegularExpression syncEnd(QStringLiteral(R"re(^(\d+) +<\.\.\. fsync resumed>\) += 0)re"));
    QHash<QString, qsizetype> placedAt;
    QHash<QString, qsizetype> syncedAt;
    // What each thread's unfinished fsync is of: a picture's name, or "" for the folder.
    QHash<QString, QString> pending;
    const auto ended = [&](const QString &picture, qsizetype at) {
        if (picture.isEmpty())
            folderSyncs.push_back(at);
        else
            syncedAt[picture] = at;
    };
    for (qsizetype at = 0; at < lines.size(); ++at) {
        const QString line = QString::fromUtf8(lines[at]);
        fileSystemSynced = fileSystemSynced || line.contains(QStringLiteral("syncfs("));
        if (const auto placed = placing.match(line); placed.hasMatch()) {
            placedAt[placed.captured(1)] = at;
        } else if (const auto start = syncStart.match(line); start.hasMatch()) {
            if (start.captured(3).startsWith(u')'))
                ended(start.captured(2), at);
            else
                pending[start.captured(1)] = start.captured(2);
        } else if (const auto end = syncEnd.match(line); end.hasMatch() && pending.contains(end.captured(1))) {
            ended(pending.take(end.captured(1)), at);
        } else if (const auto write = recordWrite.match(line); write.hasMatch()) {
            Write written{.journal = write.captured(1),
                          .at = at,
                          .lastFolderSync = folderSyncs.empty() ? -1 : folderSyncs.back(),
                          .pictures = {}};
            for (auto each = name.globalMatch(write.captured(2)); each.hasNext();) {
                const QString picture = each.next().captured(0);
                written.pictures.push_back({picture, placedAt.value(picture, -1), syncedAt.value(picture, -1)});
            }
            writes.push_back(std::move(written));
        } else if (const auto synced = recordSync.match(line); synced.hasMatch()) {
            lastFileSync[synced.captured(1)] = at;
        }
    }
}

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
        bool matches = file.isFile() && file.size() == fields[2].toLongLong() &&
                       file.lastModified().toMSecsSinceEpoch() == fields[3].toLongLong();
        // Size and time alone can match a file replaced before its new record was written: where
        // the record has its hash line, the inode tells the two apart, as the program's look-up does.
        const QByteArrayList hash = hashes.value(fields[1]);
        struct stat info {};
        if (matches && hash.size() == 5 && hash[1] == fields[2] && hash[2] == fields[3])
            matches = ::stat(QFile::encodeName(file.filePath()).constData(), &info) == 0 &&
                      QByteArray::number(qulonglong(info.st_ino)) == hash[4];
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
        QVERIFY2(bytes.startsWith(came.left(2)) && bytes.endsWith(came.mid(2)) && FindXmpPacket(bytes),
                 fields[1].constData());
    }
}

// The command killed a moment ago left only true records; the next run finishes with nothing
// left over, and holds every picture of its list, each true.
void TestKilledCopy::CheckTheNextRunHoldsAll(const QStringList &list)
{
    CheckRecordsTellTheTruth();
    QStringList shown;
    RunCommand(false, dir_->Path(), list, &shown);
    QVERIFY2(shown.size() == 1 && shown[0].endsWith(u" 0 fehlgeschlagen."), qPrintable(shown.join(u'\n')));
    CheckNoLeftovers();
    CheckRecordsTellTheTruth();
    ImageIndex index(dir_->Path());
    index.Load();
    for (const QString &line : list)
        QVERIFY2(index.Holds(ImageIndex::KeyOf(line)), qPrintable(line));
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
                    {QStringLiteral("child"), download ? QStringLiteral("download") : QStringLiteral("new"), dir.Path(),
                     listFile});
        QVERIFY(child.waitForStarted());
        const int killAfter = random.bounded(20, 200);
        QTest::qWait(killAfter);
        // Once the child has ended, its pid is 0, and kill(0) would hit this process's own group.
        if (child.state() == QProcess::Running && child.processId() > 0)
            ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.state() == QProcess::NotRunning || child.waitForFinished());
        const QStringList files = dir.ImagesFolder();
        const auto leftovers =
            std::count_if(files.cbegin(), files.cend(), [](const QString &name) { return IsLeftoverName(name); });
        qInfo("round %d: killed after %d ms, %s, %lld files left over", round, killAfter,
              child.exitStatus() == QProcess::CrashExit ? "while running" : "after its end", qlonglong(leftovers));
        CheckTheNextRunHoldsAll(list);
        if (QTest::currentTestFailed())
            return;
        held = list;
    }
}

void TestKilledCopy::syncedBeforeRecorded_data()
{
    killedAtRandomMoments_data();
}

// A real run under strace: before each write that holds a record, its picture was placed, then
// synced by an fsync of its own, and the folder synced after it; index.txt and hashes.txt are
// synced after their last write. The file system as a whole is never synced.
void TestKilledCopy::syncedBeforeRecorded()
{
    QFETCH(bool, download);
    if (StraceMissing())
        QSKIP("strace is not installed");
    const ChildRig rig("s", 150);
    QVERIFY(rig.Ready());
    const QString traceFile = rig.dir.File("trace.txt");
    QCOMPARE(RunChild(JournalTrace::Options(traceFile), download ? "download" : "new", rig.dir), 0);
    const JournalTrace trace(traceFile);
    qsizetype records = 0;
    for (const JournalTrace::Write &write : trace.writes) {
        for (const JournalTrace::Write::Picture &picture : write.pictures) {
            const QString where = picture.name + " recorded at line " + QString::number(write.at);
            QVERIFY2(picture.placedAt >= 0, qPrintable(picture.name));
            QVERIFY2(picture.placedAt < picture.syncedAt, qPrintable(where + " before its own sync"));
            QVERIFY2(picture.placedAt < write.lastFolderSync, qPrintable(where + " before the folder's sync"));
            ++records;
        }
    }
    QCOMPARE(records, qsizetype(2 * 150));
    QVERIFY(!trace.fileSystemSynced);
    for (const QString &journal : {QStringLiteral("index"), QStringLiteral("hashes")})
        QVERIFY2(trace.lastFileSync.value(journal, -1) > trace.LastWrite(journal), qPrintable(journal));
}

void TestKilledCopy::killedAtASeam_data()
{
    QTest::addColumn<bool>("download");
    QTest::addColumn<QString>("seam");
    for (const bool download : {false, true}) {
        const char *command = download ? "Download: " : "Neue Bilder: ";
        // strace kills the child as it enters the call: the first sync comes right after the
        // first batch was placed, the first fdatasync right after the last records.
        QTest::newRow(qPrintable(QString(command) + "after placing")) << download << "fsync:signal=KILL:when=1";
        QTest::newRow(qPrintable(QString(command) + "after the last records"))
            << download << "fdatasync:signal=KILL:when=1";
    }
}

// Killed at a seam between placing and recording: every record is true, the next run leaves no
// leftover and holds every picture, and nothing is lost.
void TestKilledCopy::killedAtASeam()
{
    QFETCH(bool, download);
    QFETCH(QString, seam);
    if (StraceMissing())
        QSKIP("strace is not installed");
    const ChildRig rig("k", 150);
    QVERIFY(rig.Ready());
    Look(rig, download);
    QVERIFY2(KilledAtSeam(seam, download ? "download" : "new", rig.dir), "the child was not killed at its seam");
    CheckTheNextRunHoldsAll(rig.list);
}

void TestKilledCopy::syncedOnEveryEnd_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("end");
    // The journals the command writes to.
    QTest::addColumn<QStringList>("written");
    const QStringList both{"hashes", "index"};
    QTest::newRow("Neue Bilder: a file adopted, one removed, nothing new") << "new"
                                                                           << "nothing new" << both;
    QTest::newRow("Neue Bilder: a file adopted, one removed, then no free number") << "new"
                                                                                   << "no free number" << both;
    QTest::newRow("Kopie prüfen: a file changed, one without its hash line") << "check"
                                                                             << "checked" << both;
    QTest::newRow("Kopie prüfen: the hash line cannot be written") << "check"
                                                                   << "hashes held" << QStringList{"index"};
}

// The lines written beside the batches of new pictures (a moved file adopted, a removal, the
// marks of "Kopie prüfen") are synced before the command ends: also where it ends early, and
// after a line that could not be written.
void TestKilledCopy::syncedOnEveryEnd()
{
    QFETCH(QString, command);
    QFETCH(QString, end);
    QFETCH(QStringList, written);
    if (StraceMissing())
        QSKIP("strace is not installed");
    const ChildRig rig("h", 3);
    QVERIFY(rig.Ready());
    const test::TempProgramDir &dir = rig.dir;
    QVERIFY(QDir(dir.Path()).mkdir("tmp"));
    // img_0, img_1 and img_2, each with its record and hash line.
    const QStringList &held = rig.list;
    RunCommand(false, dir.Path(), held, nullptr);
    QStringList list = held;
    const auto setTime = [&dir](const QString &name, const QDateTime &time) {
        QFile file(dir.File("images/" + name));
        return file.open(QIODevice::ReadWrite) && file.setFileTime(time, QFileDevice::FileModificationTime);
    };
    std::optional<test::HeldFile> hashesHeld;
    if (command == "new") {
        // Moved in time: read once and adopted. Removed: its removal line is written.
        QVERIFY(setTime("img_0.jpg", QFileInfo(dir.File("images/img_0.jpg")).lastModified().addSecs(-3600)));
        QVERIFY(QFile::remove(dir.File("images/img_1.jpg")));
        if (end == "no free number") {
            dir.Write("images/img_999999999999999.jpg", "the last one");
            list.prepend(rig.server.Url("/p/new_7.jpg"));
        }
    } else {
        // Checked in the journal's order: the changed img_2 first, whose mark is written, and
        // img_0 last, whose hash line then fails where its file is held.
        QByteArrayList records = dir.Read("images/index.txt").split('\n');
        records.removeAll(QByteArray());
        std::sort(records.begin(), records.end(),
                  [](const QByteArray &a, const QByteArray &b) { return a.split('\t')[1] > b.split('\t')[1]; });
        dir.Write("images/index.txt", records.join('\n') + '\n');
        // Other bytes under the same size and time.
        const QDateTime time = QFileInfo(dir.File("images/img_2.jpg")).lastModified();
        QByteArray bytes = dir.Read("images/img_2.jpg");
        bytes[bytes.size() / 2] = bytes[bytes.size() / 2] == 'x' ? 'y' : 'x';
        dir.Write("images/img_2.jpg", bytes);
        QVERIFY(setTime("img_2.jpg", time));
        // Recorded last, as an older version did, without its hash line: it gets one.
        QByteArrayList hashLines = dir.Read("images/hashes.txt").split('\n');
        hashLines.removeIf([](const QByteArray &line) { return line.startsWith("img_0.jpg\t"); });
        dir.Write("images/hashes.txt", hashLines.join('\n'));
        if (end == "hashes held")
            hashesHeld.emplace(dir.File("images/hashes.txt"), LOCK_SH);
    }
    dir.Write("list.txt", list.join(u'\n').toUtf8());
    const QString traceFile = dir.File("trace.txt");
    QCOMPARE(RunChild(JournalTrace::Options(traceFile), command, dir), 0);
    const JournalTrace trace(traceFile);
    QCOMPARE(trace.Written(), written);
    for (const QString &journal : written)
        QVERIFY2(trace.SyncedAfterItsLastWrite(journal), qPrintable(journal));
}

void TestKilledCopy::batchCutShort_data()
{
    QTest::addColumn<bool>("download");
    QTest::newRow("Neue Bilder ergänzen") << false;
    QTest::newRow("Download") << true;
}

// The records of a batch that are cut short by a full disk are taken back with the batch: "Neue
// Bilder ergänzen" removes the batch's pictures, and a record left of one would say that the
// user removed it, so that it would never be fetched again.
void TestKilledCopy::batchCutShort()
{
    QFETCH(bool, download);
    const ChildRig rig("c", 150);
    QVERIFY(rig.Ready());
    Look(rig, download);
    // Records of other files, up to where the first record of a batch still fits and the second
    // is cut short: a largest file size stands in for the full disk, which a write meets as
    // soon as it needs a block more.
    constexpr qint64 Largest = 64 * 1024;
    QByteArray records;
    for (int i = 0; records.size() < Largest - 60 - 26; ++i)
        records += QStringLiteral("/o/%1\told_%1.jpg\t1\t1\r\n").arg(i, 6, 10, QChar(u'0')).toUtf8();
    records += QByteArray(Largest - 60 - records.size() - 2, 'o') + "\r\n";
    rig.dir.Write("images/index.txt", records);
    QCOMPARE(RunChild({}, download ? "download" : "new", rig.dir, {QString::number(Largest)}), 0);
    QCOMPARE(rig.dir.Read("images/index.txt").size(), records.size());
    CheckTheNextRunHoldsAll(rig.list);
}

void TestKilledCopy::killedWhileCompacting_data()
{
    QTest::addColumn<QString>("seam");
    // hashes.txt is rewritten first, then index.txt: each new file synced, renamed over the old
    // one, and the folder synced.
    QTest::newRow("hashes.txt written, not synced") << "fsync:signal=KILL:when=1";
    QTest::newRow("hashes.txt synced, not in place") << "rename:signal=KILL:when=1";
    QTest::newRow("hashes.txt in place, the folder not synced") << "fsync:signal=KILL:when=2";
    QTest::newRow("index.txt synced, not in place") << "rename:signal=KILL:when=2";
}

// Killed while the start of a command rewrites the journals without their superseded lines:
// every record is true, the next run removes the new file left over, rewrites them, and holds
// every picture.
void TestKilledCopy::killedWhileCompacting()
{
    QFETCH(QString, seam);
    if (StraceMissing())
        QSKIP("strace is not installed");
    const ChildRig rig("r", 20);
    QVERIFY(rig.Ready());
    Look(rig, true);
    // Each "Download" of the list supersedes every record and hash line of the one before.
    RunCommand(true, rig.dir.Path(), rig.list, nullptr);
    RunCommand(true, rig.dir.Path(), rig.list, nullptr);
    QCOMPARE(rig.dir.Read("images/hashes.txt").count("\r\n"), 40);
    QVERIFY2(KilledAtSeam(seam, "new", rig.dir), "the child was not killed at its seam");
    CheckTheNextRunHoldsAll(rig.list);
    QCOMPARE(rig.dir.Read("images/hashes.txt").count("\r\n"), 20);
    QCOMPARE(rig.dir.Read("images/index.txt").count("\r\n"), 20);
}

void TestKilledCopy::checkKilledAtASeam_data()
{
    QTest::addColumn<QString>("seam");
    // "Kopie prüfen" writes its report (tmp/pruefung.txt: written, synced, renamed into place, the
    // folder synced) and the marks of the changed files in index.txt, then syncs index.txt.
    QTest::newRow("the report written, not synced") << "fsync:signal=KILL:when=1";
    QTest::newRow("the report synced, not in place") << "rename:signal=KILL:when=1";
    QTest::newRow("the marks written, not synced") << "fdatasync:signal=KILL:when=1";
}

// "Kopie prüfen" killed at a seam of its writes: every file marked as changed in index.txt is in
// the report, and after the next check "Neue Bilder ergänzen" fetches every changed picture again.
void TestKilledCopy::checkKilledAtASeam()
{
    QFETCH(QString, seam);
    if (StraceMissing())
        QSKIP("strace is not installed");
    const ChildRig rig("p", 6);
    QVERIFY(rig.Ready());
    QVERIFY(QDir(rig.dir.Path()).mkdir("tmp"));
    RunCommand(false, rig.dir.Path(), rig.list, nullptr);
    // Other bytes in three of the pictures, under the same size and time.
    const QStringList changed{"img_1.jpg", "img_3.jpg", "img_4.jpg"};
    for (const QString &name : changed) {
        const QString path = rig.dir.File("images/" + name);
        const QDateTime time = QFileInfo(path).lastModified();
        QByteArray bytes = rig.dir.Read("images/" + name);
        bytes[bytes.size() / 2] = bytes[bytes.size() / 2] == 'x' ? 'y' : 'x';
        rig.dir.Write("images/" + name, bytes);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite) && file.setFileTime(time, QFileDevice::FileModificationTime));
    }
    QVERIFY2(KilledAtSeam(seam, "check", rig.dir), "the child was not killed at its seam");
    // The marks are records of the key "-".
    const QByteArray index = rig.dir.Read("images/index.txt");
    const QByteArray report = rig.dir.Read("tmp/pruefung.txt");
    for (const QByteArray &line : index.split('\n')) {
        if (line.startsWith("-\t"))
            QVERIFY2(report.contains("verändert\t" + line.split('\t')[1] + "\r\n"), line.constData());
    }
    QStringList shown;
    RunCommand(QStringLiteral("check"), rig.dir.Path(), {}, &shown);
    shown.clear();
    RunCommand(false, rig.dir.Path(), rig.list, &shown);
    QCOMPARE(shown, QStringList{"Neue Bilder: 3 gespeichert, 3 schon vorhanden, 0 fehlgeschlagen."});
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if ((args.size() == 5 || args.size() == 6) && args[1] == u"child")
        return Child(args);
    TestKilledCopy test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_killedcopy.moc"
