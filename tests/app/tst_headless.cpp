/*
 * Tests the program's --neue-bilder run as a child process without a display, against a
 * ScriptedApi on loopback, and calls the token file helpers and ProgressText directly. Before each
 * test, init gives a fresh API scripted with two pages that share one of five picture addresses,
 * five picture answers, and a host-wide token entry that a folder must never use. Run first saves
 * Token as the folder's own entry, once per folder unless storedToken_ is cleared. It then starts
 * the child, lets an optional callback act on it (sending signals), and collects status, code and
 * both output streams. The tests compare the stdout summary, the stderr page lines, the exit codes
 * (0, 1, 2, 3, 4, 5 or a signal), the files left in images and tmp, and counts of picture
 * requests.
 */
#include "app/AccountSettings.h"
#include "app/HeadlessRun.h"
#include "app/TokenFile.h"
#include "crawler/GraphPage.h"
#include "downloader/ImagesFolder.h"
#include "loopback/ApiPages.h"
#include "platform/files/PostFacts.h"
#include "tests/crawler/ScriptedApi.h"
#include "tests/support/HeldFile.h"
#include "tests/support/KeyringSession.h"
#include "tests/support/SpecialFile.h"
#include "tests/support/TempProgramDir.h"

#include <QProcess>
#include <QSet>
#include <QSettings>
#include <QtTest>

#include <csignal>
#include <sys/file.h>
#include <sys/stat.h>

using namespace kalvuna;
using namespace kalvuna::loopback;

namespace {

// Used both in account.txt and in every scripted page target.
const QString Account = QStringLiteral("4242");
const QString Token = QStringLiteral("HeadlessToken.77f1");
// The host's entry, the default folder's: never the token of a folder of its own.
const QString HostToken = QStringLiteral("DefaultFolderToken.5b0e");

// What a run of the program left.
struct Ended {
    // CrashExit when the child died from a signal, as in the signal tests.
    QProcess::ExitStatus status = QProcess::NormalExit;
    // The exit code, or the signal of a death by one.
    int code = -1;
    // Standard output, where a finished run writes its one summary line.
    QString out;
    QString err;
};

} // namespace

// kalvuna --neue-bilder, the real program as a child without any display, against the API on
// loopback: two pages of three pictures, one of them on both pages.
class TestHeadless : public QObject {
    Q_OBJECT
public:
    // The keyring session is only required as an argument and is not stored.
    explicit TestHeadless(test::KeyringSession &) {}

private slots:
    void init();
    void firstRunThenNothingNew();
    void onePictureFails();
    void refusedToken();
    void noAccount_data();
    void noAccount();
    void folderLocked();
    void removedFetchedAgainOnRequest();
    void indexUnreadable();
    void tokenFile_data();
    void tokenFile();
    void tokenFileWriteBack();
    void graphRenewal_data();
    void graphRenewal();
    void sigtermDuringDownloads();
    void sigintDuringCrawl();
    void graphFactsAfterAKill();
    void progress_data();
    void progress();

private:
    QStringList ImageUrls() const;
    QByteArray PageTarget(int page, const QString &token = Token) const;
    void ScriptPages(const QString &token = Token);
    void ScriptImages(int failing = -1, int stallFrom = -1);
    Ended Run(const test::TempProgramDir &dir, const QStringList &extra = {},
              const std::function<void(QProcess &)> &meanwhile = {});
    int ImageRequests() const;

    // Made anew in init for every test function, so scripts and recorded targets never carry over
    // from one test to the next.
    std::unique_ptr<test::ScriptedApi> api_;
    // Each folder a run is given has Token saved as its own, as its window's "Speichern" keeps it.
    bool storedToken_ = true;
    // Folders whose own token entry Run has already written, so later runs on the same folder do
    // not write it again.
    QSet<QString> tokenSaved_;
};

void TestHeadless::init()
{
    api_ = std::make_unique<test::ScriptedApi>();
    ScriptPages();
    ScriptImages();
    // The host's entry holds HostToken; the "no token of its own" row of noAccount shows a folder
    // does not fall back to it.
    AccountSettings::TokenStore().Write(AccountSettings::TokenKey(api_->HostPort()), HostToken);
    storedToken_ = true;
    tokenSaved_.clear();
}

QStringList TestHeadless::ImageUrls() const
{
    // Five addresses on the loopback server, /img/0_7.jpg to /img/4_7.jpg.
    QStringList urls;
    for (int i = 0; i < 5; ++i)
        urls << api_->Server().Url(QStringLiteral("/img/%1_7.jpg").arg(i));
    return urls;
}

QByteArray TestHeadless::PageTarget(int page, const QString &token) const
{
    // For page 2 and Token this gives
    // "/v1/users/4242/media/recent/?access_token=HeadlessToken.77f1&max_id=2"; page 1 carries no
    // max_id.
    QByteArray target = "/v1/users/" + Account.toUtf8() + "/media/recent/?access_token=" + token.toUtf8();
    if (page > 1)
        target += "&max_id=" + QByteArray::number(page);
    return target;
}

void TestHeadless::ScriptPages(const QString &token)
{
    const QStringList urls = ImageUrls();
    // Page 1 lists addresses 0 to 2 and names page 2's full URL as the next page; page 2 lists 2
    // to 4, so there are 6 addresses but only 5 distinct pictures.
    api_->Script(PageTarget(1, token),
                 HttpAnswer(200, ApiPage(api_->Server().Url(QString::fromUtf8(PageTarget(2, token))), urls.mid(0, 3))));
    api_->Script(PageTarget(2, token), HttpAnswer(200, ApiPage({}, QStringList{urls[2], urls[3], urls[4]})));
}

void TestHeadless::ScriptImages(int failing, int stallFrom)
{
    for (int i = 0; i < 5; ++i) {
        // Each body is "picture i" followed by 2000 'x' bytes, 2009 bytes for picture 0.
        Answer answer{HttpAnswer(200, "picture " + QByteArray::number(i) + QByteArray(2000, 'x'))};
        if (i == failing)
            answer = Answer{HttpAnswer(404, "gone")};
        // From stallFrom on, the answer is held back 30 s, longer than the signal tests wait
        // before they act.
        if (stallFrom >= 0 && i >= stallFrom)
            answer.stallMs = 30000;
        api_->Script("/img/" + QByteArray::number(i) + "_7.jpg", {answer});
    }
}

int TestHeadless::ImageRequests() const
{
    int count = 0;
    // Targets keep growing over every run within one test, so tests compare this count with what
    // it was before a run.
    for (const QByteArray &target : api_->Targets())
        count += target.startsWith("/img/");
    return count;
}

Ended TestHeadless::Run(const test::TempProgramDir &dir, const QStringList &extra,
                        const std::function<void(QProcess &)> &meanwhile)
{
    // The token is written the way the window saves it, waited for, and any failure is thrown
    // before the child is started.
    if (storedToken_ && !tokenSaved_.contains(dir.Path())) {
        const std::unique_ptr<SecretJob> write =
            AccountSettings(dir.Path(), api_->HostPort()).StartTokenWrite(Token, Account);
        write->Wait(nullptr);
        write->ThrowUnlessSucceeded();
        tokenSaved_.insert(dir.Path());
    }
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(KALVUNA_EXECUTABLE),
                  QStringList{QStringLiteral("--neue-bilder"), QStringLiteral("--ordner"), dir.Path(),
                              QStringLiteral("--api-host"), api_->HostPort(), QStringLiteral("--ca-file"),
                              LoopbackServer::CaFile()} +
                      extra);
    // The callback needs a running child whose processId can be signalled.
    if (!process.waitForStarted(20000))
        qFatal("the program did not start");
    if (meanwhile)
        meanwhile(process);
    if (!process.waitForFinished(60000))
        qFatal("the program did not end");
    Ended ended{process.exitStatus(), process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    if (ended.status == QProcess::CrashExit)
        ended.code = process.exitCode();
    return ended;
}

void TestHeadless::firstRunThenNothingNew()
{
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"), (Account + QStringLiteral("\r\n")).toUtf8());
    // A fresh folder holding only account.txt, with no images or tmp folder yet.
    const Ended first = Run(dir);
    QCOMPARE(first.status, QProcess::NormalExit);
    QCOMPARE(first.out, QStringLiteral("Neue Bilder: 5 gespeichert, 0 schon vorhanden, 0 fehlgeschlagen.\n"));
    QCOMPARE(first.code, 0);
    // Not a terminal: a plain line per page, counting the repeated picture on both.
    QCOMPARE(first.err, QStringLiteral("Seite 1: 3 Adressen, zusammen 3\nSeite 2: 3 Adressen, zusammen 6\n"));
    QCOMPARE(dir.ImagesFolder().size(), 5);
    // The window's working files, the token masked; the list after the last page, duplicates kept.
    const QByteArray finish = dir.Read(QStringLiteral("tmp/scrape_finish.txt"));
    // Six lines for five pictures: the address that is on both pages stays in the list twice.
    QCOMPARE(finish.count("_7.jpg\r\n"), 6);
    QVERIFY(!dir.Read(QStringLiteral("tmp/scrape_tmp.txt")).isEmpty());
    for (const char *file : {"tmp/scrape_tmp.txt", "tmp/scrape_finish.txt"})
        QVERIFY2(!dir.Read(QLatin1String(file)).contains(Token.toUtf8()), file);
    // The repeated address is fetched once: five picture requests for six listed addresses.
    QCOMPARE(ImageRequests(), 5);

    const Ended second = Run(dir);
    QCOMPARE(second.code, 0);
    QCOMPARE(second.out, QStringLiteral("Neue Bilder: 0 gespeichert, 5 schon vorhanden, 0 fehlgeschlagen.\n"));
    // The second run finds all five pictures in its index and asks for none of them, so the count
    // stays at 5.
    QCOMPARE(ImageRequests(), 5);
    QCOMPARE(dir.ImagesFolder().size(), 5);
}

void TestHeadless::onePictureFails()
{
    // Picture 3 gets a 404, and the other four are answered as usual.
    ScriptImages(3);
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"), (Account + QStringLiteral("\r\n")).toUtf8());
    const Ended ended = Run(dir);
    // One failed picture makes exit code 1, although the other four are stored.
    QCOMPARE(ended.code, 1);
    QCOMPARE(ended.out, QStringLiteral("Neue Bilder: 4 gespeichert, 0 schon vorhanden, 1 fehlgeschlagen.\n"));
    QVERIFY2(ended.err.contains(QStringLiteral("\nError while downloading ") + ImageUrls()[3] + u'\n'),
             qPrintable(ended.err));
    QCOMPARE(dir.ImagesFolder().size(), 4);
}

void TestHeadless::refusedToken()
{
    // Page 1 answers with an API error body; the run must stop at page 1 and report the server's
    // error message.
    api_->Script(
        PageTarget(1),
        HttpAnswer(
            400,
            R"({"meta":{"code":400,"error_type":"OAuthAccessTokenException","error_message":"The access_token provided is invalid."}})"));
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"), (Account + QStringLiteral("\r\n")).toUtf8());
    const Ended ended = Run(dir);
    // A refused crawl gives exit code 3 and no summary on stdout.
    QCOMPARE(ended.code, 3);
    QVERIFY(ended.out.isEmpty());
    QVERIFY2(ended.err.startsWith(QStringLiteral("Das Crawlen wurde bei Seite 1 abgebrochen.\nGrund: HTTP-Status 400: "
                                                 "The access_token provided is invalid.")),
             qPrintable(ended.err));
    // The error text quotes the server's message but never the token itself.
    QVERIFY(!ended.err.contains(Token));
    QCOMPARE(dir.ImagesFolder(), QStringList());
    QCOMPARE(ImageRequests(), 0);
}

void TestHeadless::noAccount_data()
{
    // An empty value means that no account.txt is written at all.
    QTest::addColumn<QByteArray>("accountFile"); // empty: none
    QTest::addColumn<bool>("storedToken");
    QTest::addColumn<QString>("message");
    QTest::newRow("no account.txt") << QByteArray() << true << "Es ist keine Account-ID gespeichert";
    // A file holding only a line break counts the same as no file.
    QTest::newRow("empty ID") << QByteArray("\r\n") << true << "Es ist keine Account-ID gespeichert";
    // The host's entry is the default folder's, whatever it holds.
    QTest::newRow("no token of its own")
        << QByteArray("4242\r\n") << false
        << "Für diesen Ordner ist kein Token gespeichert. Bitte im Fenster mit --ordner … speichern oder "
           "--token-file verwenden.\n";
}

void TestHeadless::noAccount()
{
    QFETCH(QByteArray, accountFile);
    QFETCH(bool, storedToken);
    QFETCH(QString, message);
    storedToken_ = storedToken;
    test::TempProgramDir dir;
    if (!accountFile.isEmpty())
        dir.Write(QStringLiteral("account.txt"), accountFile);
    const Ended ended = Run(dir);
    // Each row ends with code 3 before any request, the token check included.
    QCOMPARE(ended.code, 3);
    QVERIFY2(ended.err.startsWith(message), qPrintable(ended.err));
    QCOMPARE(api_->Server().Requests().size(), size_t(0));
}

void TestHeadless::folderLocked()
{
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"), (Account + QStringLiteral("\r\n")).toUtf8());
    QVERIFY(QDir(dir.Path()).mkdir(QStringLiteral("images")));
    dir.Write(QStringLiteral("images/.kalvuna.lock"), {});
    // HeldFile keeps an exclusive flock on the lock for the whole run, the way an open window
    // holds it.
    const test::HeldFile window(dir.File(QStringLiteral("images/.kalvuna.lock")), LOCK_EX);
    const Ended ended = Run(dir);
    QCOMPARE(ended.code, 4);
    QCOMPARE(ended.err, FolderBusyMessage + u'\n');
    QCOMPARE(api_->Server().Requests().size(), size_t(0));
    // The refusal comes before the crawl writes its list.
    QVERIFY(!dir.Exists(QStringLiteral("tmp/scrape_finish.txt")));
}

// A picture the user removed is not fetched by the daily run; --auch-entfernte fetches it.
void TestHeadless::removedFetchedAgainOnRequest()
{
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"), (Account + QStringLiteral("\r\n")).toUtf8());
    // The first run stores all five pictures and their index entries.
    QCOMPARE(Run(dir).code, 0);
    QVERIFY(QFile::remove(dir.File(QStringLiteral("images/img_2.jpg"))));
    const int asked = ImageRequests();
    const Ended kept = Run(dir);
    QCOMPARE(kept.code, 0);
    // The index still lists the removed picture, so it counts as already there and is only
    // reported as removed.
    QCOMPARE(kept.out, QStringLiteral("Neue Bilder: 0 gespeichert, 5 schon vorhanden, 0 fehlgeschlagen. 1 der "
                                      "vorhandenen Bilder wurde aus dem Ordner "
                                      "entfernt und wird nicht wieder geholt.\n"));
    QCOMPARE(ImageRequests(), asked);
    // With --auch-entfernte the removed picture is fetched again, one request more than before.
    const Ended again = Run(dir, {QStringLiteral("--auch-entfernte")});
    QCOMPARE(again.code, 0);
    QCOMPARE(again.out, QStringLiteral("Neue Bilder: 1 gespeichert, 4 schon vorhanden, 0 fehlgeschlagen.\n"));
    QCOMPARE(ImageRequests(), asked + 1);
    // The picture fetched again is found under the name img_5.jpg.
    QVERIFY(dir.Exists(QStringLiteral("images/img_5.jpg")));
}

// An index that cannot be read: the copy cannot be kept, and nothing is fetched.
void TestHeadless::indexUnreadable()
{
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"), (Account + QStringLiteral("\r\n")).toUtf8());
    // mkpath makes index.txt a folder, so reading it as a file fails.
    QVERIFY(QDir(dir.Path()).mkpath(QStringLiteral("images/index.txt")));
    const Ended ended = Run(dir);
    // An unreadable index gives exit code 5 before any picture is asked for, and the error names
    // the file.
    QCOMPARE(ended.code, 5);
    QVERIFY(ended.out.isEmpty());
    QVERIFY2(ended.err.contains(QStringLiteral("index.txt")), qPrintable(ended.err));
    QCOMPARE(ImageRequests(), 0);
    QCOMPARE(dir.ImagesFolder(), QStringList());
}

void TestHeadless::tokenFile_data()
{
    QTest::addColumn<QString>("kind"); // a mode, or a special file
    QTest::addColumn<int>("exitCode");
    // Only modes without group or other bits are accepted: 0600 and 0400 run, while 0644, 0640 and
    // 0602 exit with 2.
    QTest::newRow("0600") << "0600" << 0;
    QTest::newRow("0400") << "0400" << 0;
    QTest::newRow("0644") << "0644" << 2;
    QTest::newRow("0640") << "0640" << 2;
    QTest::newRow("0602") << "0602" << 2;
    // A link to a file with mode 0600 is accepted; a fifo is refused with exit code 2.
    QTest::newRow("link to 0600") << "link" << 0;
    QTest::newRow("fifo") << "fifo" << 2;
}

void TestHeadless::tokenFile()
{
    QFETCH(QString, kind);
    QFETCH(int, exitCode);
    // Not the stored token: the file's is the one asked with.
    storedToken_ = false;
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"), (Account + QStringLiteral("\r\n")).toUtf8());
    const QString path = dir.File(QStringLiteral("token"));
    if (kind == QLatin1String("fifo")) {
        test::MakeSpecialFile(path, kind);
    } else {
        // For the link row the token goes into real-token, made 0600, and token becomes a link to
        // it.
        const QString real = kind == QLatin1String("link") ? dir.File(QStringLiteral("real-token")) : path;
        // A second line follows the token; accepted runs still match the pages scripted with Token
        // alone, so only the first line is used as the token.
        dir.Write(QFileInfo(real).fileName(), (Token + QStringLiteral("\nsecond line\n")).toUtf8());
        // The row's mode is parsed as octal, so "0644" becomes 0644, which is 420.
        QCOMPARE(::chmod(QFile::encodeName(real).constData(),
                         kind == QLatin1String("link") ? 0600 : mode_t(kind.toUInt(nullptr, 8))),
                 0);
        if (real != path)
            QVERIFY(QFile::link(real, path));
    }
    const Ended ended = Run(dir, {QStringLiteral("--token-file"), path});
    QCOMPARE(ended.code, exitCode);
    if (exitCode == 0) {
        QCOMPARE(ended.out, QStringLiteral("Neue Bilder: 5 gespeichert, 0 schon vorhanden, 0 fehlgeschlagen.\n"));
        return;
    }
    QCOMPARE(ended.err,
             QStringLiteral("Die Datei ") + path + QStringLiteral(" darf nur für ihren Besitzer lesbar sein.\n"));
    QCOMPARE(api_->Server().Requests().size(), size_t(0));
}

// What the renewal writes back: the new token alone, mode 0600, the old file replaced whole.
void TestHeadless::tokenFileWriteBack()
{
    test::TempProgramDir dir;
    const QString path = dir.File(QStringLiteral("token"));
    dir.Write(QStringLiteral("token"), "old\n");
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    // With umask 0, the mode the file ends up with comes from WriteTokenFile alone; the old mask
    // is restored right after the write.
    const mode_t mask = ::umask(0);
    const int error = WriteTokenFile(path, QStringLiteral("renewed")).Error();
    ::umask(mask);
    QCOMPARE(error, 0);
    QCOMPARE(dir.Read(QStringLiteral("token")), QByteArray("renewed\n"));
    // Qt's User flags are the owner's for the current user, so this is mode 0600, even though the
    // old file was 0644.
    QCOMPARE(QFileInfo(path).permissions(),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    QCOMPARE(ReadTokenFile(path).Value(), QStringLiteral("renewed"));
    // Only token remains in the folder, so the replacement left no temporary file behind.
    QCOMPARE(QDir(dir.Path()).entryList(QDir::Files | QDir::Hidden), (QStringList{QStringLiteral("token")}));
    // A folder that is not there: the write fails and nothing is left.
    QVERIFY(WriteTokenFile(dir.File(QStringLiteral("missing/token")), QStringLiteral("renewed")).Error() != 0);

    // Through a link: the file it names gets the token, and the link stays a link.
    QVERIFY(QDir(dir.Path()).mkdir(QStringLiteral("secrets")));
    // The link names a file in its own folder, so the check at 599 tells whether the link itself
    // was replaced or the file it names was written.
    dir.Write(QStringLiteral("secrets/token"), "old\n");
    const QString link = dir.File(QStringLiteral("link"));
    QVERIFY(QFile::link(dir.File(QStringLiteral("secrets/token")), link));
    QCOMPARE(WriteTokenFile(link, QStringLiteral("through the link")).Error(), 0);
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(dir.Read(QStringLiteral("secrets/token")), QByteArray("through the link\n"));
    QCOMPARE(ReadTokenFile(link).Value(), QStringLiteral("through the link"));
}

void TestHeadless::graphRenewal_data()
{
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<int>("hoursAgo");
    QTest::addColumn<bool>("renews");
    // Renewal depends on the age of TokenRenewed: 25 hours renews from either source, while 23
    // hours leaves the token as it is.
    QTest::newRow("token file, renewed 25 h ago") << true << 25 << true;
    QTest::newRow("secret store, renewed 25 h ago") << false << 25 << true;
    QTest::newRow("secret store, renewed 23 h ago") << false << 23 << false;
}

// On the Graph API a day-old token is renewed first, as the window does it, and kept where it
// came from; the crawl then asks with the new one.
void TestHeadless::graphRenewal()
{
    QFETCH(bool, fromFile);
    QFETCH(int, hoursAgo);
    QFETCH(bool, renews);
    const QString key = AccountSettings::TokenKey(api_->HostPort());
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"), (Account + QStringLiteral("\r\n")).toUtf8());
    const QDateTime renewed = QDateTime::currentDateTimeUtc().addSecs(-3600 * hoursAgo);
    // Api=graph makes the run use the Graph API, and TokenRenewed is set hoursAgo hours back in
    // UTC.
    dir.Write(QStringLiteral("kalvuna.ini"),
              "[Crawl]\nApi=graph\n[Graph]\nTokenRenewed=" + renewed.toString(Qt::ISODate).toLatin1() + "\n");
    const QString tokenPath = dir.File(QStringLiteral("token"));
    QStringList extra;
    const QString folderKey = AccountSettings(dir.Path(), api_->HostPort()).FolderTokenKey();
    if (fromFile) {
        // The token comes only from the file, so Run writes no folder entry for this case.
        storedToken_ = false;
        dir.Write(QStringLiteral("token"), (Token + u'\n').toUtf8());
        QCOMPARE(::chmod(QFile::encodeName(tokenPath).constData(), 0600), 0);
        extra << QStringLiteral("--token-file") << tokenPath;
    }
    const QString fresh = QStringLiteral("RenewedToken.9c2e");
    // The refresh is scripted with the old token and answers with fresh; it is only asked when the
    // token is old enough.
    api_->Script("/refresh_access_token?grant_type=ig_refresh_token&access_token=" + Token.toUtf8(),
                 test::JsonAnswer(200, R"({"access_token":")" + fresh.toUtf8() +
                                           R"(","token_type":"bearer","expires_in":5184000})"));
    // The token the first Graph page must be asked with: fresh after a renewal, otherwise Token.
    const QString used = renews ? fresh : Token;
    const QString firstPage = GraphFirstPageAddress(api_->HostPort(), Account, used);
    api_->Script(
        firstPage.mid(firstPage.indexOf(u'/', QStringLiteral("https://").size())).toUtf8(),
        test::JsonAnswer(200, R"({"data":[{"media_type":"IMAGE","media_url":")" + ImageUrls()[0].toUtf8() + R"("}]})"));

    const Ended ended = Run(dir, extra);
    QCOMPARE(ended.code, 0);
    QCOMPARE(ended.out, QStringLiteral("Neue Bilder: 1 gespeichert, 0 schon vorhanden, 0 fehlgeschlagen.\n"));
    QVERIFY(!ended.err.contains(Token) && !ended.err.contains(fresh));
    const bool asked =
        api_->Targets().contains("/refresh_access_token?grant_type=ig_refresh_token&access_token=" + Token.toUtf8());
    QCOMPARE(asked, renews);
    const QSettings ini(dir.File(QStringLiteral("kalvuna.ini")), QSettings::IniFormat);
    const QDateTime renewedNow =
        QDateTime::fromString(ini.value(QStringLiteral("Graph/TokenRenewed")).toString(), Qt::ISODate);
    // TokenRenewed is within the last ten minutes, and TokenExpires is present, exactly when a
    // renewal happened.
    QCOMPARE(renewedNow.secsTo(QDateTime::currentDateTimeUtc()) < 600, renews);
    QCOMPARE(ini.contains(QStringLiteral("Graph/TokenExpires")), renews);
    if (fromFile) {
        QCOMPARE(dir.Read(QStringLiteral("token")), (used + u'\n').toUtf8());
        // 0x0077 covers every group and other flag, so none of them may be set on the written
        // file.
        QCOMPARE(QFileInfo(tokenPath).permissions() & 0x0077, QFileDevice::Permissions{});
        // A token read from a file is written back to the file only, and never into the store.
        QCOMPARE(AccountSettings::TokenStore().Read(folderKey), std::nullopt);
    } else {
        // A folder of its own keeps its own entry; the host's is left as it was.
        QCOMPARE(AccountSettings::TokenStore().Read(folderKey).value_or(QString()), used);
    }
    QCOMPARE(AccountSettings::TokenStore().Read(key).value_or(QString()), HostToken);
    QCOMPARE(dir.Read(QStringLiteral("account.txt")), (Account + QStringLiteral("\r\n")).toUtf8());
}

// Pictures 0 and 1 are answered at once; 2 to 4 are held back.
void TestHeadless::sigtermDuringDownloads()
{
    // Two pictures come at once, the other three never while the test waits.
    ScriptImages(-1, 2);
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"), (Account + QStringLiteral("\r\n")).toUtf8());
    auto stored = [&] {
        // Counts only finished picture names such as img_3.jpg, leaving out partial or staged
        // files.
        return dir.ImagesFolder().filter(QRegularExpression(QStringLiteral("^img_\\d+\\.jpg$"))).size();
    };
    const Ended ended = Run(dir, {}, [&](QProcess &process) {
        // All five requests out and two pictures stored means the three held transfers are in
        // flight when SIGTERM arrives.
        QVERIFY(QTest::qWaitFor([&] { return stored() == 2 && ImageRequests() == 5; }, 30000));
        ::kill(pid_t(process.processId()), SIGTERM);
    });
    QCOMPARE(ended.status, QProcess::CrashExit);
    // A death by SIGTERM: the child does not turn the signal into an ordinary exit code.
    QCOMPARE(ended.code, SIGTERM);
    QVERIFY(ended.out.isEmpty());
    // What is stored stays; no staging or temporary file is left.
    QCOMPARE(dir.ImagesFolder().size(), 2);
    QCOMPARE(stored(), 2);

    // The index holds both: a second run fetches only the other three.
    ScriptImages();
    const Ended again = Run(dir);
    QCOMPARE(again.code, 0);
    QCOMPARE(again.out, QStringLiteral("Neue Bilder: 3 gespeichert, 2 schon vorhanden, 0 fehlgeschlagen.\n"));
    QCOMPARE(dir.ImagesFolder().size(), 5);
}

// Ctrl-C while the second page is awaited: the first page's files stay, nothing is downloaded,
// and the shell sees a death by SIGINT.
void TestHeadless::sigintDuringCrawl()
{
    const QStringList urls = ImageUrls();
    // Page 2's answer is held back 30 s, so the run is still waiting for it when the signal
    // arrives.
    api_->Script(PageTarget(2), {Answer{HttpAnswer(200, ApiPage({}, urls.mid(3))), false, 30000}});
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"), (Account + QStringLiteral("\r\n")).toUtf8());
    const Ended ended = Run(dir, {}, [&](QProcess &process) {
        QVERIFY(QTest::qWaitFor([&] { return api_->Targets().contains(PageTarget(2)); }, 30000));
        ::kill(pid_t(process.processId()), SIGINT);
    });
    QCOMPARE(ended.status, QProcess::CrashExit);
    QCOMPARE(ended.code, SIGINT);
    // Only page 1's line was written, because page 2 never arrived.
    QCOMPARE(ended.err, QStringLiteral("Seite 1: 3 Adressen, zusammen 3\n"));
    QCOMPARE(dir.Read(QStringLiteral("tmp/scrape_finish.txt")).count("_7.jpg\r\n"), 3);
    // The place of page 2 is kept for the next run, the token's value taken out of its place, and
    // the first page's posts listed, since none is stored; the run's end is noted.
    QCOMPARE(
        QDir(dir.File(QStringLiteral("tmp"))).entryList(QDir::Files | QDir::Hidden),
        (QStringList{"crawl_place.txt", "failed_posts.txt", "last_run.txt", "scrape_finish.txt", "scrape_tmp.txt"}));
    // The place file holds "v1", the account and page 2's URL with an empty token, as in
    // ".../recent/?access_token=&max_id=2", each line ending in CRLF.
    QCOMPARE(dir.Read(QStringLiteral("tmp/crawl_place.txt")),
             "v1\r\n" + Account.toUtf8() + "\r\n" + api_->Server().Url(QString::fromUtf8(PageTarget(2, {}))).toUtf8() +
                 "\r\n");
    QCOMPARE(dir.Read(QStringLiteral("tmp/failed_posts.txt")).count("_7.jpg\t"), 3);
    // 130 is 128 plus SIGINT's number 2, the code a shell reports for a death by SIGINT.
    QVERIFY(dir.Read(QStringLiteral("tmp/last_run.txt")).endsWith("\t130\tAbgebrochen.\r\n"));
    QCOMPARE(dir.ImagesFolder(), QStringList());
    QCOMPARE(ImageRequests(), 0);
}

// Killed while the second Graph page is awaited: the first page's facts stand whole in
// tmp/scrape_posts.txt, without the video that [Graph] Videos keeps out. The next run starts the
// file anew, and with videos on takes the reel's video along.
void TestHeadless::graphFactsAfterAKill()
{
    const QStringList urls = ImageUrls();
    const QString first = GraphFirstPageAddress(api_->HostPort(), Account, Token);
    const QByteArray firstTarget = first.mid(first.indexOf(u'/', QStringLiteral("https://").size())).toUtf8();
    // The second page's target, which the first page's paging.next points to.
    const QByteArray secondTarget = "/" + Account.toUtf8() + "/media?access_token=" + Token.toUtf8() + "&after=2";
    const QByteArray video = api_->Server().Url(QStringLiteral("/img/reel.mp4")).toUtf8();
    api_->Script(firstTarget,
                 test::JsonAnswer(200, R"({"data":[{"id":"1","media_type":"IMAGE","media_url":")" + urls[0].toUtf8() +
                                           R"(","caption":"Grüße
mit )" + Token.toUtf8() + R"("},{"id":"2","media_type":"VIDEO","thumbnail_url":")" +
                                           urls[1].toUtf8() + R"(","media_url":")" + video +
                                           R"("}],"paging":{"next":")" +
                                           api_->Server().Url(QString::fromUtf8(secondTarget)).toUtf8() + R"("}})"));
    const QByteArray second = test::JsonAnswer(200, R"({"data":[{"id":"3","media_type":"IMAGE","media_url":")" +
                                                        urls[2].toUtf8() + R"("}]})");
    // The second page is held 30 s, keeping the run between pages until the kill.
    api_->Script(secondTarget, {Answer{second, false, 30000}});
    api_->Script("/img/reel.mp4", HttpAnswer(200, "a reel"));
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"), (Account + QStringLiteral("\r\n")).toUtf8());
    const QByteArray renewed = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1();
    // TokenRenewed is now, so no renewal is asked; Videos=false keeps the reel's video out.
    dir.Write(QStringLiteral("kalvuna.ini"),
              "[Crawl]\nApi=graph\n[Graph]\nVideos=false\nTokenRenewed=" + renewed + "\n");
    const Ended killed = Run(dir, {}, [&](QProcess &process) {
        QVERIFY(QTest::qWaitFor([&] { return api_->Targets().contains(secondTarget); }, 30000));
        ::kill(pid_t(process.processId()), SIGKILL);
    });
    QCOMPARE(killed.status, QProcess::CrashExit);
    const QByteArray facts = dir.Read(QStringLiteral("tmp/scrape_posts.txt"));
    QVERIFY(!facts.contains(Token.toUtf8()));
    const PostFacts read = PostFacts::Parse(QString::fromUtf8(facts));
    // Two facts: the image, and the reel entered by its thumbnail as a still, but not the video.
    QCOMPARE(read.Size(), 2);
    // The token inside the caption is replaced by as many '*' as it has characters, 18 here, and
    // the caption's line break is kept.
    QCOMPARE(read.Find(urls[0])->caption, "Grüße\nmit " + QString(Token.size(), u'*'));
    QCOMPARE(read.Find(urls[1])->kind, MediumKind::Still);
    // Two CRLF line ends for two facts, so the caption's line break does not split a record.
    QCOMPARE(facts.count("\r\n"), 2);
    QCOMPARE(ImageRequests(), 0);

    // The second page now answers at once.
    api_->Script(secondTarget, second);
    // Without Videos=false, the second run fetches the reel's video as well.
    dir.Write(QStringLiteral("kalvuna.ini"), "[Crawl]\nApi=graph\n[Graph]\nTokenRenewed=" + renewed + "\n");
    const Ended again = Run(dir);
    QCOMPARE(again.code, 0);
    // Four pictures stored, the video among them; the facts file was started anew and lists four,
    // not the two left by the killed run.
    QCOMPARE(again.out, QStringLiteral("Neue Bilder: 4 gespeichert, 0 schon vorhanden, 0 fehlgeschlagen.\n"));
    const PostFacts anew = PostFacts::Parse(QString::fromUtf8(dir.Read(QStringLiteral("tmp/scrape_posts.txt"))));
    QCOMPARE(anew.Size(), 4);
    QCOMPARE(anew.Find(QString::fromUtf8(video))->kind, MediumKind::Video);
    QVERIFY(anew.Find(urls[2]));
}

void TestHeadless::progress_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("page");
    QTest::addColumn<qsizetype>("count");
    QTest::addColumn<qsizetype>("total");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("terminal");
    QTest::addColumn<QString>("log");
    // A terminal line starts with a carriage return and an erase-to-end-of-line, so every step
    // redraws the line in place.
    const QString redraw = QStringLiteral("\r\x1b[K");
    // While pages are read, a block of four '#' moves through 20 cells; page 3 starts it at cell 2
    // and page 19 at cell 1, as (page − 1) mod 17 gives for both.
    QTest::newRow("page asked") << int(ProgressStep::PageAsked) << 3 << qsizetype(0) << qsizetype(24) << QString()
                                << redraw + "Seite 3  [..####..............]  24 Adressen" << QString();
    QTest::newRow("page read") << int(ProgressStep::PageRead) << 3 << qsizetype(12) << qsizetype(36) << QString()
                               << redraw + "Seite 3  [..####..............]  36 Adressen"
                               << "Seite 3: 12 Adressen, zusammen 36\n";
    QTest::newRow("page 19 wraps") << int(ProgressStep::PageAsked) << 19 << qsizetype(0) << qsizetype(0) << QString()
                                   << redraw + "Seite 19  [.####...............]  0 Adressen" << QString();
    // 17 of 40 is 42.5 %, shown as 42 %, and 17 × 20 / 40 = 8.5 gives 8 filled cells.
    QTest::newRow("picture") << int(ProgressStep::Picture) << 0 << qsizetype(17) << qsizetype(40) << QString()
                             << redraw + "Bild 17 von 40  [########............]  42 %" << QString();
    QTest::newRow("last picture") << int(ProgressStep::Picture) << 0 << qsizetype(40) << qsizetype(40) << QString()
                                  << redraw + "Bild 40 von 40  [####################]  100 %" << QString();
    // With nothing to fetch, neither a terminal nor a log gets anything.
    QTest::newRow("nothing to fetch") << int(ProgressStep::Picture) << 0 << qsizetype(0) << qsizetype(0) << QString()
                                      << QString() << QString();
    QTest::newRow("failed picture") << int(ProgressStep::Message) << 0 << qsizetype(0) << qsizetype(0)
                                    << "Error while downloading https://h/a_7.jpg"
                                    << redraw + "Error while downloading https://h/a_7.jpg\n"
                                    << "Error while downloading https://h/a_7.jpg\n";
    // A rate limit's wait: counted down on a terminal, from an hour on with the hours; in a log
    // at its begin, every 5 minutes and at its end.
    QTest::newRow("wait begins") << int(ProgressStep::Waiting) << 0 << qsizetype(660) << qsizetype(660) << "01:23"
                                 << redraw + "Grenze der Graph API erreicht, weiter in 11:00"
                                 << "Grenze der Graph API erreicht, Pause bis 01:23.\n";
    QTest::newRow("wait, a second on") << int(ProgressStep::Waiting) << 0 << qsizetype(659) << qsizetype(660) << "01:23"
                                       << redraw + "Grenze der Graph API erreicht, weiter in 10:59" << QString();
    // 300 seconds into the wait, a log gets its line every 5 minutes.
    QTest::newRow("wait, 5 minutes on") << int(ProgressStep::Waiting) << 0 << qsizetype(360) << qsizetype(660)
                                        << "01:23" << redraw + "Grenze der Graph API erreicht, weiter in 06:00"
                                        << "Grenze der Graph API erreicht, weiter in 06:00\n";
    // 17999 seconds left shows as 4:59:59; from an hour on, hours are shown.
    QTest::newRow("wait of hours") << int(ProgressStep::Waiting) << 0 << qsizetype(4 * 3600 + 59 * 60 + 59)
                                   << qsizetype(5 * 3600) << "06:00"
                                   << redraw + "Grenze der Graph API erreicht, weiter in 4:59:59" << QString();
    QTest::newRow("an hour") << int(ProgressStep::Waiting) << 0 << qsizetype(3600) << qsizetype(3700) << "06:00"
                             << redraw + "Grenze der Graph API erreicht, weiter in 1:00:00" << QString();
    // With the wait over, a terminal only clears its line and a log says the pause has ended.
    QTest::newRow("wait over") << int(ProgressStep::Waiting) << 0 << qsizetype(0) << qsizetype(660) << "01:23" << redraw
                               << "Die Pause für die Grenze der Graph API ist vorbei.\n";
    QTest::newRow("end") << int(ProgressStep::End) << 0 << qsizetype(0) << qsizetype(0) << QString() << redraw
                         << QString();
}

void TestHeadless::progress()
{
    QFETCH(int, kind);
    QFETCH(int, page);
    QFETCH(qsizetype, count);
    QFETCH(qsizetype, total);
    QFETCH(QString, text);
    QFETCH(QString, terminal);
    QFETCH(QString, log);
    const ProgressStep step{ProgressStep::Kind(kind), page, count, total, text};
    QCOMPARE(ProgressText(step, true), terminal);
    // The same step is rendered twice: true for a terminal and false for a log.
    QCOMPARE(ProgressText(step, false), log);
    // One line on an 80-column terminal.
    QVERIFY(terminal.size() - 4 < 80);
}

KALVUNA_KEYRING_TEST_MAIN(TestHeadless)
#include "tst_headless.moc"
