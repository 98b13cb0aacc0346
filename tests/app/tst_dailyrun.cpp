#include "app/LastRun.h"
#include "crawler/GraphPage.h"
#include "loopback/GraphAccount.h"
#include "loopback/LoopbackServer.h"
#include "platform/files/ImageNames.h"
#include "tests/support/TempProgramDir.h"

#include <QLabel>
#include <QProcess>
#include <QSettings>
#include <QUrlQuery>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <mutex>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kalvuna;
using namespace kalvuna::loopback;

namespace {
struct Ended;
} // namespace

// kalvuna --neue-bilder against a Graph API account of many posts: where it stops, where it goes
// on, and what it tells.
class TestDailyRun : public QObject {
    Q_OBJECT
private slots:
    void init();
    void stopsAtWhatIsKnown();
    void rateLimitCutThenGoesOn();
    void failedPictureListedAgain();
    void killedWhileDownloading_data();
    void killedWhileDownloading();
    void keptPlaceDropped_data();
    void keptPlaceDropped();
    void nights_data();
    void nights();
    void waitBudgetForTheRun();
    void waitLogLines();
    void countdownOnTerminal();
    void lastRunInTheWindow();

private:
    QStringList Arguments(const QStringList &extra) const;
    // With `child`: its process id once started, and a death by a signal is an end like another.
    Ended Run(const QStringList &extra = {}, int minuteMs = 60, std::atomic<qint64> *child = nullptr);
    QSettings Ini() const { return QSettings(dir_->File(QStringLiteral("kalvuna.ini")), QSettings::IniFormat); }
    bool Complete() const
    {
        return Ini().value(QStringLiteral("Crawl/CompleteApi")).toString() == QLatin1String("graph");
    }
    // The pictures, not the sidecars that pictures without a JPEG header of their own get.
    qsizetype Stored() const
    {
        return dir_->ImagesFolder().filter(QRegularExpression(QStringLiteral("^img_\\d+\\.jpg$"))).size();
    }
    // The posts whose pictures are stored, by the pictures' content, however many files hold one.
    QSet<QByteArray> PostsStored() const
    {
        QSet<QByteArray> posts;
        for (const QString &name : dir_->ImagesFolder().filter(QRegularExpression(QStringLiteral("^img_\\d+\\.jpg$"))))
            posts.insert(dir_->Read(QStringLiteral("images/") + name));
        return posts;
    }

    std::unique_ptr<GrowingAccount> account_;
    std::unique_ptr<test::TempProgramDir> dir_;
};

namespace {

const QString Account = QStringLiteral("4242");
const QString Token = QStringLiteral("DailyToken.5e1a");

struct Ended {
    int code = -1;
    bool killed = false;
    QString out;
    QString err;
};

QList<int> Range(int from, int to)
{
    QList<int> pages;
    for (int page = from; page <= to; ++page)
        pages << page;
    return pages;
}

} // namespace

void TestDailyRun::init()
{
    dir_ = std::make_unique<test::TempProgramDir>();
    dir_->Write(QStringLiteral("account.txt"), (Account + QStringLiteral("\r\n")).toUtf8());
    // Renewed a moment ago: no renewal before the crawl.
    dir_->Write(QStringLiteral("kalvuna.ini"), "[Crawl]\nApi=graph\n[Graph]\nTokenRenewed=" +
                                                   QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1() +
                                                   "\n");
    dir_->Write(QStringLiteral("token"), (Token + u'\n').toUtf8());
    QCOMPARE(::chmod(QFile::encodeName(dir_->File(QStringLiteral("token"))).constData(), 0600), 0);
}

QStringList TestDailyRun::Arguments(const QStringList &extra) const
{
    return QStringList{
               QStringLiteral("--neue-bilder"), QStringLiteral("--ordner"),     dir_->Path(),
               QStringLiteral("--api-host"),    account_->HostPort(),           QStringLiteral("--ca-file"),
               LoopbackServer::CaFile(),        QStringLiteral("--token-file"), dir_->File(QStringLiteral("token"))} +
           extra;
}

Ended TestDailyRun::Run(const QStringList &extra, int minuteMs, std::atomic<qint64> *child)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    environment.insert(QStringLiteral("KALVUNA_TEST_MINUTE_MS"), QString::number(minuteMs));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(KALVUNA_EXECUTABLE), Arguments(extra));
    if (!process.waitForStarted(20000))
        qFatal("the program did not run");
    if (child)
        *child = process.processId();
    if (!process.waitForFinished(240000))
        qFatal("the program did not end");
    const bool killed = process.exitStatus() != QProcess::NormalExit;
    if (killed && !child)
        qFatal("the program crashed");
    return {process.exitCode(), killed, QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

// The first run walks all 200 pages and records that; the daily runs after it ask a page or two.
void TestDailyRun::stopsAtWhatIsKnown()
{
    account_ = std::make_unique<GrowingAccount>(10'000, Account, Token);
    const Ended first = Run();
    QCOMPARE(first.code, 0);
    QCOMPARE(first.out, QStringLiteral("Neue Bilder: 10000 gespeichert, 0 schon vorhanden, 0 fehlgeschlagen.\n"));
    QCOMPARE(account_->TakePagesAsked(), Range(1, 200));
    QVERIFY(Complete());
    QCOMPARE(Ini().value(QStringLiteral("Crawl/CompleteAccount")).toString(), Account);
    const QDateTime completed =
        QDateTime::fromString(Ini().value(QStringLiteral("Crawl/CompleteTime")).toString(), Qt::ISODate);
    QCOMPARE(completed.timeSpec(), Qt::UTC);
    QVERIFY(std::abs(completed.secsTo(QDateTime::currentDateTimeUtc())) < 600);

    // Two new posts: page 1 holds 48 known ones, page 2 makes them 50 in a row.
    account_->AddNew(2);
    const Ended daily = Run();
    QCOMPARE(daily.code, 0);
    QCOMPARE(daily.out, QStringLiteral("Neue Bilder: 2 gespeichert, 98 schon vorhanden, 0 fehlgeschlagen.\n"));
    QCOMPARE(account_->TakePagesAsked(), (QList<int>{1, 2}));
    QCOMPARE(Stored(), 10'002);

    // Three old pinned posts above two new ones: the known ones at the top do not stop it.
    account_->AddNew(2);
    account_->PinThreeOld();
    const Ended pinned = Run();
    QCOMPARE(pinned.code, 0);
    QCOMPARE(pinned.out, QStringLiteral("Neue Bilder: 2 gespeichert, 98 schon vorhanden, 0 fehlgeschlagen.\n"));
    QCOMPARE(account_->TakePagesAsked(), (QList<int>{1, 2}));
    QCOMPARE(Stored(), 10'004);

    // The folder copied to another disk: every picture has another inode and time, and is still
    // known, so that the first run after the move does not walk the whole account.
    const QStringList kept = dir_->ImagesFolder().filter(QRegularExpression(QStringLiteral("^img_\\d+\\.jpg$")));
    for (const QString &name : kept) {
        const QString path = dir_->File(QStringLiteral("images/") + name);
        QVERIFY(QFile::copy(path, path + QStringLiteral(".copy")));
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::rename(path + QStringLiteral(".copy"), path));
        // A copy that did not keep the times, as on a file system that keeps no inodes to compare.
        QFile moved(path);
        QVERIFY(moved.open(QIODevice::ReadWrite));
        QVERIFY(moved.setFileTime(QDateTime::currentDateTimeUtc().addDays(1), QFileDevice::FileModificationTime));
    }
    account_->AddNew(2);
    const Ended moved = Run();
    QCOMPARE(moved.code, 0);
    QCOMPARE(moved.out, QStringLiteral("Neue Bilder: 2 gespeichert, 98 schon vorhanden, 0 fehlgeschlagen.\n"));
    QCOMPARE(account_->TakePagesAsked(), (QList<int>{1, 2}));
    QCOMPARE(Stored(), 10'006);

    // --bekannte 0 and --auch-entfernte walk every page.
    for (const QStringList &every : {QStringList{QStringLiteral("--bekannte"), QStringLiteral("0")},
                                     QStringList{QStringLiteral("--auch-entfernte")}}) {
        const Ended all = Run(every);
        QCOMPARE(all.code, 0);
        QCOMPARE(all.out, QStringLiteral("Neue Bilder: 0 gespeichert, 10006 schon vorhanden, 0 fehlgeschlagen.\n"));
        QCOMPARE(account_->TakePagesAsked(), Range(1, 201));
    }
    // --bekannte 120: three pages of known posts.
    QCOMPARE(Run({QStringLiteral("--bekannte"), QStringLiteral("120")}).code, 0);
    QCOMPARE(account_->TakePagesAsked(), (QList<int>{1, 2, 3}));

    // The newest pictures removed by the user count as known: not fetched again, no reason to walk on.
    QStringList pictures = dir_->ImagesFolder().filter(QRegularExpression(QStringLiteral("^img_\\d+\\.jpg$")));
    std::sort(pictures.begin(), pictures.end(),
              [](const QString &a, const QString &b) { return ImageNumberOf(a) > ImageNumberOf(b); });
    for (const QString &name : pictures.first(60))
        QVERIFY(QFile::remove(dir_->File(QStringLiteral("images/") + name)));
    const Ended removed = Run();
    QCOMPARE(removed.code, 0);
    QVERIFY2(removed.out.startsWith(QStringLiteral("Neue Bilder: 0 gespeichert, ")) &&
                 removed.out.contains(QStringLiteral(" entfernt ")),
             qPrintable(removed.out));
    QVERIFY(account_->TakePagesAsked().size() <= 2);
    QCOMPARE(Stored(), 10'006 - 60);
}

// A first walk cut at page 50 by a rate limit of 300 minutes: stored what it found, said until
// when, exit 6; the next run takes page 1 and goes on at page 50; the one after stops at page 2.
void TestDailyRun::rateLimitCutThenGoesOn()
{
    account_ = std::make_unique<GrowingAccount>(10'000, Account, Token);
    account_->RateLimitFrom(50, 300);
    const QDateTime before = QDateTime::currentDateTime();
    const Ended cut = Run({QStringLiteral("--warten-hoechstens"), QStringLiteral("1")});
    QCOMPARE(cut.code, 6);
    QCOMPARE(cut.out, QStringLiteral("Neue Bilder: 2450 gespeichert, 0 schon vorhanden, 0 fehlgeschlagen.\n"));
    // Page 50 asked once: a wait announced longer than allowed is not begun.
    QCOMPARE(account_->TakePagesAsked(), Range(1, 50));
    const QRegularExpression said(
        QStringLiteral("Die Grenze der Graph API ist erreicht \\(bis (\\d\\d\\.\\d\\d\\. \\d\\d:\\d\\d)\\)\\. "
                       "Der nächste Lauf macht an dieser Stelle weiter\\.\n"));
    const QRegularExpressionMatch match = said.match(cut.err);
    QVERIFY2(match.hasMatch(), qPrintable(cut.err));
    const QString early = before.addSecs(300 * 60).toString(QStringLiteral("dd.MM. HH:mm"));
    const QString late = QDateTime::currentDateTime().addSecs(300 * 60).toString(QStringLiteral("dd.MM. HH:mm"));
    QVERIFY2(match.captured(1) == early || match.captured(1) == late, qPrintable(match.captured(1)));
    QVERIFY(!cut.err.contains(QStringLiteral("fortsetzen")));
    QVERIFY(!Complete());
    const QByteArray place = dir_->Read(QStringLiteral("tmp/crawl_place.txt"));
    QVERIFY2(place.startsWith("graph\r\n4242\r\nhttps://" + account_->HostPort().toUtf8() + "/4242/media?"),
             place.constData());
    // As the service wrote it, the token's value taken out of its place.
    QVERIFY2(place.endsWith("/4242/media?access_token=&fields=id,media_type&limit=50&after=" +
                            account_->CursorOfPage(50).toUtf8() + "\r\n"),
             place.constData());
    QVERIFY(!place.contains(Token.toUtf8()));

    account_->RateLimitFrom(0, 0);
    const Ended goesOn = Run();
    QCOMPARE(goesOn.code, 0);
    QCOMPARE(goesOn.out, QStringLiteral("Neue Bilder: 7550 gespeichert, 50 schon vorhanden, 0 fehlgeschlagen.\n"));
    QCOMPARE(account_->TakePagesAsked(), QList<int>{1} + Range(50, 200));
    QVERIFY(Complete());
    QVERIFY(!dir_->Exists(QStringLiteral("tmp/crawl_place.txt")));
    QCOMPARE(Stored(), 10'000);

    account_->AddNew(2);
    QCOMPARE(Run().code, 0);
    QCOMPARE(account_->TakePagesAsked(), (QList<int>{1, 2}));
}

// A post whose picture failed is asked for by the next run, deep as it lies, and leaves the file
// once stored.
void TestDailyRun::failedPictureListedAgain()
{
    account_ = std::make_unique<GrowingAccount>(300, Account, Token);
    const QString deep = account_->Post(170); // page 4
    account_->FailPicture(deep);
    const Ended first = Run();
    QCOMPARE(first.code, 1);
    QCOMPARE(account_->TakePagesAsked(), Range(1, 6));
    QVERIFY(Complete());
    // With the page it was read on, so that a post and its page are found again.

    QCOMPARE(dir_->Read(QStringLiteral("tmp/failed_posts.txt")),
             (deep + QStringLiteral("\thttps://") + account_->HostPort() +
              QStringLiteral("/4242/media?access_token=&fields=id,media_type&limit=50&after=") +
              account_->CursorOfPage(4) + QStringLiteral("\r\n"))
                 .toUtf8());

    // Asked for by its id, not walked to: the top of the account is known.
    account_->FailPicture({});
    account_->TakeMediaAsked();
    const Ended again = Run();
    QCOMPARE(again.code, 0);
    QCOMPARE(again.out, QStringLiteral("Neue Bilder: 1 gespeichert, 50 schon vorhanden, 0 fehlgeschlagen.\n"));
    QCOMPARE(account_->TakePagesAsked(), QList<int>{1});
    QCOMPARE(account_->TakeMediaAsked(), QStringList{deep});
    QVERIFY(!dir_->Exists(QStringLiteral("tmp/failed_posts.txt")));

    QCOMPARE(Run().code, 0);
    QCOMPARE(account_->TakePagesAsked(), QList<int>{1});
    QCOMPARE(account_->TakeMediaAsked(), QStringList{});
}

void TestDailyRun::killedWhileDownloading_data()
{
    QTest::addColumn<int>("at");
    QTest::newRow("a picture on page 4") << 160;
    QTest::newRow("the last picture") << 299;
}

// A run that goes on from a kept place is killed during its downloads, once its walk is recorded
// as complete: the next run, which finds the top of the account known, still takes up every post
// of the pages the killed run had passed.
void TestDailyRun::killedWhileDownloading()
{
    QFETCH(int, at);
    account_ = std::make_unique<GrowingAccount>(300, Account, Token);
    account_->RateLimitFrom(3, 300);
    QCOMPARE(Run({QStringLiteral("--warten-hoechstens"), QStringLiteral("1")}).code, 6);
    QCOMPARE(PostsStored().size(), 2 * GrowingAccount::PageSize);
    account_->RateLimitFrom(0, 0);
    account_->TakePagesAsked();

    std::atomic<qint64> child = 0;
    account_->WhenPictureAsked(account_->Post(at), [&child] {
        while (child == 0)
            QThread::msleep(1);
        ::kill(pid_t(child.load()), SIGKILL);
    });
    const Ended killed = Run({}, 60, &child);
    account_->WhenPictureAsked({}, {});
    QVERIFY(killed.killed);
    QVERIFY(Complete());
    QCOMPARE(account_->TakePagesAsked(), QList<int>{1} + Range(3, 6));
    QVERIFY2(PostsStored().size() < 300, qPrintable(QString::number(PostsStored().size())));

    // The posts not stored are listed with their pages: each such page is asked once, by itself.
    const Ended next = Run();
    QCOMPARE(next.code, 0);
    QCOMPARE(PostsStored().size(), 300);
    const QList<int> pages = account_->TakePagesAsked();
    QCOMPARE(pages.value(0), 1);
    QCOMPARE(QSet<int>(pages.begin(), pages.end()).size(), pages.size());
    QVERIFY2(pages.size() + account_->TakeMediaAsked().size() <= 6, qPrintable(QString::number(pages.size())));
    QVERIFY(!dir_->Exists(QStringLiteral("tmp/failed_posts.txt")));
}

void TestDailyRun::keptPlaceDropped_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QList<int>>("pages"); // asked by the run with the place
    QTest::newRow("8 days old") << "old" << 0 << QList<int>{1};
    QTest::newRow("another account") << "account" << 0 << QList<int>{1};
    QTest::newRow("another API") << "api" << 0 << QList<int>{1};
    // The token is added to the kept address: never for another host.
    QTest::newRow("another host") << "host" << 0 << QList<int>{1};
    QTest::newRow("kept in the future") << "future" << 0 << QList<int>{1};
    // Another account's media in the address: the token never goes there.
    QTest::newRow("another account's path") << "path" << 0 << QList<int>{1};
    QTest::newRow("its page refused") << "refused" << 3 << QList<int>{1};
    QTest::newRow("its page empty") << "empty" << 0 << QList<int>{1};
    // After a complete walk a stretch ends where the known posts begin again.
    QTest::newRow("used") << "good" << 0 << QList<int>{1, 4};
    QTest::newRow("used, the token first") << "tokenfirst" << 0 << QList<int>{1, 4};
}

// After a complete walk, a place written as an earlier run left it: used, or dropped by the rules.
void TestDailyRun::keptPlaceDropped()
{
    QFETCH(QString, kind);
    QFETCH(int, exitCode);
    QFETCH(QList<int>, pages);
    account_ = std::make_unique<GrowingAccount>(300, Account, Token);
    QCOMPARE(Run().code, 0);
    account_->TakePagesAsked();
    const QString cursor = account_->CursorOfPage(4);
    const QString api = kind == QLatin1String("api") ? QStringLiteral("v1") : QStringLiteral("graph");
    const QString owner = kind == QLatin1String("account") ? QStringLiteral("777") : Account;
    const QString host = kind == QLatin1String("host") ? QStringLiteral("localhost.example:1") : account_->HostPort();
    const QString path = kind == QLatin1String("path") ? QStringLiteral("/777/media?") : QStringLiteral("/4242/media?");
    const QString query = kind == QLatin1String("tokenfirst")
                              ? QStringLiteral("access_token=&fields=id&limit=50&after=")
                              : QStringLiteral("fields=id&limit=50&after=");
    dir_->Write(QStringLiteral("tmp/crawl_place.txt"),
                (api + QStringLiteral("\r\n") + owner + QStringLiteral("\r\nhttps://") + host + path + query + cursor +
                 QStringLiteral("\r\n"))
                    .toUtf8());
    if (kind == QLatin1String("old") || kind == QLatin1String("future")) {
        QFile file(dir_->File(QStringLiteral("tmp/crawl_place.txt")));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addDays(kind == QLatin1String("old") ? -8 : 2),
                                 QFileDevice::FileModificationTime));
    }
    if (kind == QLatin1String("refused"))
        account_->AnswerAfter(cursor, HttpAnswer(400, R"({"error":{"message":"Invalid parameter","code":100}})",
                                                 {"Content-Type: application/json"}));
    if (kind == QLatin1String("empty"))
        account_->AnswerAfter(cursor, HttpAnswer(200, R"({"data":[]})", {"Content-Type: application/json"}));
    const Ended ended = Run();
    QCOMPARE(ended.code, exitCode);
    QCOMPARE(account_->TakePagesAsked(), pages);
    QVERIFY(!dir_->Exists(QStringLiteral("tmp/crawl_place.txt")));
    // Every dropped place is said in one line.
    if (pages.size() == 1 && kind != QLatin1String("refused") && kind != QLatin1String("empty"))
        QVERIFY2(ended.err.count(QStringLiteral("verworfen")) == 1, qPrintable(ended.err));
    if (kind != QLatin1String("refused")) {
        QVERIFY(Complete());
        return;
    }
    // Where the refused stretch ended is not known: the next run walks every page.
    QVERIFY(!Complete());
    account_->AnswerAfter(cursor, {});
    QCOMPARE(Run().code, 0);
    QCOMPARE(account_->TakePagesAsked(), Range(1, 6));
    QVERIFY(Complete());
}

void TestDailyRun::nights_data()
{
    // One entry a night, each a list of its cuts: "term@page:K" and "kill@page:K" (SIGTERM or
    // SIGKILL once page K is asked), "term@picture:I" (SIGTERM once the picture of the I-th post
    // is asked), "budget:N" (N requests answered, then the rate limit for 300 minutes; "budget*:N"
    // on this night and every later one), "drop@page:K" (the line drops from page K on), "fail:I"
    // (the I-th post's picture answers 404), "delete:I", "new:N" (posts before the night),
    // "videos:off", "max:N" (the night may ask N pages and media at most). A night cut during its
    // crawl keeps the stretch it did not cover.
    QTest::addColumn<QStringList>("cuts");
    QTest::newRow("stopped before its downloads, then a limit") << QStringList{"term@page:13", "budget:6"};
    QTest::newRow("stopped during its downloads") << QStringList{"term@picture:700", "budget:4"};
    QTest::newRow("killed during the crawl") << QStringList{"kill@page:12"};
    QTest::newRow("limits every night, a picture deeper than a night failing once")
        << QStringList{"budget*:6", "fail:480"};
    QTest::newRow("a dropped line") << QStringList{"drop@page:5", "budget:9"};
    QTest::newRow("cut on its first page after a complete walk") << QStringList{"", "new:60 budget:1", "max:3"};
    QTest::newRow("videos off") << QStringList{"videos:off", ""};
    QTest::newRow("a failed post deleted meanwhile") << QStringList{"fail:300", "delete:300 max:2"};
    QTest::newRow("limits, each place read as the service wrote it") << QStringList{"budget:6", "budget:8", "budget:3"};
}

// A first copy over nights cut in every way a laptop meets: after enough nights without cuts,
// every post of the account is stored and the walk is complete, and no night asked a page twice
// or more than its cut allows.
void TestDailyRun::nights()
{
    QFETCH(QStringList, cuts);
    account_ = std::make_unique<GrowingAccount>(1000, Account, Token);
    account_->VideosEvery(7);
    QStringList posts;
    for (int i = 0; i < account_->Posts(); ++i)
        posts << account_->Post(i);
    int everyNight = -1;
    const auto night = [&](const QString &cut) {
        std::atomic<qint64> child = 0;
        const auto killer = [&child](int signalNumber) {
            return [&child, signalNumber] {
                while (child == 0)
                    QThread::msleep(1);
                ::kill(pid_t(child.load()), signalNumber);
            };
        };
        int allowed = everyNight >= 0 ? everyNight + 1 : -1;
        bool cutInCrawl = everyNight >= 0;
        if (everyNight >= 0)
            account_->RequestBudget(everyNight, 300);
        for (const QString &each : cut.split(u' ', Qt::SkipEmptyParts)) {
            const QString what = each.section(u':', 0, 0);
            const int n = each.section(u':', 1).toInt();
            if (what == QLatin1String("term@page") || what == QLatin1String("kill@page")) {
                account_->WhenPageAsked(n, killer(what.startsWith(u't') ? SIGTERM : SIGKILL));
                // The signal may reach the run while it asks the next page already.
                allowed = n + 1;
                cutInCrawl = true;
            } else if (what == QLatin1String("term@picture")) {
                account_->WhenPictureAsked(posts[n], killer(SIGTERM));
            } else if (what == QLatin1String("budget") || what == QLatin1String("budget*")) {
                account_->RequestBudget(n, 300);
                allowed = n + 1;
                cutInCrawl = true;
                if (what.endsWith(u'*'))
                    everyNight = n;
            } else if (what == QLatin1String("max")) {
                allowed = n;
            } else if (what == QLatin1String("drop@page")) {
                account_->DropLineFrom(n);
                cutInCrawl = true;
            } else if (what == QLatin1String("fail")) {
                account_->FailPicture(posts[n]);
            } else if (what == QLatin1String("delete")) {
                account_->Delete(posts[n]);
            } else if (what == QLatin1String("new")) {
                account_->AddNew(n);
            } else if (what == QLatin1String("videos")) {
                QSettings ini = Ini();
                ini.setValue(QStringLiteral("Graph/Videos"), QStringLiteral("false"));
            } else {
                qFatal("unknown cut");
            }
        }
        const Ended ended = Run({}, 60, &child);
        account_->WhenPageAsked(0, {});
        account_->WhenPictureAsked({}, {});
        account_->RequestBudget(-1, 0);
        account_->DropLineFrom(0);
        account_->FailPicture({});
        const QList<int> pages = account_->TakePagesAsked();
        const qsizetype media = account_->TakeMediaAsked().size();
        // A page asked again right after a failed try is a retry, not a page read twice.
        QList<int> read = pages;
        read.erase(std::unique(read.begin(), read.end()), read.end());
        QVERIFY2(QSet<int>(read.begin(), read.end()).size() == read.size(), qPrintable(cut));
        if (allowed >= 0)
            QVERIFY2(read.size() + media <= allowed, qPrintable(cut + u' ' + QString::number(pages.size())));
        QVERIFY2(ended.killed || ended.code == 0 || ended.code == 1 || ended.code == 6,
                 qPrintable(cut + u'\n' + ended.err));
        if (cutInCrawl && !Complete())
            QVERIFY2(dir_->Exists(QStringLiteral("tmp/crawl_place.txt")), qPrintable(cut));
    };
    for (const QString &cut : cuts) {
        night(cut);
        if (QTest::currentTestFailed())
            return;
    }
    // Nights without cuts, until the copy is whole.
    int clean = 0;
    const auto whole = [&] {
        return Complete() && !dir_->Exists(QStringLiteral("tmp/failed_posts.txt")) &&
               !dir_->Exists(QStringLiteral("tmp/crawl_place.txt")) && PostsStored().size() == account_->Posts();
    };
    while (!whole() && clean < 8) {
        night({});
        ++clean;
        if (QTest::currentTestFailed())
            return;
    }
    QVERIFY2(whole(), qPrintable(QStringLiteral("%1 of %2 stored").arg(PostsStored().size()).arg(account_->Posts())));
    // The next night asks what is new, not the whole account.
    account_->AddNew(2);
    const Ended daily = Run();
    QCOMPARE(daily.code, 0);
    QVERIFY(account_->TakePagesAsked().size() <= 2);
    QCOMPARE(account_->TakeMediaAsked(), QStringList{});
    QVERIFY2(daily.out.startsWith(QStringLiteral("Neue Bilder: 2 gespeichert, ")), qPrintable(daily.out));
}

// --warten-hoechstens is the run's budget, whatever number of crawls it makes: a wait of 40
// minutes in the walk from the top and another in the kept stretch would pass 60.
void TestDailyRun::waitBudgetForTheRun()
{
    account_ = std::make_unique<GrowingAccount>(300, Account, Token);
    QCOMPARE(Run().code, 0);
    account_->TakePagesAsked();
    dir_->Write(QStringLiteral("tmp/crawl_place.txt"),
                (QStringLiteral("graph\r\n") + Account + QStringLiteral("\r\nhttps://") + account_->HostPort() +
                 QStringLiteral("/4242/media?access_token=&fields=id&limit=50&after=") + account_->CursorOfPage(4) +
                 QStringLiteral("\r\n"))
                    .toUtf8());
    // Every other request is refused, the first too.
    account_->RequestBudget(0, 40, true);
    const Ended ended = Run();
    QCOMPARE(ended.code, 6);
    QCOMPARE(ended.err.count(QStringLiteral("Pause bis")), 1);
    QVERIFY2(ended.err.contains(QStringLiteral("Die Grenze der Graph API ist erreicht (bis ")), qPrintable(ended.err));
    QVERIFY(dir_->Exists(QStringLiteral("tmp/crawl_place.txt")));
}

// In a log: a line when the wait begins, with its end, one every 5 minutes, one when it ends.
void TestDailyRun::waitLogLines()
{
    account_ = std::make_unique<GrowingAccount>(100, Account, Token);
    account_->RateLimitFrom(2, 11);
    // The wait goes by, then the limit is over.
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KALVUNA_TEST_MINUTE_MS"), QStringLiteral("600"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(KALVUNA_EXECUTABLE),
                  Arguments({QStringLiteral("--warten-hoechstens"), QStringLiteral("20")}));
    QVERIFY(QTest::qWaitFor([&] { return account_->TakePagesAsked().contains(2); }, 30000));
    QTest::qWait(500);
    account_->RateLimitFrom(0, 0);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(process.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines[0], QStringLiteral("Seite 1: 50 Adressen, zusammen 50"));
    QVERIFY2(QRegularExpression(QStringLiteral("^Grenze der Graph API erreicht, Pause bis \\d\\d:\\d\\d\\.$"))
                 .match(lines[1])
                 .hasMatch(),
             qPrintable(lines[1]));
    QCOMPARE(lines[2], QStringLiteral("Grenze der Graph API erreicht, weiter in 06:00"));
    QCOMPARE(lines[3], QStringLiteral("Grenze der Graph API erreicht, weiter in 01:00"));
    QCOMPARE(lines[4], QStringLiteral("Die Pause für die Grenze der Graph API ist vorbei."));
    QCOMPARE(lines[5], QStringLiteral("Seite 2: 50 Adressen, zusammen 100"));
}

// On a terminal the progress line counts the wait down in place.
void TestDailyRun::countdownOnTerminal()
{
    account_ = std::make_unique<GrowingAccount>(100, Account, Token);
    account_->RateLimitFrom(2, 1);
    QStringList arguments = Arguments({QStringLiteral("--warten-hoechstens"), QStringLiteral("5")});
    QList<QByteArray> bytes;
    for (const QString &argument : arguments)
        bytes << QFile::encodeName(argument);
    std::vector<char *> argv{const_cast<char *>(KALVUNA_EXECUTABLE)};
    for (QByteArray &each : bytes)
        argv.push_back(each.data());
    argv.push_back(nullptr);
    // Made before the fork: the child of a process with threads may only exec.
    QList<QByteArray> environment{"KALVUNA_TEST_MINUTE_MS=1200"};
    for (char **each = environ; *each; ++each)
        environment << QByteArray(*each);
    std::vector<char *> envp;
    for (QByteArray &each : environment)
        envp.push_back(each.data());
    envp.push_back(nullptr);
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    QVERIFY(child >= 0);
    if (child == 0) {
        ::execve(KALVUNA_EXECUTABLE, argv.data(), envp.data());
        ::_exit(127);
    }
    QByteArray seen;
    bool lifted = false;
    for (;;) {
        char buffer[4096];
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got <= 0)
            break;
        seen.append(buffer, got);
        // Once the countdown has begun, the limit is over for the try after it.
        if (!lifted && seen.contains("weiter in 00:5")) {
            account_->RateLimitFrom(0, 0);
            lifted = true;
        }
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    ::close(terminal);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    const QString text = QString::fromUtf8(seen);
    const QString redraw = QStringLiteral("\r\x1b[K");
    for (const char *left : {"01:00", "00:30", "00:01"})
        QVERIFY2(
            text.contains(redraw + QStringLiteral("Grenze der Graph API erreicht, weiter in ") + QLatin1String(left)),
            qPrintable(text));
    QVERIFY(!text.contains(QStringLiteral("weiter in 00:00")));
    QVERIFY(text.contains(QStringLiteral("Neue Bilder: 100 gespeichert, 0 schon vorhanden, 0 fehlgeschlagen.")));
}

// tmp/last_run.txt after a run, and the window's line that follows it.
void TestDailyRun::lastRunInTheWindow()
{
    account_ = std::make_unique<GrowingAccount>(60, Account, Token);
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    QCOMPARE(Run().code, 0);
    const QByteArray written = dir_->Read(QStringLiteral("tmp/last_run.txt"));
    const QRegularExpression form(QStringLiteral("^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\t0\tNeue Bilder: 60 "
                                                 "gespeichert, 0 schon vorhanden, 0 fehlgeschlagen\\.\r\n$"));
    const QRegularExpressionMatch match = form.match(QString::fromUtf8(written));
    QVERIFY2(match.hasMatch(), written.constData());
    const QDateTime end = QDateTime::fromString(match.captured(1), Qt::ISODate);
    QVERIFY(end >= before && end <= QDateTime::currentDateTimeUtc());

    QLabel label;
    const LastRunWatch watch(dir_->Path(), &label);
    QCOMPARE(label.text(), QStringLiteral("Zuletzt ohne Fenster: ") +
                               end.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm")) +
                               QStringLiteral(" – Neue Bilder: 60 gespeichert, 0 schon vorhanden, 0 fehlgeschlagen."));
    // A refused token: the next run's message, read again as the file is replaced.
    dir_->Write(QStringLiteral("token"), "Wrong\n");
    QCOMPARE(Run().code, 3);
    QTRY_VERIFY2(
        label.text().contains(QStringLiteral("– Das Crawlen wurde bei Seite 1 abgebrochen. Grund: HTTP-Status 400")),
        qPrintable(label.text()));
    QVERIFY(!label.text().contains(u'\n'));
    // A file that is not of the form hides the line.
    dir_->Write(QStringLiteral("tmp/last_run.txt"), "torn");
    QTRY_VERIFY(label.text().isEmpty());
}

QTEST_MAIN(TestDailyRun)
#include "tst_dailyrun.moc"
