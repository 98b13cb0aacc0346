/*
 * Tests for the copy check, which reads each stored picture against the records in
 * images/index.txt and images/hashes.txt. CheckRig serves pictures over a loopback HTTP server,
 * stores three of them with RunNewImagesCommand, and collects every caption and message in shown.
 * The tests then damage the copy: bytes changed in place, files removed, records without hashes,
 * and names that hold no regular file. They check the summary, the report in tmp/pruefung.txt, and
 * that the next "Neue Bilder ergänzen" fetches again what the check marked. Further tests run the
 * executable with --pruefen for its exit codes, and trigger the window's menu items.
 */
#include "app/Unit1.h"
#include "downloader/CopyCheck.h"
#include "downloader/NewImagesCommand.h"
#include "loopback/LoopbackServer.h"
#include "tests/support/HeldFile.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TempProgramDir.h"

#include <QAction>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kalvuna;
using loopback::Answer;
using loopback::HttpAnswer;
using loopback::LoopbackServer;

namespace {

// This is the caption prefix that the check's progress and stop messages start with, such as
// "<Title> Kopie prüfen: 3 von 3".
const QString Title = QStringLiteral("Kalvuna 0.1b");

// The check's final message, with its counts in this order: whole, changed, removed, unhashed.
QString Summary(int whole, int changed, int removed, int unhashed)
{
    return QStringLiteral("Kopie geprüft: %1 heil, %2 verändert, %3 entfernt, %4 ohne Prüfsumme.")
        .arg(whole)
        .arg(changed)
        .arg(removed)
        .arg(unhashed);
}

// A program folder with pictures a, b, c stored by "Neue Bilder ergänzen" (img_0 to img_2).
struct CheckRig {
    LoopbackServer server{LoopbackServer::Scheme::Http};
    test::TempProgramDir dir;
    QStringList shown;
    QList<std::pair<qsizetype, qsizetype>> progress;
    StopSignal stop;
    QStringList list;
    bool fetchRemoved = false;

    CheckRig()
    {
        // Each picture's body is "picture " followed by the request target and 3000 'x' bytes.
        // This keeps pictures apart by their address and makes each file long enough for Rot's
        // write at offset 100.
        server.SetHandler([](const loopback::Request &request) {
            return Answer{HttpAnswer(200, "picture " + request.target + QByteArray(3000, 'x'))};
        });
        const bool folders = QDir(dir.Path()).mkdir("images") && QDir(dir.Path()).mkdir("tmp");
        // The list runs c, b, a, yet the tests below find a in img_0, b in img_1 and c in img_2,
        // so the pictures are stored from the end of the list upward.
        list = QStringList{server.Url("/p/c_7.jpg"), server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")};
        Run(RunNewImagesCommand);
        ready_ = folders && dir.Exists("images/img_0.jpg") && dir.Exists("images/img_1.jpg") &&
                 dir.Exists("images/img_2.jpg");
        // Messages from the set-up run are dropped, so each test sees only its own.
        shown.clear();
    }
    // Whether the set-up held, the three pictures stored; each test checks it first.
    bool Ready() const { return ready_; }

    DownloadCommandParts Parts(const LineBuffer &lines)
    {
        // The parts point at the loopback server's CA and show captions and messages together in
        // shown. fetchRemoved is read at each call, so changing the field changes the next Run.
        UrlDownloadOptions options;
        options.replaceRootsCaFile = LoopbackServer::CaFile();
        return {
            .resultList = lines,
            .programDir = dir.Path(),
            .programTitle = Title,
            .setCaption = [this](const QString &caption) { shown << caption; },
            .showMessage = [this](const QString &text) { shown << text; },
            .downloadOptions = options,
            .stop = &stop,
            .showProgress =
                [this](qsizetype done, qsizetype total) {
                    progress << std::pair{done, total};
                },
            .showSilence = nullptr,
            .showSummary = nullptr,
            .lockHeld = false,
            .outcome = nullptr,
            .fetchRemoved = fetchRemoved,
        };
    }
    // The list is copied into a new buffer on each call, so a command never changes rig.list.
    void Run(void (*command)(const DownloadCommandParts &))
    {
        LineBuffer lines;
        for (const QString &line : list)
            lines.Append(line);
        command(Parts(lines));
    }
    CopyCheckOutcome Check()
    {
        // The check is handed an empty result list; what it checks comes from the program folder.
        const LineBuffer none;
        return RunCopyCheck(Parts(none));
    }
    // Other bytes in place: the same length, the same time, the same inode.
    void Rot(const QString &name)
    {
        const QByteArray path = QFile::encodeName(dir.File("images/" + name));
        struct stat before {};
        QCOMPARE(::stat(path.constData(), &before), 0);
        const int fd = ::open(path.constData(), O_WRONLY);
        QVERIFY(fd >= 0);
        // Byte 100 lies in the 'x' padding, because "picture /p/b_7.jpg" is only 18 characters
        // long. So this write always changes a byte and never extends the file.
        QCOMPARE(::pwrite(fd, "R", 1, 100), ssize_t(1));
        ::close(fd);
        // utimensat takes the access time first and the modification time second; putting back
        // both values taken before the write hides the change from any size or time comparison.
        const timespec times[2] = {before.st_atim, before.st_mtim};
        QCOMPARE(::utimensat(AT_FDCWD, path.constData(), times, 0), 0);
    }

    // The recorded files in the order of their records, which is the order of the check.
    QStringList Recorded() const
    {
        QStringList names;
        // Records are tab-separated with the file name second. For example,
        // "/p/o_7.jpg\timg_9.jpg\t16\t<ms>\r" gives "img_9.jpg". The trailing \r stays in a later
        // field, and the empty last line gives no name.
        for (const QByteArray &line : dir.Read("images/index.txt").split('\n')) {
            const QString name = QString::fromUtf8(line).section(u'\t', 1, 1);
            if (!name.isEmpty())
                names << name;
        }
        return names;
    }
    // Puts something that is no regular file in the place of a picture: a "folder", a "fifo", or
    // a "link" to a copy of its bytes outside the folder, with its time.
    void Replace(const QString &name, const QString &kind)
    {
        const QString path = dir.File("images/" + name);
        const QString elsewhere = dir.File("elsewhere.jpg");
        if (kind == "link") {
            QVERIFY(QFile::copy(path, elsewhere));
            QFile copy(elsewhere);
            QVERIFY(copy.open(QIODevice::ReadWrite));
            // The copy gets the picture's modification time, so the link leads to the same bytes
            // and time as the record, and only its not being a regular file sets it apart.
            QVERIFY(copy.setFileTime(QFileInfo(path).lastModified(), QFileDevice::FileModificationTime));
        }
        // The picture is removed first, because mkdir, mkfifo and link all fail when the name is
        // already taken.
        QVERIFY(QFile::remove(path));
        if (kind == "folder")
            QVERIFY(QDir().mkdir(path));
        else if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
        else
            QVERIFY(QFile::link(elsewhere, path));
    }

private:
    bool ready_ = false;
};

// kalvuna --pruefen on the folder: the exit code and standard output.
std::pair<int, QString> CheckWithoutWindow(const test::TempProgramDir &dir)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(KALVUNA_EXECUTABLE),
                  {QStringLiteral("--pruefen"), QStringLiteral("--ordner"), dir.Path()});
    // This helper returns a value, so QVERIFY cannot be used inside it; a hang aborts the whole
    // run instead.
    if (!process.waitForFinished(60000))
        qFatal("the program did not end");
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput())};
}

} // namespace

class TestCopyCheck : public QObject {
    Q_OBJECT
private slots:
    void bitRotFoundAndFetchedAgain();
    void removedAndUnhashed();
    void stopped();
    void notARegularFile_data();
    void notARegularFile();
    void fetchedAgainIsNotRemoved();
    void withoutWindow_data();
    void withoutWindow();
    void readOnlyFolder();
    void menuItems();
};

// Bytes changed in place, with the time and the inode kept: only reading tells, and the next
// "Neue Bilder ergänzen" fetches that picture again, the changed file left as it is.
void TestCopyCheck::bitRotFoundAndFetchedAgain()
{
    CheckRig rig;
    QVERIFY(rig.Ready());
    rig.Rot("img_1.jpg");
    const QByteArray rotten = rig.dir.Read("images/img_1.jpg");
    const CopyCheckOutcome outcome = rig.Check();
    // Pictures a and c are whole, and b, rotted as img_1, is the one changed.
    QCOMPARE(rig.shown.back(), Summary(2, 1, 0, 0));
    QCOMPARE(outcome.changed, 1);
    QCOMPARE(rig.dir.Read("tmp/pruefung.txt"), QByteArray("verändert\timg_1.jpg\r\n"));
    QCOMPARE(rig.progress.back(), (std::pair<qsizetype, qsizetype>{3, 3}));
    QVERIFY(rig.shown.contains(Title + " Kopie prüfen: 3 von 3"));
    rig.shown.clear();
    // Only b is stored again, as img_3. The changed img_1 is left in place with its damaged bytes.
    rig.Run(RunNewImagesCommand);
    QCOMPARE(rig.shown.back(), QStringLiteral("Neue Bilder: 1 gespeichert, 2 schon vorhanden, 0 fehlgeschlagen."));
    QVERIFY(rig.dir.Read("images/img_3.jpg").startsWith("picture /p/b_7.jpg"));
    QCOMPARE(rig.dir.Read("images/img_1.jpg"), rotten);
    // The new file is whole; the changed one is no longer counted as a picture's.
    rig.shown.clear();
    rig.Check();
    // After the new fetch, the check counts img_3 and no longer reports img_1, so all three
    // pictures count as whole.
    QCOMPARE(rig.shown.back(), Summary(3, 0, 0, 0));
}

// A removed file is reported, and a record of the older form gets its hash line where it still
// matches its file.
void TestCopyCheck::removedAndUnhashed()
{
    CheckRig rig;
    QVERIFY(rig.Ready());
    QVERIFY(QFile::remove(rig.dir.File("images/img_0.jpg")));
    // "an older picture" is 16 bytes long, matching the size field in the record added next. The
    // record has no hash line, so the file counts as unhashed.
    rig.dir.Write("images/img_9.jpg", "an older picture");
    const qint64 ms = QFileInfo(rig.dir.File("images/img_9.jpg")).lastModified().toMSecsSinceEpoch();
    rig.dir.Write("images/index.txt",
                  rig.dir.Read("images/index.txt") + "/p/o_7.jpg\timg_9.jpg\t16\t" + QByteArray::number(ms) + "\r\n");
    rig.Check();
    // img_1 and img_2 are whole, img_0 is removed, and img_9 is unhashed. Because its size and
    // time still match, the check writes a hash line for it.
    QCOMPARE(rig.shown.back(), Summary(2, 0, 1, 1));
    QCOMPARE(rig.dir.Read("tmp/pruefung.txt"), QByteArray("entfernt\timg_0.jpg\r\n"));
    QVERIFY(rig.dir.Read("images/hashes.txt").contains("img_9.jpg\t16\t"));
    rig.shown.clear();
    rig.Check();
    // With its hash line written, img_9 now counts as whole.
    QCOMPARE(rig.shown.back(), Summary(3, 0, 1, 0));
}

void TestCopyCheck::stopped()
{
    CheckRig rig;
    QVERIFY(rig.Ready());
    rig.Rot("img_1.jpg");
    const QByteArray index = rig.dir.Read("images/index.txt");
    // The stop is requested before the check starts: the check must end early, leave index.txt
    // unchanged and write no report.
    rig.stop.Request();
    const CopyCheckOutcome outcome = rig.Check();
    QVERIFY(outcome.stopped);
    QVERIFY2(rig.shown.back().startsWith(Title + " Kopie prüfen abgebrochen nach "), qPrintable(rig.shown.back()));
    QCOMPARE(rig.dir.Read("images/index.txt"), index);
    QVERIFY(!rig.dir.Exists("tmp/pruefung.txt"));
}

void TestCopyCheck::notARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a folder") << "folder";
    QTest::newRow("a FIFO") << "fifo";
    QTest::newRow("a link to a copy of its bytes") << "link";
}

// A recorded name that holds no regular file counts as removed, and the check goes on past it:
// a changed file checked after it is marked, so that its picture is fetched again.
void TestCopyCheck::notARegularFile()
{
    QFETCH(QString, kind);
    CheckRig rig;
    QVERIFY(rig.Ready());
    const QStringList recorded = rig.Recorded();
    QCOMPARE(recorded.size(), 3);
    rig.Replace(recorded[0], kind);
    // A QVERIFY inside Replace returns only from Replace, so its failure is caught here before the
    // test goes on.
    if (QTest::currentTestFailed())
        return;
    // The last recorded file is changed, so it is checked after the name that holds no regular
    // file. Marking it shows that the check went on past that name.
    rig.Rot(recorded[2]);
    const CopyCheckOutcome outcome = rig.Check();
    // No message naming a file may appear; the name in the way is counted as removed, not reported
    // as an error.
    QCOMPARE(rig.shown.filter("Datei "), QStringList());
    QCOMPARE(rig.shown.back(), Summary(1, 1, 1, 0));
    QVERIFY(!outcome.unreadable);
    QCOMPARE(rig.dir.Read("tmp/pruefung.txt"),
             ("entfernt\t" + recorded[0] + "\r\nverändert\t" + recorded[2] + "\r\n").toUtf8());
    // Both pictures come again; the name in the way stays as it is.
    rig.shown.clear();
    rig.Run(RunNewImagesCommand);
    QCOMPARE(rig.shown.back(), QStringLiteral("Neue Bilder: 2 gespeichert, 1 schon vorhanden, 0 fehlgeschlagen."));
    // The name in the way is not replaced: only the link variant is still a symbolic link, and the
    // folder and FIFO stay as they were.
    QVERIFY(QFileInfo(rig.dir.File("images/" + recorded[0])).isSymLink() == (kind == "link"));
    rig.shown.clear();
    rig.Check();
    QCOMPARE(rig.shown.back(), Summary(3, 0, 0, 0));
}

// A picture fetched again through "Entfernte Bilder wieder holen" is in the copy: its removed
// file is no longer reported.
void TestCopyCheck::fetchedAgainIsNotRemoved()
{
    CheckRig rig;
    QVERIFY(rig.Ready());
    QVERIFY(QFile::remove(rig.dir.File("images/img_1.jpg")));
    rig.Check();
    QCOMPARE(rig.shown.back(), Summary(2, 0, 1, 0));
    // A plain run does not fetch the removed picture; only the run with fetchRemoved set stores
    // it.
    rig.Run(RunNewImagesCommand);
    rig.fetchRemoved = true;
    rig.shown.clear();
    rig.Run(RunNewImagesCommand);
    QCOMPARE(rig.shown.back(), QStringLiteral("Neue Bilder: 1 gespeichert, 2 schon vorhanden, 0 fehlgeschlagen."));
    rig.shown.clear();
    rig.Check();
    QCOMPARE(rig.shown.back(), Summary(3, 0, 0, 0));
    // The report file is still written, but it is empty when nothing was found.
    QCOMPARE(rig.dir.Read("tmp/pruefung.txt"), QByteArray());
}

void TestCopyCheck::withoutWindow_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("code");
    QTest::newRow("whole") << "whole" << 0;
    QTest::newRow("a removed file does not count") << "removed" << 0;
    QTest::newRow("changed") << "changed" << 1;
    QTest::newRow("a folder in a picture's place, then a changed file") << "folder" << 1;
    QTest::newRow("busy") << "busy" << 4;
    QTest::newRow("index unreadable") << "index folder" << 5;
    QTest::newRow("lock unreadable") << "lock folder" << 5;
}

void TestCopyCheck::withoutWindow()
{
    QFETCH(QString, kind);
    QFETCH(int, code);
    CheckRig rig;
    QVERIFY(rig.Ready());
    std::optional<test::HeldFile> held;
    QString out = Summary(3, 0, 0, 0) + u'\n';
    if (kind == "removed") {
        QVERIFY(QFile::remove(rig.dir.File("images/img_2.jpg")));
        // On standard output each finding is a line ending in \n, unlike the \r\n used in
        // tmp/pruefung.txt, and the summary comes last.
        out = "entfernt\timg_2.jpg\n" + Summary(2, 0, 1, 0) + u'\n';
    } else if (kind == "changed") {
        rig.Rot("img_0.jpg");
        out = "verändert\timg_0.jpg\n" + Summary(2, 1, 0, 0) + u'\n';
    } else if (kind == "folder") {
        const QStringList recorded = rig.Recorded();
        QCOMPARE(recorded.size(), 3);
        rig.Replace(recorded[0], kind);
        rig.Rot(recorded[2]);
        out = "entfernt\t" + recorded[0] + "\nverändert\t" + recorded[2] + u'\n' + Summary(1, 1, 1, 0) + u'\n';
    } else if (kind == "busy") {
        // An exclusive flock held on the lock file makes the folder busy. The expected exit code
        // is then 4, with nothing on standard output.
        held.emplace(rig.dir.File("images/.kalvuna.lock"), LOCK_EX);
        out.clear();
    } else if (kind == "index folder") {
        QVERIFY(QFile::remove(rig.dir.File("images/index.txt")));
        // A folder in the place of index.txt makes the records unreadable, which gives exit code
        // 5. The same happens for the lock file in the next branch.
        QVERIFY(QDir().mkdir(rig.dir.File("images/index.txt")));
        out.clear();
    } else if (kind == "lock folder") {
        QVERIFY(QFile::remove(rig.dir.File("images/.kalvuna.lock")));
        QVERIFY(QDir().mkdir(rig.dir.File("images/.kalvuna.lock")));
        out.clear();
    }
    const auto [exit, output] = CheckWithoutWindow(rig.dir);
    // On failure, the message shows the actual exit code together with the output.
    QVERIFY2(exit == code, qPrintable(QString::number(exit) + u' ' + output));
    QCOMPARE(output, out);
}

// A read-only folder is checked unlocked, and nothing is written: the names are told.
void TestCopyCheck::readOnlyFolder()
{
    if (geteuid() != 0)
        QSKIP("mounting a file system needs root");
    CheckRig rig;
    QVERIFY(rig.Ready());
    rig.Rot("img_2.jpg");
    const QString images = rig.dir.File("images");
    // The images folder is bind-mounted over itself, and only that mount is then remounted
    // read-only. The guard unmounts it even when a comparison fails.
    if (QProcess::execute("mount", {"--bind", images, images}) != 0)
        QSKIP("cannot mount here");
    const auto unmount = qScopeGuard([&images] { QProcess::execute("umount", {images}); });
    QCOMPARE(QProcess::execute("mount", {"-o", "remount,ro,bind", images}), 0);
    const auto [exit, output] = CheckWithoutWindow(rig.dir);
    QCOMPARE(exit, 1);
    QCOMPARE(output, "verändert\timg_2.jpg\n" + Summary(2, 1, 0, 0) + u'\n');
    // tmp lies outside the read-only mount, yet the check still writes no report there.
    QVERIFY(!rig.dir.Exists("tmp/pruefung.txt"));
}

// Both items under "Programm", run as "Download" runs.
void TestCopyCheck::menuItems()
{
    CheckRig rig;
    QVERIFY(rig.Ready());
    QVERIFY(QFile::remove(rig.dir.File("images/img_0.jpg")));
    FormOptions options;
    options.programDir = rig.dir.Path();
    options.replaceRootsCaFile = LoopbackServer::CaFile();
    TForm1 form(options);
    form.show();
    // The menu actions are looked up by object name, so changing their texts does not break the
    // lookup.
    auto *again = form.findChild<QAction *>("EntfernteBilderWiederHolen1");
    auto *check = form.findChild<QAction *>("KopiePruefen1");
    QVERIFY(again && check);
    QCOMPARE(again->text(), QStringLiteral("Entfernte Bilder &wieder holen"));
    QCOMPARE(check->text(), QStringLiteral("&Kopie prüfen"));
    const QList<QAction *> items = form.Programm1->actions();
    // "Kopie prüfen" must follow "Entfernte Bilder wieder holen" directly, and both must come
    // before "Beenden".
    QVERIFY(items.indexOf(check) == items.indexOf(again) + 1 && items.indexOf(check) < items.indexOf(form.Beenden1));
    test::ModalWatcher watcher;
    check->trigger();
    // img_0 was removed at the start, so the check finds two whole pictures and one removed.
    QTRY_VERIFY(watcher.Texts().contains(Summary(2, 0, 1, 0)));
    form.Memo2->Lines().SetText(rig.list.join("\r\n") + "\r\n");
    watcher.Clear();
    // A plain run leaves the removed picture alone and says so. Only the "wieder holen" item
    // fetches a again, as img_3.
    form.NeueBilderErgaenzen1->trigger();
    QTRY_VERIFY(watcher.Texts().contains(
        QStringLiteral("Neue Bilder: 0 gespeichert, 3 schon vorhanden, 0 fehlgeschlagen. 1 der vorhandenen Bilder "
                       "wurde aus dem Ordner entfernt und wird nicht wieder geholt.")));
    watcher.Clear();
    again->trigger();
    QTRY_VERIFY(
        watcher.Texts().contains(QStringLiteral("Neue Bilder: 1 gespeichert, 2 schon vorhanden, 0 fehlgeschlagen.")));
    QVERIFY(rig.dir.Read("images/img_3.jpg").startsWith("picture /p/a_7.jpg"));
}

// The form is a widget, so this test needs a full QApplication.
QTEST_MAIN(TestCopyCheck)
#include "tst_copycheck.moc"
