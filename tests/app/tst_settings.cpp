/*
 * Tests how the window and the headless run of the program save and load the account ID in
 * account.txt and the access token in keyring entries, against a private keyring session that main
 * starts before any test. Helpers in the anonymous namespaces build windows on a temporary program
 * folder, write and read store entries and kalvuna.ini, and script a loopback HTTPS service whose
 * requested targets are compared at the end. TestSettings needs a working Secret Service: init
 * thaws the session and removes the TokenKey() entry before each test, and the tests clean up the
 * host and folder keys they write. TestSettingsWithoutService runs in a child process that
 * withoutSecretService starts with the --without-secret-service argument, which main removes
 * before handing the arguments to QTest. Many tests end by checking that the message-box watcher
 * saw nothing and that no file under the folder holds the token.
 */
#include "app/AccountSettings.h"
#include "app/Unit1.h"
#include "crawler/GraphPage.h"
#include "platform/files/TextFile.h"
#include "tests/crawler/ScriptedApi.h"
#include "tests/support/Gate.h"
#include "tests/support/HeldFile.h"
#include "tests/support/KeyringSession.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/SpecialFile.h"
#include "tests/support/TempProgramDir.h"
#include "tests/support/Utf16.h"
#include "ui/Dialogs.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kalvuna;

namespace {

// Start of the box text shown when the account ID reached the file but the keyring write failed;
// the tests without a service compare box texts against this prefix followed by a reason.
const QString StoreFailedOnSave = QStringLiteral(
    "Die Account-ID wurde gespeichert, das Access-Token konnte aber nicht im Schlüsselbund gespeichert werden. ");
// Prefix of the box text shown when the token read at start fails; startTellsAndDoesNotHang only
// checks that the text begins with it.
const QString StoreFailedOnLoad =
    QStringLiteral("Das gespeicherte Access-Token konnte nicht aus dem Schlüsselbund gelesen werden. ");

// The window, before the keyring has answered.
std::unique_ptr<TForm1> StartWithoutWaiting(const test::TempProgramDir &dir)
{
    // Only the program folder is set, so every other option keeps its default; the saved token is
    // then read back with StoredToken, under the built-in host's folder key.
    FormOptions options;
    options.programDir = dir.Path();
    return std::make_unique<TForm1>(options);
}

// The window once the stored token has been read.
std::unique_ptr<TForm1> StartIn(const test::TempProgramDir &dir)
{
    // Waits up to 20 seconds for the asynchronous token read; on a timeout it only warns, so the
    // test goes on and fails at its own comparisons instead.
    std::unique_ptr<TForm1> form = StartWithoutWaiting(dir);
    if (!QTest::qWaitFor([&] { return !form->TokenReadPending(); }, 20000))
        qWarning("the keyring did not answer");
    // A message about the answer is shown from the event loop.
    QTest::qWait(20);
    return form;
}

void Save(TForm1 &form, const QString &accountId, const QString &token)
{
    // setText fills the fields without key events, then the click runs the save; the tests check
    // results right after Save, so the click returns only once the save, keyring wait included, is
    // over.
    form.Edit2->setText(accountId);
    form.Edit3->setText(token);
    form.Button2->click();
}

// The folder's token as the program reads it: its own entry alone (a folder other than the
// default one has one of its own).
QString FolderToken(const QString &folder, const QString &host)
{
    return AccountSettings::TokenStore()
        .Read(AccountSettings(folder, host).FolderTokenKey())
        .value_or(QStringLiteral("<none>"));
}

// The folder's token as a version before the account IDs beside the tokens kept it.
void StoreToken(const test::TempProgramDir &dir, const QString &token,
                const QString &host = QStringLiteral(KALVUNA_API_HOST))
{
    // The default host makes this the entry StoredToken reads; tests on the Graph service pass
    // api.HostPort() so the entry lands under that host's folder key.
    AccountSettings::TokenStore().Write(AccountSettings(dir.Path(), host).FolderTokenKey(), token);
}

QString StoredToken(const test::TempProgramDir &dir)
{
    return FolderToken(dir.Path(), QStringLiteral(KALVUNA_API_HOST));
}

// Every file below the folder whose bytes contain the text.
QStringList FilesContaining(const QString &folder, const QByteArray &text)
{
    QStringList found;
    // Hidden and system entries are included and subfolders walked, so a token written to a dot
    // file or a nested folder is found too.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        // A file that cannot be opened is skipped rather than reported.
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text))
            found << file.fileName();
    }
    return found;
}

QStringList FilesIn(const test::TempProgramDir &dir)
{
    // Only entries directly in the folder, and files alone: a left-over temporary file beside
    // account.txt changes the list, while a folder named account.txt does not show in it.
    return QDir(dir.Path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

} // namespace

// Saving and loading against the Secret Service of a private keyring session.
class TestSettings : public QObject {
    Q_OBJECT
public:
    // The session is held by reference and must outlive the test object; main creates both in one
    // scope.
    explicit TestSettings(test::KeyringSession &session) : session_(session) {}

private slots:
    void init();
    void saveThenStartAgain();
    void loadFile_data();
    void loadFile();
    void noSettingsFile();
    void startWithNoRegularFile_data();
    void startWithNoRegularFile();
    void largeFile_data();
    void largeFile();
    void saveAndLoadWhole_data();
    void saveAndLoadWhole();
    void saveTwiceOverwrites();
    void tokenFromOldFileMovesToStore();
    void saveWhereFolderStands();
    void saveFailsMidWrite();
    void saveWhileFileIsHeld_data();
    void saveWhileFileIsHeld();
    void startWhileFileIsHeldByWriter();
    void keyringAnswersLateAtStart();
    void saveWaitsForTheKeyring();
    void saveWaitStopped();
    void tokenRefresh();
    void tokenRefreshRefused();
    void renewalAnswerChecked_data();
    void renewalAnswerChecked();
    void renewalBeforeCrawl_data();
    void renewalBeforeCrawl();
    void savingGraphTokenSetsItsTimes();
    void stopWhileStoringBeforeCrawl();
    void withoutSecretService();
    void tokenKeyOfHost_data();
    void tokenKeyOfHost();
    void otherHostKeepsTheRealToken();
    void eachFolderKeepsItsToken();
    void folderWithoutItsOwnToken_data();
    void folderWithoutItsOwnToken();
    void defaultFolderAndTheHostEntry_data();
    void defaultFolderAndTheHostEntry();
    void renewalUnderItsOwnKey_data();
    void renewalUnderItsOwnKey();

private:
    // Used to freeze and thaw the keyring between steps and to give the home folder searched for a
    // leaked token.
    test::KeyringSession &session_;
};

void TestSettings::init()
{
    // Qt runs this before each test: a test that froze the keyring and failed before thawing would
    // otherwise leave the next one waiting on the store.
    session_.Thaw();
    // Removes the entry under the key without a host, so no earlier test's token shows up in a new
    // window.
    AccountSettings::TokenStore().Remove(AccountSettings::TokenKey());
}

void TestSettings::saveThenStartAgain()
{
    test::TempProgramDir dir;
    test::ModalWatcher watcher;
    const QString token = QStringLiteral("IGQVJ-token-4711-geheim");
    {
        // The first window lives only in this block; it is destroyed before the checks, which then
        // see the file and the store as that window left them.
        auto form = StartIn(dir);
        QCOMPARE(form->Edit2->text(), QString());
        QCOMPARE(form->Edit3->text(), QString());
        Save(*form, QStringLiteral("17841400"), token);
    }
    // The ID is written with a CR LF ending and the token not at all: the token must be in the
    // store alone, found neither in the program folder nor under the keyring session's home.
    QCOMPARE(dir.Read(QStringLiteral("account.txt")), QByteArray("17841400\r\n"));
    QCOMPARE(StoredToken(dir), token);
    QCOMPARE(FilesContaining(dir.Path(), token.toUtf8()), QStringList());
    QCOMPARE(FilesContaining(session_.Home(), token.toUtf8()), QStringList());
    // Only account.txt is in the folder afterwards: no temporary or backup file is left by the
    // save.
    QCOMPARE(FilesIn(dir), QStringList{QStringLiteral("account.txt")});

    auto again = StartIn(dir);
    QCOMPARE(again->Edit2->text(), QStringLiteral("17841400"));
    QCOMPARE(again->Edit3->text(), token);
    // The watcher lived across both windows, so neither start nor save showed any box.
    QCOMPARE(watcher.Texts(), QStringList());
}

void TestSettings::loadFile_data()
{
    // Each row gives the raw bytes of account.txt, an optional store entry and the field contents
    // expected: a non-empty second line wins over the stored token, an empty or missing one lets
    // the stored token through.
    QTest::addColumn<QByteArray>("bytes");
    // An empty value here means the test leaves the store entry absent instead of writing an empty
    // one.
    QTest::addColumn<QString>("storedToken"); // empty: no entry in the store
    QTest::addColumn<QString>("accountId");
    QTest::addColumn<QString>("token");

    const QString stored = QStringLiteral("stored-token");
    const QString line2 = QStringLiteral("file-token");
    QTest::newRow("CR LF, one line") << QByteArray("42\r\n") << stored << "42" << stored;
    QTest::newRow("CR LF, no entry in the store") << QByteArray("42\r\n") << QString() << "42" << QString();
    QTest::newRow("no final line break") << QByteArray("42") << stored << "42" << stored;
    // LF and lone CR endings are both read as line breaks, so the second line's token is found
    // either way.
    QTest::newRow("LF line ends") << QByteArray("42\nfile-token\n") << stored << "42" << line2;
    QTest::newRow("lone CR line ends") << QByteArray("42\rfile-token\r") << stored << "42" << line2;
    QTest::newRow("second line with a token") << QByteArray("42\r\nfile-token\r\n") << stored << "42" << line2;
    // The third line is never taken as a token: only the second line counts, and here it is empty,
    // so the stored token shows.
    QTest::newRow("empty second line, token on the third")
        << QByteArray("42\r\n\r\nthird\r\n") << stored << "42" << stored;
    // A file without a byte order mark whose bytes are UTF-8 is expected to give the umlaut in the
    // account ID.
    QTest::newRow("8-bit code page") << QByteArray("Z\xc3\xbcrich\r\n") << stored << QStringLiteral("Zürich") << stored;
    // The UTF-8 byte order mark is dropped rather than becoming part of the account ID.
    QTest::newRow("UTF-8 mark") << QByteArray("\xef\xbb\xbf"
                                              "42\r\nfile-token\r\n")
                                << stored << "42" << line2;
    // The mark is prepended by hand and Utf16Bytes gets true here for little-endian, false below
    // for big-endian; the two rows also mix line endings.
    QTest::newRow("UTF-16 LE mark") << QByteArray("\xff\xfe") +
                                           test::Utf16Bytes(QStringLiteral("4ä2\nfile-token\r\n"), true)
                                    << stored << QStringLiteral("4ä2") << line2;
    QTest::newRow("UTF-16 BE mark") << QByteArray("\xfe\xff") +
                                           test::Utf16Bytes(QStringLiteral("4ä2\r\nfile-token"), false)
                                    << stored << QStringLiteral("4ä2") << line2;
    // An empty file or a bare line break gives an empty account ID but, unlike a missing file in
    // noSettingsFile, still lets the stored token in.
    QTest::newRow("empty file") << QByteArray() << stored << QString() << stored;
    QTest::newRow("one line break") << QByteArray("\r\n") << stored << QString() << stored;
    // Each line is cut to 4096 characters: 5000 sevens give 4096 sevens, and a 4097-character
    // second line without a final break gives 4096 t's.
    QTest::newRow("lines longer than 4096 characters")
        << QString(5000, u'7').toLatin1() + "\n" + QString(4097, u't').toLatin1() << stored << QString(4096, u'7')
        << QString(4096, u't');
}

void TestSettings::loadFile()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, storedToken);
    QFETCH(QString, accountId);
    QFETCH(QString, token);
    test::TempProgramDir dir;
    // With an empty column no entry is written, so the row's store holds nothing for the folder.
    if (!storedToken.isEmpty())
        StoreToken(dir, storedToken);
    dir.Write(QStringLiteral("account.txt"), bytes);
    test::ModalWatcher watcher;
    auto form = StartIn(dir);
    QCOMPARE(form->Edit2->text(), accountId);
    QCOMPARE(form->Edit3->text(), token);
    QCOMPARE(watcher.Texts(), QStringList());
    // Loading never rewrites the file: its bytes must be exactly those written.
    QCOMPARE(dir.Read(QStringLiteral("account.txt")), bytes);
}

void TestSettings::noSettingsFile()
{
    // A stored token without account.txt is not taken: the saved account is the file.
    test::TempProgramDir dir;
    StoreToken(dir, QStringLiteral("stored-token"));
    test::ModalWatcher watcher;
    auto form = StartIn(dir);
    QCOMPARE(form->Edit2->text(), QString());
    QCOMPARE(form->Edit3->text(), QString());
    // Starting must not create account.txt on its own.
    QVERIFY(!dir.Exists(QStringLiteral("account.txt")));

    // A folder named account.txt is no settings file either.
    QVERIFY(QDir(dir.Path()).mkdir(QStringLiteral("account.txt")));
    auto again = StartIn(dir);
    QCOMPARE(again->Edit2->text(), QString());
    QCOMPARE(again->Edit3->text(), QString());
    QCOMPARE(watcher.Texts(), QStringList());
}

void TestSettings::startWithNoRegularFile_data()
{
    QTest::addColumn<QString>("kind");
    // Three kinds of non-regular file: a named pipe, a symbolic link to the zero device, and a
    // socket, each made by MakeSpecialFile from the row's string.
    QTest::newRow("FIFO") << QStringLiteral("fifo");
    QTest::newRow("link to /dev/zero") << QStringLiteral("device link");
    QTest::newRow("socket") << QStringLiteral("socket");
}

void TestSettings::startWithNoRegularFile()
{
    QFETCH(QString, kind);
    test::TempProgramDir dir;
    StoreToken(dir, QStringLiteral("stored-token"));
    test::MakeSpecialFile(dir.File(QStringLiteral("account.txt")), kind);
    test::ModalWatcher watcher;
    // Start-up neither waits for a writer nor reads without end, and goes on after the box.
    auto form = StartIn(dir);
    // Exactly one critical box naming the path and the reason; the path is joined to the file name
    // with no separator, since dir.Path() already ends with one.
    QCOMPARE(watcher.Boxes().size(), size_t(1));
    QCOMPARE(watcher.Boxes().front().text,
             QStringLiteral("Datei %1account.txt kann nicht geöffnet werden. Keine reguläre Datei.").arg(dir.Path()));
    QCOMPARE(watcher.Boxes().front().icon, QMessageBox::Critical);
    // The stored token is not shown either, since the account file could not be read.
    QCOMPARE(form->Edit2->text(), QString());
    QCOMPARE(form->Edit3->text(), QString());
}

void TestSettings::largeFile_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<char>("fill"); // '\0': a hole, which takes no room on the disk
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<QString>("accountId");
    QTest::addColumn<QString>("token");

    // 300 MB of line feeds: every line is empty, so the ID is empty and, the second line being
    // empty too, the stored token shows.
    QTest::newRow("300 MB of line feeds") << QByteArray() << '\n'
                                          << QByteArray() << QString() << QStringLiteral("stored-token");
    // A hole of 300 MB of zero bytes follows "42": the first line is cut at 4096 characters, so
    // the ID is 42 plus 4094 NUL characters, and the line after the hole still gives the token.
    QTest::newRow("a first line of 300 MB")
        << QByteArray("42") << '\0' << QByteArray("\nfile-token\n") << QStringLiteral("42") + QString(4094, QChar(0))
        << QStringLiteral("file-token");
}

void TestSettings::largeFile()
{
    QFETCH(QByteArray, head);
    QFETCH(char, fill);
    QFETCH(QByteArray, tail);
    QFETCH(QString, accountId);
    QFETCH(QString, token);
    test::TempProgramDir dir;
    StoreToken(dir, QStringLiteral("stored-token"));
    QFile file(dir.File(QStringLiteral("account.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The number of bytes written between head and tail.
    constexpr qint64 size = 300'000'000;
    QVERIFY(file.write(head) == head.size());
    if (fill == '\0') {
        // resize extends the file with a hole of zero bytes, and the seek puts the tail after it
        // instead of right behind head.
        QVERIFY(file.resize(head.size() + size));
        QVERIFY(file.seek(head.size() + size));
    } else {
        // One-mebibyte blocks: the loop writes until at least size bytes, so with 1048576 bytes a
        // block it writes 287 blocks, 300,941,312 bytes, a little over size.
        const QByteArray block(1 << 20, fill);
        for (qint64 written = 0; written < size; written += block.size())
            QVERIFY(file.write(block) == block.size());
    }
    QVERIFY(file.write(tail) == tail.size());
    file.close();

    test::ModalWatcher watcher;
    // The file is complete and closed before the window starts reading it.
    auto form = StartIn(dir);
    QCOMPARE(form->Edit2->text(), accountId);
    QCOMPARE(form->Edit3->text(), token);
    QCOMPARE(watcher.Texts(), QStringList());
}

void TestSettings::saveAndLoadWhole_data()
{
    QTest::addColumn<QString>("accountId");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("file");
    // An empty ID still writes a line break, and the token is saved on its own in the store.
    QTest::newRow("empty account ID") << QString() << QStringLiteral("tok") << QByteArray("\r\n");
    QTest::newRow("empty token") << QStringLiteral("42") << QString() << QByteArray("42\r\n");
    // The whole text is saved and loaded even past what the field shows: 1000 digits in the file
    // and 2000 characters in the store.
    QTest::newRow("longer than the field shows")
        << QString(1000, u'9') << QString(2000, u'x') << QString(1000, u'9').toLatin1() + "\r\n";
    // Leading and trailing blanks are kept as typed, and the umlaut is written as UTF-8.
    QTest::newRow("not numeric, blanks kept")
        << QStringLiteral(" Müller 1 ") << QStringLiteral(" t ") << QByteArray(" M\xc3\xbcller 1 \r\n");
}

void TestSettings::saveAndLoadWhole()
{
    QFETCH(QString, accountId);
    QFETCH(QString, token);
    QFETCH(QByteArray, file);
    test::TempProgramDir dir;
    test::ModalWatcher watcher;
    // The window from StartIn is a temporary, destroyed at the end of this statement after the
    // save.
    Save(*StartIn(dir), accountId, token);
    QCOMPARE(dir.Read(QStringLiteral("account.txt")), file);
    QCOMPARE(StoredToken(dir), token);
    auto again = StartIn(dir);
    QCOMPARE(again->Edit2->text(), accountId);
    QCOMPARE(again->Edit3->text(), token);
    QCOMPARE(watcher.Texts(), QStringList());
}

void TestSettings::saveTwiceOverwrites()
{
    test::TempProgramDir dir;
    test::ModalWatcher watcher;
    auto form = StartIn(dir);
    Save(*form, QStringLiteral("1234567890"), QStringLiteral("first"));
    const QByteArray path = QFile::encodeName(dir.File(QStringLiteral("account.txt")));
    // The mode is set to owner read and write between the two saves, so the stat below shows
    // whether the second save keeps an existing file's mode.
    QCOMPARE(::chmod(path.constData(), 0600), 0);
    Save(*form, QStringLiteral("7"), QStringLiteral("second"));
    struct stat info {};
    QCOMPARE(::stat(path.constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
    // A shorter ID replaces the longer one whole, with no trailing bytes of the first left behind.
    QCOMPARE(dir.Read(QStringLiteral("account.txt")), QByteArray("7\r\n"));
    QCOMPARE(StoredToken(dir), QStringLiteral("second"));
    QCOMPARE(FilesIn(dir), QStringList{QStringLiteral("account.txt")});
    QCOMPARE(watcher.Texts(), QStringList());
}

void TestSettings::tokenFromOldFileMovesToStore()
{
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"), "42\r\nold-token\r\n");
    test::ModalWatcher watcher;
    auto form = StartIn(dir);
    // A token on the file's second line is shown at start, with no store entry for it.
    QCOMPARE(form->Edit3->text(), QStringLiteral("old-token"));
    // Saving with the fields unchanged moves the token: the file keeps the ID line alone, the
    // token goes to the store, and the next start reads it from there.
    form->Button2->click();
    QCOMPARE(dir.Read(QStringLiteral("account.txt")), QByteArray("42\r\n"));
    QCOMPARE(StoredToken(dir), QStringLiteral("old-token"));
    QCOMPARE(StartIn(dir)->Edit3->text(), QStringLiteral("old-token"));
    QCOMPARE(watcher.Texts(), QStringList());
}

void TestSettings::saveWhereFolderStands()
{
    test::TempProgramDir dir;
    StoreToken(dir, QStringLiteral("before"));
    QVERIFY(QDir(dir.Path()).mkdir(QStringLiteral("account.txt")));
    test::ModalWatcher watcher;
    auto form = StartIn(dir);
    Save(*form, QStringLiteral("42"), QStringLiteral("new-token"));

    QCOMPARE(watcher.Boxes().size(), size_t(1));
    const test::SeenBox &box = watcher.Boxes().front();
    // The box for a failed create quotes the path, unlike the open boxes at start, and ends with
    // the system text for EISDIR.
    QCOMPARE(box.text, QStringLiteral("Datei \"%1account.txt\" kann nicht erstellt werden. %2.")
                           .arg(dir.Path(), SystemErrorText(EISDIR)));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.title, ApplicationTitle());
    // The box offers a single OK button.
    QCOMPARE(box.buttons, QStringList{QStringLiteral("OK")});
    // The fields keep what was typed, so nothing entered is lost to the failed save.
    QCOMPARE(form->Edit2->text(), QStringLiteral("42"));
    QCOMPARE(form->Edit3->text(), QStringLiteral("new-token"));
    // The save stopped at the file: the token stays as it was, and no temporary file is left.
    QCOMPARE(StoredToken(dir), QStringLiteral("before"));
    QVERIFY(QFileInfo(dir.File(QStringLiteral("account.txt"))).isDir());
    QCOMPARE(FilesIn(dir), QStringList());
}

void TestSettings::saveFailsMidWrite()
{
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"), "old-id\r\n");
    test::ModalWatcher watcher;
    auto form = StartIn(dir);
    // A file size limit makes the write itself fail after the first bytes.
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // A soft limit of 100 bytes lies far under the 1000-digit ID, so the write fails partway with
    // EFBIG.
    small.rlim_cur = 100;
    // SIGXFSZ is ignored while the limit holds; otherwise going past it would end the whole test
    // process instead of returning an error.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Save(*form, QString(1000, u'1'), QStringLiteral("tok"));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    QCOMPARE(watcher.Texts(), QStringList{QStringLiteral("Datei \"%1account.txt\" kann nicht erstellt werden. %2.")
                                              .arg(dir.Path(), SystemErrorText(EFBIG))});
    // The old content survives intact and no partial file stands beside it, and the next start
    // still reads the old ID.
    QCOMPARE(dir.Read(QStringLiteral("account.txt")), QByteArray("old-id\r\n"));
    QCOMPARE(FilesIn(dir), QStringList{QStringLiteral("account.txt")});
    QCOMPARE(StartIn(dir)->Edit2->text(), QStringLiteral("old-id"));
}

void TestSettings::saveWhileFileIsHeld_data()
{
    QTest::addColumn<int>("lock");
    // flock modes: an exclusive lock stands for a writer, a shared lock for a reader.
    QTest::newRow("by a writer") << LOCK_EX;
    QTest::newRow("by a reader") << LOCK_SH;
}

void TestSettings::saveWhileFileIsHeld()
{
    QFETCH(int, lock);
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"), "old\r\n");
    test::ModalWatcher watcher;
    auto form = StartIn(dir);
    // Drops anything recorded during start, so only the save's boxes are counted.
    watcher.Clear();
    {
        // The lock is held only for this block; the save inside it must fail at once with
        // EWOULDBLOCK, even when the other holder only reads.
        test::HeldFile held(dir.File(QStringLiteral("account.txt")), lock);
        Save(*form, QStringLiteral("new"), QStringLiteral("tok"));
    }
    QCOMPARE(watcher.Texts(), QStringList{QStringLiteral("Datei \"%1account.txt\" kann nicht erstellt werden. %2.")
                                              .arg(dir.Path(), SystemErrorText(EWOULDBLOCK))});
    QCOMPARE(dir.Read(QStringLiteral("account.txt")), QByteArray("old\r\n"));
    QCOMPARE(FilesIn(dir), QStringList{QStringLiteral("account.txt")});
    // The field keeps the new ID, so the same save can simply be repeated.
    QCOMPARE(form->Edit2->text(), QStringLiteral("new"));

    // Once the other program lets go, the same save goes through.
    form->Button2->click();
    QCOMPARE(dir.Read(QStringLiteral("account.txt")), QByteArray("new\r\n"));
    // Still one box in all: the save that succeeds adds none.
    QCOMPARE(watcher.Texts().size(), 1);
}

void TestSettings::startWhileFileIsHeldByWriter()
{
    test::TempProgramDir dir;
    StoreToken(dir, QStringLiteral("stored-token"));
    dir.Write(QStringLiteral("account.txt"), "42\r\nfile-token\r\n");
    test::ModalWatcher watcher;
    std::unique_ptr<TForm1> form;
    {
        test::HeldFile held(dir.File(QStringLiteral("account.txt")), LOCK_EX);
        // The window is built while another holder has an exclusive lock; start reports
        // EWOULDBLOCK once and does not wait for the lock.
        form = StartIn(dir);
    }
    QCOMPARE(watcher.Boxes().size(), size_t(1));
    QCOMPARE(watcher.Boxes().front().text, QStringLiteral("Datei %1account.txt kann nicht geöffnet werden. %2.")
                                               .arg(dir.Path(), SystemErrorText(EWOULDBLOCK)));
    QCOMPARE(watcher.Boxes().front().icon, QMessageBox::Critical);
    QVERIFY(!form->isVisible());
    // With the file not read, neither the ID nor the stored token is shown.
    QCOMPARE(form->Edit2->text(), QString());
    QCOMPARE(form->Edit3->text(), QString());
}

void TestSettings::keyringAnswersLateAtStart()
{
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"), "42\r\n");
    StoreToken(dir, QStringLiteral("stored-tok"));
    test::ModalWatcher watcher;
    // Frozen before the windows exist, so both token reads stay pending.
    session_.Freeze();
    QElapsedTimer clock;
    clock.start();
    // Two windows on one folder: the first shows the late answer, the second is typed into before
    // its answer comes.
    auto form = StartWithoutWaiting(dir);
    auto typing = StartWithoutWaiting(dir);
    // The windows are there at once, the token field still empty.
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    // The ID from the file is there at once; only the token waits for the store.
    QCOMPARE(form->Edit2->text(), QStringLiteral("42"));
    QCOMPARE(form->Edit3->text(), QString());
    typing->show();
    QVERIFY(QTest::qWaitForWindowExposed(typing.get()));
    QTest::keyClicks(typing->Edit3, QStringLiteral("getippt"));
    // Half a second of event processing with the store frozen: the read must still be pending, so
    // it neither failed nor gave up by then.
    QTest::qWait(500);
    QVERIFY(form->TokenReadPending());
    session_.Thaw();
    // After thawing, the stored token arrives in the untouched field within 20 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(form->Edit3->text(), QStringLiteral("stored-tok"), 20000);
    // What the user typed before the answer stays.
    QTRY_VERIFY_WITH_TIMEOUT(!typing->TokenReadPending(), 20000);
    QCOMPARE(typing->Edit3->text(), QStringLiteral("getippt"));
    QCOMPARE(watcher.Texts(), QStringList());
}

void TestSettings::saveWaitsForTheKeyring()
{
    test::TempProgramDir dir;
    test::ModalWatcher watcher;
    auto form = StartIn(dir);
    form->show();
    // Frozen after start, so the window's own read is done and only the save's write waits.
    session_.Freeze();
    QString captionWhileWaiting;
    QString buttonWhileWaiting;
    // The action runs once the caption mentions the keyring, during the event processing of the
    // save; it records caption and button text during the wait and then thaws the store.
    test::WhenTrue(
        form.get(), [&] { return form->windowTitle().contains(QStringLiteral("Schlüsselbund")); },
        [&] {
            captionWhileWaiting = form->windowTitle();
            buttonWhileWaiting = form->Button2->text();
            session_.Thaw();
        });
    Save(*form, QStringLiteral("43"), QStringLiteral("late-but-stored"));
    // While waiting, the caption names the wait and Button2 reads as a cancel button.
    QCOMPARE(captionWhileWaiting, QStringLiteral("Kalvuna 0.1b Warte auf den Schlüsselbund …"));
    QCOMPARE(buttonWhileWaiting, QStringLiteral("Abbrechen"));
    // Both come back, and the save is reported as what it was: done, so nothing is said.
    QCOMPARE(form->windowTitle(), QStringLiteral("Form1"));
    QCOMPARE(form->Button2->text(), QStringLiteral("Speichern"));
    QCOMPARE(watcher.Texts(), QStringList());
    QCOMPARE(StoredToken(dir), QStringLiteral("late-but-stored"));
    QCOMPARE(dir.Read(QStringLiteral("account.txt")), QByteArray("43\r\n"));
}

void TestSettings::saveWaitStopped()
{
    test::TempProgramDir dir;
    test::ModalWatcher watcher;
    auto form = StartIn(dir);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // Frozen once the window is exposed, so the click in the action below reaches the button.
    session_.Freeze();
    test::WhenTrue(
        form.get(), [&] { return form->windowTitle().contains(QStringLiteral("Schlüsselbund")); },
        [&] { QTest::mouseClick(form->Button2, Qt::LeftButton); });
    QElapsedTimer clock;
    clock.start();
    Save(*form, QStringLiteral("44"), QStringLiteral("open-question"));
    // The save returns well before the store could answer: cancelling does not wait for it.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    // The only box says whether the token was stored is still open; the file holds the ID already,
    // since the save writes the file before the store.
    QCOMPARE(watcher.Texts(), QStringList{QStringLiteral("Ob das Access-Token gespeichert wurde, ist noch offen.")});
    QCOMPARE(form->Button2->text(), QStringLiteral("Speichern"));
    QCOMPARE(dir.Read(QStringLiteral("account.txt")), QByteArray("44\r\n"));
    // Thawed so the pending write can finish; init thaws again before the next test in any case.
    session_.Thaw();
}

void TestSettings::tokenKeyOfHost_data()
{
    QTest::addColumn<QString>("apiHost");
    QTest::addColumn<QString>("key");
    // The built-in host gets the bare key; any other host gets the key with @ and the host name,
    // the port dropped.
    QTest::newRow("built-in host") << QStringLiteral(KALVUNA_API_HOST) << "Access-Token";
    QTest::newRow("loopback with port") << "127.0.0.1:8443"
                                        << "Access-Token@127.0.0.1";
    QTest::newRow("name without port") << "api.example.org"
                                       << "Access-Token@api.example.org";
    // The built-in name with an explicit port keeps the suffix, so only the exact built-in host
    // string maps to the bare key.
    QTest::newRow("built-in name with a port")
        << QStringLiteral(KALVUNA_API_HOST ":443") << QStringLiteral("Access-Token@" KALVUNA_API_HOST);
    // The brackets of an IPv6 literal go along with the port.
    QTest::newRow("IPv6 with port") << "[::1]:8443"
                                    << "Access-Token@::1";
}

void TestSettings::tokenKeyOfHost()
{
    QFETCH(QString, apiHost);
    QFETCH(QString, key);
    QCOMPARE(AccountSettings::TokenKey(apiHost), key);
}

// Two program folders, two accounts on one host: each "Speichern" keeps its own token, under
// "Access-Token@<host>#<folder>", and beside it the account ID it is saved for. A folder without
// an entry of its own shows none: the host's is the default folder's.
void TestSettings::eachFolderKeepsItsToken()
{
    const QString host = QStringLiteral("127.0.0.1:9");
    // A token under the plain host key stands for the default folder's; neither temporary folder
    // may read it.
    AccountSettings::TokenStore().Write(AccountSettings::TokenKey(host), QStringLiteral("host-token"));
    test::TempProgramDir first;
    test::TempProgramDir second;
    test::ModalWatcher watcher;
    // Like StartIn but on the given host and without the short wait after the read.
    const auto window = [&](const test::TempProgramDir &dir) {
        FormOptions options;
        options.programDir = dir.Path();
        options.apiHost = host;
        auto form = std::make_unique<TForm1>(options);
        if (!QTest::qWaitFor([&] { return !form->TokenReadPending(); }, 20000))
            qWarning("the keyring did not answer");
        return form;
    };
    first.Write(QStringLiteral("account.txt"), "1\r\n");
    // The first folder has an account file but no entry of its own, and the host entry is not
    // offered to it.
    QCOMPARE(window(first)->Edit3->text(), QString());
    // Each window is a temporary, so every save runs in its own window and every later window
    // reads from the store anew.
    Save(*window(first), QStringLiteral("1"), QStringLiteral("first-token"));
    Save(*window(second), QStringLiteral("2"), QStringLiteral("second-token"));
    QCOMPARE(window(first)->Edit3->text(), QStringLiteral("first-token"));
    QCOMPARE(window(second)->Edit3->text(), QStringLiteral("second-token"));
    const QString firstKey = AccountSettings(first.Path(), host).FolderTokenKey();
    // The folder key is the host key, #, and the folder path without its trailing separator, which
    // chopped(1) drops.
    QCOMPARE(firstKey, QStringLiteral("Access-Token@127.0.0.1#") + first.Path().chopped(1));
    // The token's entry as an older version reads it, the account ID in an entry of its own.
    QCOMPARE(AccountSettings::TokenStore().Read(firstKey).value_or(QString()), QStringLiteral("first-token"));
    // AccountKey puts "Account-ID:" in front of the token key.
    QCOMPARE(AccountSettings::AccountKey(firstKey), QStringLiteral("Account-ID:") + firstKey);
    QCOMPARE(AccountSettings::TokenStore().Read(AccountSettings::AccountKey(firstKey)).value_or(QString()),
             QStringLiteral("1"));
    // Neither folder's save touched the host entry.
    QCOMPARE(AccountSettings::TokenStore().Read(AccountSettings::TokenKey(host)).value_or(QString()),
             QStringLiteral("host-token"));
    QVERIFY(watcher.Boxes().empty());

    // Another account ID in account.txt than the token was saved for: the field stays empty, and
    // says why, until that account's token is saved.
    first.Write(QStringLiteral("account.txt"), "3\r\n");
    {
        auto form = window(first);
        // The stored token was saved for ID 1 while the file now says 3, so it is withheld and the
        // status line says why.
        QCOMPARE(form->Edit3->text(), QString());
        QCOMPARE(form->StatusLabel1->text(),
                 QStringLiteral("Das gespeicherte Access-Token gehört zu einer anderen Account-ID. Bitte das "
                                "Access-Token dieses Accounts speichern."));
        Save(*form, QStringLiteral("3"), QStringLiteral("third-token"));
    }
    QCOMPARE(window(first)->Edit3->text(), QStringLiteral("third-token"));
    // The store outlives each test and init removes only the TokenKey() entry, so every key
    // written here is removed by hand.
    for (const test::TempProgramDir *dir : {&first, &second}) {
        const QString key = AccountSettings(dir->Path(), host).FolderTokenKey();
        AccountSettings::TokenStore().Remove(key);
        AccountSettings::TokenStore().Remove(AccountSettings::AccountKey(key));
    }
    AccountSettings::TokenStore().Remove(AccountSettings::TokenKey(host));
    QVERIFY(watcher.Boxes().empty());
}

void TestSettings::otherHostKeepsTheRealToken()
{
    test::TempProgramDir dir;
    // Computed at the start for the removal at the end.
    const QString otherKey = AccountSettings(dir.Path(), QStringLiteral("127.0.0.1:9")).FolderTokenKey();
    // The real token is stored for the built-in host only.
    StoreToken(dir, QStringLiteral("real-token"));
    dir.Write(QStringLiteral("account.txt"), "1\r\n");
    test::ModalWatcher watcher;
    FormOptions options;
    options.programDir = dir.Path();
    options.apiHost = QStringLiteral("127.0.0.1:9");
    {
        auto form = std::make_unique<TForm1>(options);
        QTRY_VERIFY_WITH_TIMEOUT(!form->TokenReadPending(), 20000);
        // The real token is not offered to another service.
        QCOMPARE(form->Edit3->text(), QString());
        Save(*form, QStringLiteral("1"), QStringLiteral("sample-token"));
    }
    // The save on the other host wrote under that host's folder key and left the built-in host's
    // entry as it was.
    QCOMPARE(StoredToken(dir), QStringLiteral("real-token"));
    QCOMPARE(FolderToken(dir.Path(), QStringLiteral("127.0.0.1:9")), QStringLiteral("sample-token"));
    {
        auto form = std::make_unique<TForm1>(options);
        QTRY_VERIFY_WITH_TIMEOUT(!form->TokenReadPending(), 20000);
        QCOMPARE(form->Edit3->text(), QStringLiteral("sample-token"));
    }
    // Cleanup of the other host's entry, which init would not remove.
    AccountSettings::TokenStore().Remove(otherKey);
    QVERIFY(watcher.Boxes().empty());
}

namespace {

// The window on the Graph API of a loopback service, with an old token typed in.
std::unique_ptr<TForm1> GraphWindow(const test::TempProgramDir &dir, const test::ScriptedApi &api)
{
    FormOptions options;
    options.programDir = dir.Path();
    options.graphHost = api.HostPort();
    // The loopback server's CA file replaces the trusted roots, so the window accepts the scripted
    // service's certificate.
    options.replaceRootsCaFile = loopback::LoopbackServer::CaFile();
    auto form = std::make_unique<TForm1>(options);
    form->show();
    // The fields are set right after construction with no wait for the token read; the token goes
    // in by key clicks, as a user would type it.
    form->Edit2->setText(QStringLiteral("42"));
    form->Edit3->clear();
    QTest::keyClicks(form->Edit3, QStringLiteral("old-token-1"));
    form->GraphApi1->trigger();
    return form;
}

// The renewal request the scripted service answers; its query carries old-token-1, the token
// GraphWindow types and several tests below store.
const QByteArray RefreshTarget = "/refresh_access_token?grant_type=ig_refresh_token&access_token=old-token-1";

} // namespace

void TestSettings::tokenRefresh()
{
    test::TempProgramDir dir;
    // An older file with a token line, which must not win at the next start.
    dir.Write(QStringLiteral("account.txt"), "42\r\nold-token-1\r\n");
    test::ScriptedApi api;
    // 5184000 seconds are 60 days; the date in the expected message is computed the same way from
    // the current time.
    api.Script(RefreshTarget,
               test::JsonAnswer(200, R"({"access_token":"new-token-2","token_type":"bearer","expires_in":5184000})"));
    test::ModalWatcher watcher;
    auto form = GraphWindow(dir, api);
    form->TokenErneuern1->trigger();
    // The renewal is the only request made.
    QCOMPARE(api.Targets(), QList<QByteArray>{RefreshTarget});
    const QString until = QDateTime::currentDateTime().addSecs(5184000).date().toString(QStringLiteral("dd.MM.yyyy"));
    QCOMPARE(watcher.Texts(),
             QStringList{QStringLiteral("Das Access-Token wurde erneuert und gilt bis zum ") + until + u'.'});
    QCOMPARE(form->Edit3->text(), QStringLiteral("new-token-2"));
    // The old second line is dropped, leaving the ID alone in the file.
    QCOMPARE(dir.Read(QStringLiteral("account.txt")), QByteArray("42\r\n"));
    // Kept under the Graph host's own key, of this folder; the v1 token is not touched.
    QCOMPARE(AccountSettings::TokenStore()
                 .Read(AccountSettings(dir.Path(), api.HostPort()).FolderTokenKey())
                 .value_or(QString()),
             QStringLiteral("new-token-2"));
    // The built-in host's folder key holds nothing.
    QCOMPARE(StoredToken(dir), QStringLiteral("<none>"));
}

void TestSettings::tokenRefreshRefused()
{
    test::TempProgramDir dir;
    test::ScriptedApi api;
    // Removes any plain entry for the service's host, so the last check shows none is written.
    AccountSettings::TokenStore().Remove(AccountSettings::TokenKey(api.HostPort()));
    api.Script(
        RefreshTarget,
        test::JsonAnswer(
            400,
            R"({"error":{"message":"Invalid OAuth access token: old-token-1","type":"OAuthException","code":190}})"));
    test::ModalWatcher watcher;
    auto form = GraphWindow(dir, api);
    form->TokenErneuern1->trigger();
    // The service's message is passed on, but the token it quoted is masked with asterisks.
    QCOMPARE(watcher.Texts(),
             QStringList{QStringLiteral(
                 "Das Access-Token konnte nicht erneuert werden: Invalid OAuth access token: ***********")});
    // The old token stays everywhere.
    QCOMPARE(form->Edit3->text(), QStringLiteral("old-token-1"));
    // No account.txt is created, since the renewal failed.
    QVERIFY(!dir.Exists(QStringLiteral("account.txt")));
    QCOMPARE(AccountSettings::TokenStore().Read(AccountSettings::TokenKey(api.HostPort())), std::nullopt);
}

namespace {

// The clock of the windows below.
const QDateTime FixedNow(QDate(2026, 12, 18), QTime(10, 0), Qt::UTC);

// The window on the Graph API of a loopback service, started from what kalvuna.ini, account.txt
// and the store hold, once the stored token has been read.
std::unique_ptr<TForm1> SavedGraphWindow(const test::TempProgramDir &dir, const test::ScriptedApi &api)
{
    FormOptions options;
    options.programDir = dir.Path();
    options.graphHost = api.HostPort();
    options.replaceRootsCaFile = loopback::LoopbackServer::CaFile();
    // The clock is injected, so renewal ages and expiry times come from FixedNow instead of the
    // wall clock.
    options.now = [] { return FixedNow; };
    auto form = std::make_unique<TForm1>(options);
    form->show();
    // Unlike GraphWindow, nothing is typed: the fields hold what the files and the store gave.
    if (!QTest::qWaitFor([&] { return !form->TokenReadPending(); }, 20000))
        qWarning("the keyring did not answer");
    return form;
}

QString GraphStoredToken(const test::TempProgramDir &dir, const test::ScriptedApi &api)
{
    return FolderToken(dir.Path(), api.HostPort());
}

QString IniValue(const test::TempProgramDir &dir, const QString &key)
{
    return QSettings(dir.File(QStringLiteral("kalvuna.ini")), QSettings::IniFormat)
        .value(key, QStringLiteral("<none>"))
        .toString();
}

QByteArray GraphPageTarget(const test::ScriptedApi &api, const QString &token)
{
    // The program's own first-page address, with the scheme and host:port cut off: 8 characters
    // for the scheme plus the host:port's length, leaving the path and query the service sees.
    return GraphFirstPageAddress(api.HostPort(), QStringLiteral("42"), token)
        .mid(QStringLiteral("https://").size() + api.HostPort().size())
        .toUtf8();
}

QByteArray Renewed(const QByteArray &token, const QByteArray &expiresIn = "5184000")
{
    // expiresIn is pasted in raw, so a row can pass a fraction, a quoted string or a negative
    // number to test the checks.
    return R"({"access_token":")" + token + R"(","token_type":"bearer","expires_in":)" + expiresIn + "}";
}

// A 400 body used by the too-young row, where the crawl still goes on with the old token.
const QByteArray RenewalRefused =
    R"({"error":{"message":"Token cannot be refreshed yet","type":"OAuthException","code":10}})";

} // namespace

void TestSettings::renewalAnswerChecked_data()
{
    QTest::addColumn<QList<loopback::Answer>>("answers");
    QTest::addColumn<bool>("valid");
    // Wraps a 200 JSON body into the one-answer list the service script takes.
    auto json = [](const QByteArray &body) {
        return QList<loopback::Answer>{loopback::Answer{test::JsonAnswer(200, body)}};
    };
    const QByteArray huge(8 * 1024 * 1024, 'a');
    // 2048 characters are accepted and 2049 rejected below, so the token may be at most 2048
    // characters long.
    QTest::newRow("token of 2048 characters") << json(Renewed(QByteArray(2048, 'b'))) << true;
    // 315576000 seconds are 3652.5 days, the largest expiry accepted; one second more is rejected
    // below.
    QTest::newRow("ten years") << json(Renewed("new-token-2", "315576000")) << true;
    QTest::newRow("token of 2049 characters") << json(Renewed(QByteArray(2049, 'b'))) << false;
    // Read only as far as the bound, whether or not the answer says how long it is.
    QTest::newRow("8 MiB answer without a length")
        << QList<loopback::Answer>{loopback::Answer{
               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + Renewed(huge), true}}
        << false;
    // Even a 65 KiB answer that states its length is too long, so the bound on the answer lies
    // below that.
    QTest::newRow("65 KiB answer") << json(Renewed(QByteArray(65 * 1024, 'a'))) << false;
    // The JSON escapes put a CR LF, a blank, a tab or a non-ASCII letter into the token once
    // parsed; each of these rejects it.
    QTest::newRow("CR LF") << json(Renewed("new-token\\r\\nX-Evil: 1")) << false;
    QTest::newRow("blank") << json(Renewed("new token")) << false;
    QTest::newRow("tab") << json(Renewed("new\\ttoken")) << false;
    QTest::newRow("not ASCII") << json(Renewed("new-t\\u00f6ken")) << false;
    QTest::newRow("empty token") << json(Renewed("")) << false;
    QTest::newRow("token a number") << json(R"({"access_token":4711,"expires_in":5184000})") << false;
    QTest::newRow("no token") << json(R"({"expires_in":5184000})") << false;
    // expires_in must be a positive whole JSON number of at most ten years: zero, negative, 2^53,
    // a fraction and a string are all rejected.
    QTest::newRow("expires_in 0") << json(Renewed("new-token-2", "0")) << false;
    QTest::newRow("expires_in negative") << json(Renewed("new-token-2", "-5184000")) << false;
    QTest::newRow("expires_in 2^53") << json(Renewed("new-token-2", "9007199254740992")) << false;
    QTest::newRow("ten years and a second") << json(Renewed("new-token-2", "315576001")) << false;
    QTest::newRow("expires_in a fraction") << json(Renewed("new-token-2", "5184000.5")) << false;
    QTest::newRow("expires_in as text") << json(Renewed("new-token-2", "\"5184000\"")) << false;
    QTest::newRow("no expires_in") << json(R"({"access_token":"new-token-2"})") << false;
    QTest::newRow("not JSON") << json("<html>new-token-2</html>") << false;
    // The top level of the answer must be a JSON object.
    QTest::newRow("a JSON array") << json(R"([{"access_token":"new-token-2","expires_in":5184000}])") << false;
}

void TestSettings::renewalAnswerChecked()
{
    QFETCH(QList<loopback::Answer>, answers);
    QFETCH(bool, valid);
    test::TempProgramDir dir;
    test::ScriptedApi api;
    dir.Write(QStringLiteral("account.txt"), "42\r\n");
    // The ini selects the Graph API, so the window reads the token under the service's host.
    dir.Write(QStringLiteral("kalvuna.ini"), "[Crawl]\nApi=graph\n");
    // Stored under the service's host:port folder key, which SavedGraphWindow reads at start.
    StoreToken(dir, QStringLiteral("old-token-1"), api.HostPort());
    api.Script(RefreshTarget, answers);
    test::ModalWatcher watcher;
    auto form = SavedGraphWindow(dir, api);
    form->TokenErneuern1->trigger();
    QCOMPARE(api.Targets(), QList<QByteArray>{RefreshTarget});
    // Exactly one box, whether the answer was accepted or not.
    QCOMPARE(watcher.Boxes().size(), size_t(1));
    if (valid) {
        QVERIFY2(
            watcher.Texts().front().startsWith(QStringLiteral("Das Access-Token wurde erneuert und gilt bis zum ")),
            qPrintable(watcher.Texts().front()));
        QVERIFY(GraphStoredToken(dir, api) != QStringLiteral("old-token-1"));
        // On success the renewal time recorded is the fixed clock's, in ISO form.
        QCOMPARE(IniValue(dir, QStringLiteral("Graph/TokenRenewed")), FixedNow.toString(Qt::ISODate));
        return;
    }
    QCOMPARE(watcher.Texts().front(),
             QStringLiteral("Das Access-Token konnte nicht erneuert werden: Die Antwort des Dienstes ist ungültig."));
    // The old token stays everywhere.
    QCOMPARE(form->Edit3->text(), QStringLiteral("old-token-1"));
    QCOMPARE(GraphStoredToken(dir, api), QStringLiteral("old-token-1"));
    QCOMPARE(dir.Read(QStringLiteral("account.txt")), QByteArray("42\r\n"));
    QCOMPARE(IniValue(dir, QStringLiteral("Graph/TokenRenewed")), QStringLiteral("<none>"));
    // The ini held no expiry and none was written, so the label carries no time.
    QCOMPARE(form->Label3->text(), QStringLiteral("Graph API"));
}

void TestSettings::renewalBeforeCrawl_data()
{
    QTest::addColumn<QByteArray>("renewed"); // the [Graph] line of kalvuna.ini
    QTest::addColumn<QByteArray>("account"); // account.txt
    QTest::addColumn<bool>("typed");         // the token typed in again before the crawl
    QTest::addColumn<QByteArray>("answer");  // the service's answer to the renewal
    QTest::addColumn<bool>("asks");          // whether the crawl asks for a renewal first
    const QByteArray renewed = test::JsonAnswer(200, Renewed("new-token-2"));
    const QByteArray stored = "42\r\n";
    // The fixed clock stands at ten: a renewal 25 hours back is due, 23 hours back is not, so the
    // limit lies between them, at a day.
    QTest::newRow("25 h ago") << QByteArray("TokenRenewed=2026-12-17T09:00:00Z") << stored << false << renewed << true;
    QTest::newRow("23 h ago") << QByteArray("TokenRenewed=2026-12-17T11:00:00Z") << stored << false << renewed << false;
    // A missing, unreadable or future renewal time counts as due.
    QTest::newRow("missing") << QByteArray() << stored << false << renewed << true;
    QTest::newRow("unreadable") << QByteArray("TokenRenewed=gestern") << stored << false << renewed << true;
    QTest::newRow("in the future") << QByteArray("TokenRenewed=2026-12-19T10:00:00Z") << stored << false << renewed
                                   << true;
    // A token read from the file's second line is renewed too; the test removes its store entry
    // first.
    QTest::newRow("token on the file's second line")
        << QByteArray() << QByteArray("42\r\nold-token-1\r\n") << false << renewed << true;
    // A token typed in again, even with the same text, is not renewed.
    QTest::newRow("typed since") << QByteArray() << stored << true << renewed << false;
    // A refusal or an invalid answer still lets the crawl run, with the old token and without a
    // box.
    QTest::newRow("too young") << QByteArray() << stored << false << test::JsonAnswer(400, RenewalRefused) << true;
    QTest::newRow("invalid answer") << QByteArray() << stored << false
                                    << test::JsonAnswer(200, Renewed("new-token-2", "0")) << true;
}

void TestSettings::renewalBeforeCrawl()
{
    QFETCH(QByteArray, renewed);
    QFETCH(QByteArray, account);
    QFETCH(bool, typed);
    QFETCH(QByteArray, answer);
    QFETCH(bool, asks);
    test::TempProgramDir dir;
    test::ScriptedApi api;
    const QString key = AccountSettings(dir.Path(), api.HostPort()).FolderTokenKey();
    // A file token means no store entry; otherwise the old token is stored under the folder key.
    const bool fileToken = account.contains("old-token-1");
    if (fileToken)
        AccountSettings::TokenStore().Remove(key);
    else
        AccountSettings::TokenStore().Write(key, QStringLiteral("old-token-1"));
    dir.Write(QStringLiteral("account.txt"), account);
    // TokenExpires is the same in every row, so the label and the check of the unchanged ini have
    // a known value.
    dir.Write(QStringLiteral("kalvuna.ini"),
              "[Crawl]\nApi=graph\n[Graph]\n" + renewed + "\nTokenExpires=2026-12-20T10:00:00Z\n");
    api.Script(RefreshTarget, answer);
    // Both tokens' first pages are scripted, so the targets show which token the crawl used.
    api.Script(GraphPageTarget(api, QStringLiteral("old-token-1")),
               test::JsonAnswer(200, R"({"data":[{"media_type":"IMAGE","media_url":"https://cdn/old.jpg"}]})"));
    api.Script(GraphPageTarget(api, QStringLiteral("new-token-2")),
               test::JsonAnswer(200, R"({"data":[{"media_type":"IMAGE","media_url":"https://cdn/new.jpg"}]})"));
    test::ModalWatcher watcher;
    auto form = SavedGraphWindow(dir, api);
    QCOMPARE(form->Edit3->text(), QStringLiteral("old-token-1"));
    // At start the label shows the expiry from the ini.
    QCOMPARE(form->Label3->text(), QStringLiteral("Graph API – Token läuft am 20.12.2026 ab"));
    if (typed) {
        form->Edit3->clear();
        QTest::keyClicks(form->Edit3, QStringLiteral("old-token-1"));
    }
    form->Button1->click();
    // The crawl is over once Command() no longer returns a command.
    QTRY_VERIFY_WITH_TIMEOUT(!form->Command(), 20000);
    // Silent, whatever the renewal gave.
    QCOMPARE(watcher.Texts(), QStringList());
    // The new token is taken only when a renewal was asked for and the answer was the good one.
    const bool takes = asks && answer == test::JsonAnswer(200, Renewed("new-token-2"));
    const QString used = takes ? QStringLiteral("new-token-2") : QStringLiteral("old-token-1");
    QList<QByteArray> targets;
    if (asks)
        targets << RefreshTarget;
    targets << GraphPageTarget(api, used);
    QCOMPARE(api.Targets(), targets);
    QCOMPARE(form->Memo2->Lines().Text(),
             takes ? QStringLiteral("https://cdn/new.jpg\r\n") : QStringLiteral("https://cdn/old.jpg\r\n"));
    QCOMPARE(form->Edit3->text(), used);
    QVERIFY(form->Label3->isVisible());
    if (!takes) {
        // Nothing changed anywhere.
        QCOMPARE(GraphStoredToken(dir, api), fileToken ? QStringLiteral("<none>") : QStringLiteral("old-token-1"));
        QCOMPARE(dir.Read(QStringLiteral("account.txt")), account);
        QCOMPARE(IniValue(dir, QStringLiteral("Graph/TokenExpires")), QStringLiteral("2026-12-20T10:00:00Z"));
        return;
    }
    QCOMPARE(GraphStoredToken(dir, api), QStringLiteral("new-token-2"));
    // The file keeps the ID alone, so that the stored token is the one read at the next start.
    QCOMPARE(dir.Read(QStringLiteral("account.txt")), QByteArray("42\r\n"));
    // The renewal time is the fixed clock's.
    QCOMPARE(IniValue(dir, QStringLiteral("Graph/TokenRenewed")), QStringLiteral("2026-12-18T10:00:00Z"));
    // The new expiry is the fixed clock plus 5184000 seconds, 60 days on, at the same time of day
    // in UTC.
    QCOMPARE(IniValue(dir, QStringLiteral("Graph/TokenExpires")), QStringLiteral("2027-02-16T10:00:00Z"));
    // The label shows the local date of that expiry.
    QCOMPARE(form->Label3->text(), QStringLiteral("Graph API – Token gültig bis ") +
                                       FixedNow.addSecs(5184000).toLocalTime().toString(QStringLiteral("dd.MM.yyyy")));
    // The new token is written to no file in the folder, kalvuna.ini included.
    QCOMPARE(FilesContaining(dir.Path(), "new-token-2"), QStringList());
    // A second crawl within the day asks for no renewal.
    form->Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(!form->Command(), 20000);
    // The second crawl adds only a page request with the new token.
    QCOMPARE(api.Targets(), targets << GraphPageTarget(api, QStringLiteral("new-token-2")));
}

void TestSettings::savingGraphTokenSetsItsTimes()
{
    test::TempProgramDir dir;
    test::ScriptedApi api;
    StoreToken(dir, QStringLiteral("old-token-1"), api.HostPort());
    dir.Write(QStringLiteral("account.txt"), "42\r\n");
    dir.Write(QStringLiteral("kalvuna.ini"),
              "[Crawl]\nApi=graph\n[Graph]\nTokenRenewed=2026-12-01T10:00:00Z\nTokenExpires=2027-01-30T10:00:00Z\n");
    test::ModalWatcher watcher;
    auto form = SavedGraphWindow(dir, api);
    // The label takes its date from TokenExpires in the ini.
    QCOMPARE(form->Label3->text(), QStringLiteral("Graph API – Token gültig bis 30.01.2027"));
    // The saved token again, with another ID: its times are still known.
    form->Edit2->setText(QStringLiteral("43"));
    form->Button2->click();
    // The expiry is kept, since the token itself is unchanged.
    QCOMPARE(IniValue(dir, QStringLiteral("Graph/TokenExpires")), QStringLiteral("2027-01-30T10:00:00Z"));
    // A new token: renewed now as far as anyone knows, its end unknown.
    form->Edit3->clear();
    QTest::keyClicks(form->Edit3, QStringLiteral("pasted-token-3"));
    // A changed token sets TokenRenewed to the fixed clock and removes TokenExpires, so the label
    // loses its date.
    form->Button2->click();
    QCOMPARE(GraphStoredToken(dir, api), QStringLiteral("pasted-token-3"));
    QCOMPARE(IniValue(dir, QStringLiteral("Graph/TokenRenewed")), QStringLiteral("2026-12-18T10:00:00Z"));
    QCOMPARE(IniValue(dir, QStringLiteral("Graph/TokenExpires")), QStringLiteral("<none>"));
    QCOMPARE(form->Label3->text(), QStringLiteral("Graph API"));
    // Not within a day, so the next crawl asks for no renewal.
    api.Script(GraphPageTarget(api, QStringLiteral("pasted-token-3")).replace("/42/", "/43/"),
               test::JsonAnswer(200, R"({"data":[]})"));
    form->Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(!form->Command(), 20000);
    // Only the page request: TokenRenewed was just set to the fixed clock.
    QCOMPARE(api.Targets(),
             QList<QByteArray>{GraphPageTarget(api, QStringLiteral("pasted-token-3")).replace("/42/", "/43/")});
    QCOMPARE(watcher.Texts(), QStringList());
}

void TestSettings::stopWhileStoringBeforeCrawl()
{
    test::TempProgramDir dir;
    test::ScriptedApi api;
    StoreToken(dir, QStringLiteral("old-token-1"), api.HostPort());
    dir.Write(QStringLiteral("account.txt"), "42\r\n");
    dir.Write(QStringLiteral("kalvuna.ini"), "[Crawl]\nApi=graph\n");
    api.Script(RefreshTarget, test::JsonAnswer(200, Renewed("new-token-2")));
    test::ModalWatcher watcher;
    auto form = SavedGraphWindow(dir, api);
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // A known list, to show at the end whether a crawl replaced it.
    form->Memo2->Lines().SetText(QStringLiteral("kept\r\n"));
    // Frozen after start, so only the store write of the renewed token waits.
    session_.Freeze();
    QString captionWhileWaiting;
    // While the caption shows the wait, the action clicks Button1 again, which stops the command.
    test::WhenTrue(
        form.get(), [&] { return form->windowTitle().contains(QStringLiteral("Schlüsselbund")); },
        [&] {
            captionWhileWaiting = form->windowTitle();
            QTest::mouseClick(form->Button1, Qt::LeftButton);
        });
    form->Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(!form->Command(), 20000);
    session_.Thaw();
    QCOMPARE(captionWhileWaiting, QStringLiteral("Kalvuna 0.1b Warte auf den Schlüsselbund …"));
    // One box joins three lines: the renewal, the still-open question whether it was stored, and
    // that the new token waits in the field for a save.
    QCOMPARE(watcher.Texts(),
             QStringList{QStringLiteral("Das Access-Token wurde erneuert und gilt bis zum 16.02.2027.\n"
                                        "Ob das Access-Token gespeichert wurde, ist noch offen.\n"
                                        "Das neue Access-Token steht im Feld und wird mit „Speichern“ gespeichert.")});
    // No crawl: the list stays, and only the renewal was asked for.
    QCOMPARE(api.Targets(), QList<QByteArray>{RefreshTarget});
    QCOMPARE(form->Memo2->Lines().Text(), QStringLiteral("kept\r\n"));
    // The new token stays in the field, while file and ini keep their old contents.
    QCOMPARE(form->Edit3->text(), QStringLiteral("new-token-2"));
    QCOMPARE(dir.Read(QStringLiteral("account.txt")), QByteArray("42\r\n"));
    // TokenRenewed is not written, since storing the token was never confirmed.
    QCOMPARE(IniValue(dir, QStringLiteral("Graph/TokenRenewed")), QStringLiteral("<none>"));
}

namespace {

// The exact standard-error text of a headless run that finds no token for its folder, the final
// line break included.
const QString NoTokenOfItsOwn = QStringLiteral(
    "Für diesen Ordner ist kein Token gespeichert. Bitte im Fenster mit --ordner … speichern oder --token-file "
    "verwenden.\n");
// The account ID column below: no entry beside the token, as an older version saved it.
const QString NoAccountId = QStringLiteral("<none>");

// The token under the key, and beside it the account ID it was saved for.
void StoreTokenFor(const QString &key, const QString &token, const QString &accountId)
{
    // The placeholder is never written as a value; it removes any account entry an earlier test
    // may have left beside the key.
    AccountSettings::TokenStore().Write(key, token);
    if (accountId == NoAccountId)
        AccountSettings::TokenStore().Remove(AccountSettings::AccountKey(key));
    else
        AccountSettings::TokenStore().Write(AccountSettings::AccountKey(key), accountId);
}

void ForgetHostEntry(const test::ScriptedApi &api)
{
    // Removes the host's token and the account entry beside it, which init would not remove.
    const QString key = AccountSettings::TokenKey(api.HostPort());
    AccountSettings::TokenStore().Remove(key);
    AccountSettings::TokenStore().Remove(AccountSettings::AccountKey(key));
}

QString Stored(const QString &key)
{
    return AccountSettings::TokenStore().Read(key).value_or(QStringLiteral("<none>"));
}

// A copy of the program in the folder, which is then the copy's default program folder.
QString ProgramIn(const test::TempProgramDir &dir)
{
    // Copies the built executable into the folder and makes it executable by its owner; any
    // failure ends the test run.
    const QString copy = dir.File(QStringLiteral("kalvuna"));
    if (!QFile::copy(QStringLiteral(KALVUNA_EXECUTABLE), copy) ||
        !QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        qFatal("the program could not be copied");
    return copy;
}

// The exit code and both outputs of a headless run.
struct RunEnd {
    // Stays -1 only in theory: RunWithoutWindow ends the test run on a timeout or a crash, so
    // every returned value carries the child's code.
    int code = -1;
    QString out;
    QString err;
};

// kalvuna --neue-bilder as a child without any display, against the loopback service.
RunEnd RunWithoutWindow(const test::ScriptedApi &api, const QString &program, const QStringList &extra)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With these removed, the child has no display to open a window on.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    process.setProcessEnvironment(environment);
    // The fixed arguments point the child at the scripted service and its CA file; extra follows
    // them.
    process.start(program, QStringList{QStringLiteral("--neue-bilder"), QStringLiteral("--api-host"), api.HostPort(),
                                       QStringLiteral("--ca-file"), loopback::LoopbackServer::CaFile()} +
                               extra);
    // One minute at most; qFatal ends the whole test run, not only this test.
    if (!process.waitForFinished(60000))
        qFatal("the program did not end");
    if (process.exitStatus() != QProcess::NormalExit)
        qFatal("the program died");
    // Both outputs are read after the end, as UTF-8.
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

QByteArray RefreshTargetOf(const QString &token)
{
    // The same request as RefreshTarget, for any token.
    return "/refresh_access_token?grant_type=ig_refresh_token&access_token=" + token.toUtf8();
}

// A folder on the Graph API for account 42, its token renewed a day ago or, when `renewalDue`,
// never.
void GraphAccount(const test::TempProgramDir &dir, bool renewalDue)
{
    dir.Write(QStringLiteral("account.txt"), "42\r\n");
    // An hour before now in UTC, in ISO form: recent enough that a crawl asks for no renewal.
    const QByteArray renewed = QDateTime::currentDateTimeUtc().addSecs(-3600).toString(Qt::ISODate).toLatin1();
    // With renewalDue the [Graph] section is left out, so no renewal time is known.
    dir.Write(QStringLiteral("kalvuna.ini"),
              "[Crawl]\nApi=graph\n" + (renewalDue ? QByteArray() : "[Graph]\nTokenRenewed=" + renewed + "\n"));
}

} // namespace

void TestSettings::folderWithoutItsOwnToken_data()
{
    QTest::addColumn<QString>("hostEntryFor"); // the account ID saved beside the host's entry
    QTest::newRow("host entry of another account") << QStringLiteral("7");
    QTest::newRow("host entry of the same account ID") << QStringLiteral("42");
    QTest::newRow("host entry saved before the account IDs") << NoAccountId;
}

// A folder given with --ordner that has account.txt but no token of its own: the host's entry
// is the default folder's, and never read, renewed, sent or stored for this one.
void TestSettings::folderWithoutItsOwnToken()
{
    QFETCH(QString, hostEntryFor);
    test::ScriptedApi api;
    const QString hostKey = AccountSettings::TokenKey(api.HostPort());
    const QString other = QStringLiteral("default-folder-token");
    // The host entry holds the default folder's token, with the row's account ID beside it or
    // none.
    StoreTokenFor(hostKey, other, hostEntryFor);
    // What the service would answer to that token, had it been sent.
    api.Script(RefreshTargetOf(other), test::JsonAnswer(200, Renewed("renewed-other-token")));
    api.Script(GraphPageTarget(api, other), test::JsonAnswer(200, R"({"data":[]})"));
    api.Script(GraphPageTarget(api, QStringLiteral("renewed-other-token")), test::JsonAnswer(200, R"({"data":[]})"));
    test::TempProgramDir dir;
    // No renewal time, so a renewal would be due if a token were found.
    GraphAccount(dir, true);
    const QString folderKey = AccountSettings(dir.Path(), api.HostPort()).FolderTokenKey();

    // The built executable with --ordner, so dir is not its default folder.
    const RunEnd ended =
        RunWithoutWindow(api, QStringLiteral(KALVUNA_EXECUTABLE), {QStringLiteral("--ordner"), dir.Path()});
    // Exit code 3 with the fixed message on standard error and nothing on standard output.
    QCOMPARE(ended.code, 3);
    QCOMPARE(ended.err, NoTokenOfItsOwn);
    QCOMPARE(ended.out, QString());
    // No request of any kind reached the service.
    QCOMPARE(api.Server().Requests().size(), size_t(0));
    // Nothing was stored for the folder, and the host entry is unchanged.
    QCOMPARE(Stored(folderKey), QStringLiteral("<none>"));
    QCOMPARE(Stored(hostKey), other);

    // The window: an empty field, as for a folder with nothing saved.
    test::ModalWatcher watcher;
    auto form = SavedGraphWindow(dir, api);
    QCOMPARE(form->Edit2->text(), QStringLiteral("42"));
    QCOMPARE(form->Edit3->text(), QString());
    QCOMPARE(watcher.Texts(), QStringList());
    ForgetHostEntry(api);
}

void TestSettings::defaultFolderAndTheHostEntry_data()
{
    QTest::addColumn<QString>("savedFor"); // the account ID beside the host's entry
    QTest::addColumn<bool>("served");
    QTest::newRow("saved for another account ID") << QStringLiteral("7") << false;
    // An empty saved ID counts as another account, unlike a missing account entry.
    QTest::newRow("saved for an empty account ID") << QString() << false;
    QTest::newRow("saved for the folder's account ID") << QStringLiteral("42") << true;
    // A host entry with no account entry beside it is read by the default folder.
    QTest::newRow("saved before the account IDs") << NoAccountId << true;
}

// The default program folder reads the host's entry, its own, as long as no other account ID is
// saved beside it.
void TestSettings::defaultFolderAndTheHostEntry()
{
    QFETCH(QString, savedFor);
    QFETCH(bool, served);
    test::ScriptedApi api;
    const QString hostKey = AccountSettings::TokenKey(api.HostPort());
    StoreTokenFor(hostKey, QStringLiteral("host-token"), savedFor);
    api.Script(GraphPageTarget(api, QStringLiteral("host-token")), test::JsonAnswer(200, R"({"data":[]})"));
    test::TempProgramDir dir;
    // No renewal due, so a served run makes only the page request.
    GraphAccount(dir, false);

    // The copy in dir has dir as its default folder, so no --ordner is passed.
    const RunEnd ended = RunWithoutWindow(api, ProgramIn(dir), {});
    if (served) {
        QVERIFY2(ended.code == 0, qPrintable(ended.err));
        QCOMPARE(api.Targets(), QList<QByteArray>{GraphPageTarget(api, QStringLiteral("host-token"))});
    } else {
        QCOMPARE(ended.code, 3);
        QCOMPARE(ended.err, NoTokenOfItsOwn);
        QCOMPARE(api.Server().Requests().size(), size_t(0));
    }
    // Run in its own folder: its working folders are there.
    QVERIFY(dir.Exists(QStringLiteral("images")));
    // Reading the host entry does not change it.
    QCOMPARE(Stored(hostKey), QStringLiteral("host-token"));
    ForgetHostEntry(api);
}

void TestSettings::renewalUnderItsOwnKey_data()
{
    QTest::addColumn<bool>("defaultFolder");
    QTest::newRow("a folder of its own") << false;
    QTest::newRow("the default folder") << true;
}

// A renewal is kept under the key its token was read from, with the account ID beside it as it
// was; the entries of another folder and of the host stay as they were.
void TestSettings::renewalUnderItsOwnKey()
{
    QFETCH(bool, defaultFolder);
    test::ScriptedApi api;
    test::TempProgramDir dir;
    // The copy makes dir its default folder; otherwise the built executable is run with --ordner.
    const QString program = defaultFolder ? ProgramIn(dir) : QStringLiteral(KALVUNA_EXECUTABLE);
    GraphAccount(dir, true);
    const QString hostKey = AccountSettings::TokenKey(api.HostPort());
    // The key of the folder had it not been the default one.
    const QString folderKey = AccountSettings(dir.Path(), api.HostPort()).FolderTokenKey();
    // The default folder reads the host key, a folder given with --ordner its own key.
    const QString readKey = defaultFolder ? hostKey : folderKey;
    // With a folder of its own, a host entry saved for another ID is present and must stay as it
    // was.
    if (!defaultFolder)
        StoreTokenFor(hostKey, QStringLiteral("host-token"), QStringLiteral("7"));
    StoreTokenFor(readKey, QStringLiteral("old-token-1"), QStringLiteral("42"));
    test::TempProgramDir otherFolder;
    const QString otherKey = AccountSettings(otherFolder.Path(), api.HostPort()).FolderTokenKey();
    // A third folder's entry must stay as it was in both rows.
    StoreTokenFor(otherKey, QStringLiteral("other-token"), QStringLiteral("43"));
    // RefreshTarget carries old-token-1, the token under readKey.
    api.Script(RefreshTarget, test::JsonAnswer(200, Renewed("new-token-2")));
    api.Script(GraphPageTarget(api, QStringLiteral("new-token-2")), test::JsonAnswer(200, R"({"data":[]})"));

    const QStringList extra = defaultFolder ? QStringList() : QStringList{QStringLiteral("--ordner"), dir.Path()};
    const RunEnd ended = RunWithoutWindow(api, program, extra);
    QVERIFY2(ended.code == 0, qPrintable(ended.err));
    QCOMPARE(api.Targets(), (QList<QByteArray>{RefreshTarget, GraphPageTarget(api, QStringLiteral("new-token-2"))}));
    QCOMPARE(Stored(readKey), QStringLiteral("new-token-2"));
    // The account entry beside the renewed token is still 42.
    QCOMPARE(Stored(AccountSettings::AccountKey(readKey)), QStringLiteral("42"));
    QCOMPARE(Stored(otherKey), QStringLiteral("other-token"));
    QCOMPARE(Stored(AccountSettings::AccountKey(otherKey)), QStringLiteral("43"));
    if (defaultFolder) {
        // The default folder's run writes nothing under the folder-form key.
        QCOMPARE(Stored(folderKey), QStringLiteral("<none>"));
    } else {
        QCOMPARE(Stored(hostKey), QStringLiteral("host-token"));
        QCOMPARE(Stored(AccountSettings::AccountKey(hostKey)), QStringLiteral("7"));
    }
    ForgetHostEntry(api);
}

void TestSettings::withoutSecretService()
{
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The test binary starts itself with the flag main looks for; merged channels put both outputs
    // into the failure message.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--without-secret-service")});
    QVERIFY(child.waitForStarted());
    // On a timeout the child is killed and reaped before the test fails.
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
        QFAIL("the run without a secret service did not end");
    }
    const QByteArray output = child.readAll();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
}

// Run in a process of its own, whose session bus address names nothing.
class TestSettingsWithoutService : public QObject {
    Q_OBJECT
private slots:
    void saveWritesFileAndTells();
    void startTellsAndDoesNotHang();
    void tokenInFileNeedsNoStore();
    void renewedButNotStored_data();
    void renewedButNotStored();
};

void TestSettingsWithoutService::saveWritesFileAndTells()
{
    test::TempProgramDir dir;
    test::ModalWatcher watcher;
    auto form = StartIn(dir);
    QCOMPARE(watcher.Texts(), QStringList());
    Save(*form, QStringLiteral("42"), QStringLiteral("tok-never-stored"));
    QCOMPARE(dir.Read(QStringLiteral("account.txt")), QByteArray("42\r\n"));
    QCOMPARE(watcher.Boxes().size(), size_t(1));
    const test::SeenBox &box = watcher.Boxes().front();
    // The reason after the prefix depends on how the missing service shows, so the text is
    // printed.
    qInfo("%s", qPrintable(box.text));
    // Either of two reasons may follow the fixed prefix.
    QVERIFY2(box.text.startsWith(StoreFailedOnSave +
                                 QStringLiteral("Der Zugriff auf den Schlüsselbund ist fehlgeschlagen. (")) ||
                 box.text.startsWith(StoreFailedOnSave + QStringLiteral("Es ist kein Schlüsselbund erreichbar.")),
             qPrintable(box.text));
    // The box never repeats the token.
    QVERIFY(!box.text.contains(QStringLiteral("tok-never-stored")));
    // The box has no icon.
    QCOMPARE(box.icon, QMessageBox::NoIcon);
    QCOMPARE(FilesContaining(dir.Path(), "tok-never-stored"), QStringList());
    // The status line says what went wrong, not "Gespeichert.".
    QCOMPARE(form->StatusLabel1->text(), box.text);
}

void TestSettingsWithoutService::startTellsAndDoesNotHang()
{
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"), "42\r\n");
    test::ModalWatcher watcher;
    QElapsedTimer clock;
    clock.start();
    auto form = StartWithoutWaiting(dir);
    // Only the constructor is timed, before any waiting.
    const qint64 startMs = clock.elapsed();
    QCOMPARE(form->Edit2->text(), QStringLiteral("42"));
    QCOMPARE(form->Edit3->text(), QString());
    // The box comes later, from the event loop, so QTRY polls for it.
    QTRY_COMPARE(watcher.Boxes().size(), size_t(1));
    qInfo("%s", qPrintable(watcher.Boxes().front().text));
    QVERIFY2(watcher.Boxes().front().text.startsWith(StoreFailedOnLoad), qPrintable(watcher.Boxes().front().text));
    QCOMPARE(watcher.Boxes().front().icon, QMessageBox::NoIcon);
    // The window does not wait for the store.
    QVERIFY2(startMs < 2000, qPrintable(QString::number(startMs)));
}

void TestSettingsWithoutService::tokenInFileNeedsNoStore()
{
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"), "42\r\nfile-token\r\n");
    test::ModalWatcher watcher;
    auto form = StartIn(dir);
    // A token in the file needs no store: it shows, and no box appears even with no service.
    QCOMPARE(form->Edit3->text(), QStringLiteral("file-token"));
    QCOMPARE(watcher.Texts(), QStringList());

    test::TempProgramDir empty;
    // A folder with nothing saved starts without a box as well.
    QCOMPARE(StartIn(empty)->Edit2->text(), QString());
    QCOMPARE(watcher.Texts(), QStringList());
}

void TestSettingsWithoutService::renewedButNotStored_data()
{
    QTest::addColumn<bool>("automatic");
    QTest::newRow("Token erneuern") << false;
    QTest::newRow("before a crawl") << true;
}

void TestSettingsWithoutService::renewedButNotStored()
{
    QFETCH(bool, automatic);
    test::TempProgramDir dir;
    test::ScriptedApi api;
    const QByteArray account = "42\r\nold-token-1\r\n";
    // Renewed long ago and expired before the fixed clock, so a crawl renews first.
    const QByteArray ini =
        "[Crawl]\nApi=graph\n[Graph]\nTokenRenewed=2026-10-01T10:00:00Z\nTokenExpires=2026-11-30T10:00:00Z\n";
    dir.Write(QStringLiteral("account.txt"), account);
    dir.Write(QStringLiteral("kalvuna.ini"), ini);
    api.Script(RefreshTarget, test::JsonAnswer(200, Renewed("new-token-2")));
    api.Script(GraphPageTarget(api, QStringLiteral("new-token-2")),
               test::JsonAnswer(200, R"({"data":[{"media_type":"IMAGE","media_url":"https://cdn/new.jpg"}]})"));
    test::ModalWatcher watcher;
    auto form = SavedGraphWindow(dir, api);
    // The token comes from the file's second line, since no store is reachable.
    QCOMPARE(form->Edit3->text(), QStringLiteral("old-token-1"));
    if (automatic)
        form->Button1->click();
    else
        form->TokenErneuern1->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!form->Command(), 20000);
    // Told once, after the crawl when it came before one.
    QCOMPARE(watcher.Boxes().size(), size_t(1));
    const QString text = watcher.Texts().front();
    qInfo("%s", qPrintable(text));
    // The date is the fixed clock plus 60 days; the second line says storing it failed.
    QVERIFY2(text.startsWith(QStringLiteral("Das Access-Token wurde erneuert und gilt bis zum 16.02.2027.\nEs konnte "
                                            "aber nicht im Schlüsselbund gespeichert werden. ")),
             qPrintable(text));
    // Neither the new nor the old token appears in the text.
    QVERIFY(!text.contains(QStringLiteral("new-token-2")) && !text.contains(QStringLiteral("old-token-1")));
    // Not lost: the new token is in the field, and the crawl used it. Nothing else changed.
    QCOMPARE(form->Edit3->text(), QStringLiteral("new-token-2"));
    if (automatic)
        QCOMPARE(form->Memo2->Lines().Text(), QStringLiteral("https://cdn/new.jpg\r\n"));
    QCOMPARE(dir.Read(QStringLiteral("account.txt")), account);
    // The token's times as they were; a crawl records its walk only once its list is stored.
    QSettings after(dir.File(QStringLiteral("kalvuna.ini")), QSettings::IniFormat);
    // The crawl recorded no completed walk, since its list was not stored.
    QVERIFY(!after.contains(QStringLiteral("Crawl/CompleteApi")));
    // The crawl-completion keys are removed before comparing, leaving the keys the ini had before.
    for (const char *key : {"Crawl/CompleteApi", "Crawl/CompleteAccount", "Crawl/CompleteTime"})
        after.remove(QLatin1String(key));
    // The original ini text goes to a second file, so both are parsed the same way and compared
    // key by key.
    dir.Write(QStringLiteral("before.ini"), ini);
    const QSettings before(dir.File(QStringLiteral("before.ini")), QSettings::IniFormat);
    QCOMPARE(after.allKeys(), before.allKeys());
    for (const QString &key : before.allKeys())
        QCOMPARE(after.value(key), before.value(key));
    QCOMPARE(FilesContaining(dir.Path(), "new-token-2"), QStringList());
    // The label still reads the old expiry from the unchanged ini.
    QCOMPARE(form->Label3->text(), QStringLiteral("Graph API – Token abgelaufen am 30.11.2026"));
    // A token that is not the stored one is not renewed again on its own.
    if (automatic) {
        watcher.Clear();
        form->Button1->click();
        QTRY_VERIFY_WITH_TIMEOUT(!form->Command(), 20000);
        // The second crawl requests only the page with the field's token, with no second renewal.
        QCOMPARE(api.Targets(), (QList<QByteArray>{RefreshTarget, GraphPageTarget(api, QStringLiteral("new-token-2")),
                                                   GraphPageTarget(api, QStringLiteral("new-token-2"))}));
        QCOMPARE(watcher.Texts(), QStringList());
    }
}

int main(int argc, char *argv[])
{
    // The flag counts only as the first argument; it is shifted out of argv so qExec does not take
    // it for an unknown option.
    const bool withoutService = argc > 1 && qstrcmp(argv[1], "--without-secret-service") == 0;
    if (withoutService) {
        // Moves each later argument down by one place before argc is lowered.
        for (int i = 1; i + 1 < argc; ++i)
            argv[i] = argv[i + 1];
        --argc;
    }
    // The keyring session is started before QApplication exists; a failed start ends with code 1
    // before any test runs.
    test::KeyringSession session;
    if (!(withoutService ? session.StartWithoutService() : session.Start())) {
        qCritical("no private keyring session: %s", qPrintable(session.Error()));
        return 1;
    }
    QApplication app(argc, argv);
    // Only one of the two test classes runs in a process, chosen by the flag.
    if (withoutService) {
        TestSettingsWithoutService test;
        return QTest::qExec(&test, argc, argv);
    }
    TestSettings test(session);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settings.moc"
