/*
 * Checks that the images folder's lock keeps two commands on one program folder apart, and that no
 * command runs when the lock's path is something other than a plain file. The window is a TForm1
 * driven through its widgets, and the run without a window is the real program started as a child
 * by RunWithoutWindow. Both talk to a ScriptedApi on loopback, where a Gate holds a page back so
 * the child starts at a known point of the window's crawl. Results are read from exit codes,
 * standard error, message box texts, the API's recorded requests and FolderState snapshots taken
 * before and after.
 */
#include "app/Unit1.h"
#include "downloader/DownloadCommand.h"
#include "downloader/ImagesFolder.h"
#include "downloader/NewImagesCommand.h"
#include "loopback/ApiPages.h"
#include "platform/files/TextFile.h"
#include "tests/crawler/ScriptedApi.h"
#include "tests/support/Gate.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/SpecialFile.h"
#include "tests/support/TempProgramDir.h"

#include <QDirIterator>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QtTest>

#include <cerrno>

using namespace kalvuna;
using namespace kalvuna::test;
using namespace kalvuna::loopback;

namespace {

// The scripted targets below contain this value literally, so the form and the child must both ask
// with it.
const QString Token = QStringLiteral("LockToken.3c9e");

// Every entry below the program folder with its size, so that "nothing touched" can be compared.
QStringList FolderState(const TempProgramDir &dir)
{
    // One line per entry, as path, a space and a size; the list is sorted so that two snapshots
    // can be compared whole.
    QStringList state;
    // Hidden and System bring dotfiles such as the lock, the staged transfer and a fifo into the
    // listing.
    QDirIterator each(dir.Path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (each.hasNext()) {
        const QFileInfo info(each.next());
        // Links, folders and special files all get -1, so only their presence counts; the index
        // written in lockPathNoFile, for example, is 8 + 1 + 9 + 2 bytes and shows as
        // "<path>/images/index.txt 20".
        state << info.filePath() + u' ' + QString::number(info.isSymLink() || !info.isFile() ? -1 : info.size());
    }
    // The iterator's order is not fixed, so the snapshot is sorted before it is compared.
    state.sort();
    return state;
}

// kalvuna --neue-bilder on the folder, with the token in a file of its own; the exit code and what
// it wrote to standard error.
std::pair<int, QString> RunWithoutWindow(const TempProgramDir &dir, const QString &host)
{
    const QString tokenFile = dir.File(QStringLiteral("token"));
    // The token file is written only when it is missing, so a second call on the same folder, or a
    // folder that lockPathNoFile has already prepared, keeps the file that is there.
    if (!QFile::exists(tokenFile)) {
        dir.Write(QStringLiteral("token"), Token.toUtf8() + '\n');
        // Owner-only read and write; tst_headless shows a token file that the group or others can
        // read refused with exit code 2.
        QFile::setPermissions(tokenFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without these variables the child has no display to reach, which is how the daily run is
    // meant to run.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    // Keeps a proxy set in the environment from catching the loopback requests.
    environment.insert(QStringLiteral("no_proxy"), QStringLiteral("127.0.0.1,localhost"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(KALVUNA_EXECUTABLE),
                  {QStringLiteral("--neue-bilder"), QStringLiteral("--ordner"), dir.Path(),
                   QStringLiteral("--api-host"), host, QStringLiteral("--ca-file"), LoopbackServer::CaFile(),
                   QStringLiteral("--token-file"), tokenFile});
    // The child gets 60 seconds; if it is still running, qFatal ends the whole test binary.
    if (!process.waitForFinished(60000))
        qFatal("the program did not end");
    // Only standard error is compared; standard output is never read here.
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardError())};
}

} // namespace

class TestFolderLock : public QObject {
    Q_OBJECT
private slots:
    void windowCrawlAndRunWithoutWindow();
    void lockPathNoFile_data();
    void lockPathNoFile();
};

// The window crawls while the daily run starts on the same folder: the run is refused before it
// asks for anything, and the crawl's working files are whole at its end.
void TestFolderLock::windowCrawlAndRunWithoutWindow()
{
    ScriptedApi api;
    TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"), "42\r\n");
    FormOptions options;
    options.programDir = dir.Path();
    options.apiHost = api.HostPort();
    options.replaceRootsCaFile = LoopbackServer::CaFile();
    // A retry pause that returns at once, so any retry the form makes costs the test no waiting.
    options.retryPause = [](int) {};
    TForm1 form(options);
    form.show();
    QVERIFY(QDir(dir.Path()).mkpath(QStringLiteral("images")));
    form.Edit2->setText(QStringLiteral("42"));
    form.Edit3->setText(Token);
    const QByteArray first = ("/v1/users/42/media/recent/?access_token=" + Token).toUtf8();
    const QByteArray second = ("/v1/cursor/2?access_token=" + Token).toUtf8();
    const QStringList page1 = Images("cdn", {"a_7", "b_7"});
    const QStringList page2 = Images("cdn", {"c_7"});
    // The first page names the second target, with scheme and loopback host, as its next page, so
    // the form asks for it once the first page has been read.
    api.Script(first, JsonAnswer(200, ApiPage(QStringLiteral("https://") + api.HostPort() + QString::fromUtf8(second),
                                              page1)));
    api.Script(second, JsonAnswer(200, ApiPage({}, page2)));
    // Requests for the second target wait at this gate until Open is called; Waiting() counts the
    // requests held there.
    Gate &secondPage = api.Hold(second);
    ModalWatcher boxes;
    std::pair<int, QString> other{-1, {}};
    QByteArray finishMeanwhile;
    // The run without a window comes while the second page is held back.
    WhenTrue(
        &form, [&secondPage] { return secondPage.Waiting() > 0; },
        [&] {
            // Read while the crawl is held between its pages, so only page 1's lines may be in the
            // list at this point (checked at 119).
            finishMeanwhile = dir.Read(QStringLiteral("tmp/scrape_finish.txt"));
            // The child runs to its end inside this callback, so the window's crawl stays held,
            // and its lock stays taken, for the whole of the child's run.
            other = RunWithoutWindow(dir, api.HostPort());
            // The second page is let through only after the child has exited.
            secondPage.Open();
        });
    form.Button1->click();
    // The button reads "Abbrechen" while the crawl runs; waiting for any other caption waits for
    // the crawl's end.
    QTRY_VERIFY(form.Button1->text() != QStringLiteral("Abbrechen"));
    // Exit code 4 and the busy message are what tst_headless's folderLocked expects when the lock
    // is held by another process.
    QCOMPARE(other.first, 4);
    QCOMPARE(other.second, FolderBusyMessage + u'\n');
    // Exactly the window's two pages were asked for, so the child refused before it sent any
    // request.
    QCOMPARE(api.Targets(), (QList<QByteArray>{first, second}));
    // Every address ends in CRLF, the last one included: two addresses give "a\r\nb\r\n".
    QCOMPARE(finishMeanwhile, (page1.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8());
    const QByteArray all = ((page1 + page2).join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8();
    QCOMPARE(dir.Read(QStringLiteral("tmp/scrape_finish.txt")), all);
    // The busy refusal reaches only the child's standard error and never appears as a message box
    // in the window.
    QVERIFY2(!boxes.Texts().contains(FolderBusyMessage), qPrintable(boxes.Texts().join(u'\n')));
}

void TestFolderLock::lockPathNoFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("command");
    // Four kinds times four commands make 16 rows, each named "command: kind", for example
    // "Download: fifo".
    for (const char *kind : {"symlink", "dangling symlink", "folder", "fifo"}) {
        for (const char *command : {"Crawle Bilder", "Download", "Neue Bilder ergänzen", "ohne Fenster"})
            QTest::newRow(qPrintable(QString(command) + ": " + kind)) << QString(kind) << QString(command);
    }
}

// Something at the lock's path that cannot be locked as a file: every command refuses with the
// file's error and touches nothing, rather than running unlocked beside another one.
void TestFolderLock::lockPathNoFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, command);
    ScriptedApi api;
    TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"), "42\r\n");
    dir.Write(QStringLiteral("token"), Token.toUtf8() + '\n');
    QFile::setPermissions(dir.File(QStringLiteral("token")), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QVERIFY(QDir(dir.Path()).mkpath(QStringLiteral("images")));
    QVERIFY(QDir(dir.Path()).mkpath(QStringLiteral("tmp")));
    // These working files stand in for earlier runs, so that any write, removal or cleanup by a
    // command would change the snapshot taken at 167.
    dir.Write(QStringLiteral("tmp/scrape_finish.txt"), "https://cdn/old.jpg\r\n");
    dir.Write(QStringLiteral("images/.img_0.jpg.3w5e11264sgsf.tmp"), "another run's transfer");
    dir.Write(QStringLiteral("images/index.txt"), "/old.jpg\timg_9.jpg\r\n");
    // The lock is images/.kalvuna.lock, the same file that tst_headless's folderLocked holds with
    // flock.
    const QString lock = dir.File(QStringLiteral("images/.kalvuna.lock"));
    int error = 0;
    if (kind == "symlink") {
        dir.Write(QStringLiteral("target"), {});
        QVERIFY(QFile::link(dir.File(QStringLiteral("target")), lock));
        // Both links expect ELOOP, whether or not the file they name exists.
        error = ELOOP;
    } else if (kind == "dangling symlink") {
        QVERIFY(QFile::link(dir.File(QStringLiteral("nowhere")), lock));
        error = ELOOP;
    } else if (kind == "folder") {
        QVERIFY(QDir().mkdir(lock));
        error = EISDIR;
    } else {
        MakeSpecialFile(lock, kind);
        error = EINVAL;
    }
    const QStringList before = FolderState(dir);
    // The expected refusal is built from the lock's path and the system text for the errno chosen
    // above.
    const QString refusal = CannotOpenMessage(lock, SystemErrorText(error));
    // A first page is scripted so that a command that did get past the lock would have something
    // to ask; 213 checks that nothing was asked.
    api.Script(("/v1/users/42/media/recent/?access_token=" + Token).toUtf8(),
               JsonAnswer(200, ApiPage({}, Images("cdn", {"a_7"}))));

    if (command == "ohne Fenster") {
        const auto [code, err] = RunWithoutWindow(dir, api.HostPort());
        // A lock path that cannot be opened gives exit code 5, not the 4 of a lock held by someone
        // else.
        QCOMPARE(code, 5);
        QCOMPARE(err, refusal + u'\n');
    } else if (command == "Crawle Bilder") {
        FormOptions options;
        options.programDir = dir.Path();
        options.apiHost = api.HostPort();
        options.replaceRootsCaFile = LoopbackServer::CaFile();
        TForm1 form(options);
        form.show();
        form.Edit2->setText(QStringLiteral("42"));
        form.Edit3->setText(Token);
        ModalWatcher boxes;
        form.Button1->click();
        QTRY_VERIFY(form.Button1->text() != QStringLiteral("Abbrechen"));
        QVERIFY2(boxes.Texts().contains(refusal), qPrintable(boxes.Texts().join(u'\n')));
    } else {
        // Both download commands get a list of one loopback address; lockHeld is false, so the
        // command has to take the lock itself.
        LineBuffer list;
        list.Append(api.Server().Url(QStringLiteral("/p/a_7.jpg")));
        QStringList shown;
        NewImagesOutcome outcome;
        const DownloadCommandParts parts{
            .resultList = list,
            .programDir = dir.Path(),
            .programTitle = QStringLiteral("Kalvuna"),
            .setCaption = [](const QString &) {},
            .showMessage = [&shown](const QString &text) { shown << text; },
            .downloadOptions = {},
            .stop = nullptr,
            .showProgress = nullptr,
            .showSilence = nullptr,
            .showSummary = nullptr,
            .lockHeld = false,
            .outcome = &outcome,
        };
        (command == "Download" ? RunDownloadCommand : RunNewImagesCommand)(parts);
        // Exactly one message, the refusal, with no second message after it.
        QCOMPARE(shown, QStringList{refusal});
        // RunNewImagesCommand reports the failure in its outcome as lockFailed and not as busy,
        // which keeps an unusable lock apart from a held one.
        if (command != "Download")
            QVERIFY(outcome.lockFailed && !outcome.busy);
    }
    QVERIFY(api.Server().Requests().empty());
    // The folder is unchanged, down to the staged transfer and the old list.
    QCOMPARE(FolderState(dir), before);
}

QTEST_MAIN(TestFolderLock)
#include "tst_folderlock.moc"
