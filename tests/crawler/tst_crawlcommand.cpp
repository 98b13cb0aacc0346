/*
 * Tests the crawl command end to end against a scripted loopback TLS API, with a real HttpClient
 * that trusts the loopback CA and a temporary program folder. The first tests cover v1 pages with
 * retries, refusals, unsafe next links and stops; the later ones cover Graph pages, rate-limit
 * waits, the posts file, and continuing a stopped crawl. Each test builds a CrawlRig, scripts
 * answers per request target, runs RunCrawl or ContinueCrawl through the rig, and checks what the
 * rig recorded: targets asked, captions, pauses, messages, the list in memo2, the next address in
 * edit1, and file snapshots taken at page captions. The rig's pause only records its length and
 * returns, so retry and rate-limit waits cost no real time.
 */
#include "crawler/CrawlCommand.h"
#include "crawler/GraphPage.h"
#include "crawler/PageRules.h"
#include "loopback/ApiPages.h"
#include "platform/Stop.h"
#include "platform/files/PostFacts.h"
#include "platform/http/HttpClient.h"
#include "tests/crawler/ScriptedApi.h"
#include "tests/support/Gate.h"
#include "tests/support/TempProgramDir.h"

#include <QDir>
#include <QtTest>

using namespace kalvuna;
using namespace kalvuna::test;
using namespace kalvuna::loopback;

namespace {

// Distinctive, so any unmasked copy in a file, caption or message can be searched for; masking
// replaces it with as many stars as it has characters.
const QString Token = QStringLiteral("TOKEN-xyz-987");
// Matches the programTitle the rig hands to the command, so expected captions start the same way.
const QString Title = QStringLiteral("Kalvuna 0.1b");

// E.g. Caption(3) is "Kalvuna 0.1b 3 Bilder gefunden / gecrawled".
QString Caption(int count)
{
    return Title + u' ' + QString::number(count) + QStringLiteral(" Bilder gefunden / gecrawled");
}

// The v1 first page has a slash before the query. With an empty ID and token it becomes
// "/v1/users//media/recent/?access_token=", which emptyIdAndTokenNoImages scripts.
QByteArray FirstTarget(const QString &accountId = QStringLiteral("42"), const QString &token = Token)
{
    return ("/v1/users/" + accountId + "/media/recent/?access_token=" + token).toUtf8();
}

// Later pages of account 42, told apart by max_id and with no slash before the query. The scripted
// next links use exactly these, so the server matches them.
QByteArray PageTarget(int page)
{
    return ("/v1/users/42/media/recent?access_token=" + Token + "&max_id=" + QString::number(page)).toUtf8();
}

QStringList Images(std::initializer_list<const char *> names)
{
    return loopback::Images("img", names);
}

// One crawl on real parts: a loopback API, a real client, a temporary program folder. Records
// what the command shows and, at every page's caption, the working files and the next address.
class CrawlRig {
public:
    // Without withTmp, no tmp folder is made and Ready is true at once; with it, Ready is false if
    // mkdir fails. memo2 starts with lines that the tests expect to be gone after a crawl, which
    // shows that a crawl replaces the list.
    explicit CrawlRig(bool withTmp = true)
    {
        ready_ = !withTmp || QDir().mkdir(dir.File(QStringLiteral("tmp")));
        memo1.SetText(QStringLiteral("Memo1\r\n"));
        memo2.SetText(QStringLiteral("Memo2\r\ntyped by hand\r\n"));
    }

    // Whether the set-up held; each test checks it first and stops there when it did not.
    bool Ready() const { return ready_; }
    QString PageUrl(int page) const
    {
        // The address a scripted next link gives for a page, with the token in clear.
        return QStringLiteral("https://") + api.HostPort() + QString::fromUtf8(PageTarget(page));
    }

    void Run(const QString &accountId = QStringLiteral("42"), const QString &token = Token)
    {
        // The returned progress is kept, because Continue passes it to ContinueCrawl.
        progress = RunCrawl(Parts(accountId, token));
    }
    // "Crawl fortsetzen" after the last run, with the stop taken back.
    void Continue()
    {
        // rig.stop may still be requested from the run before, so the continuation gets the
        // separate continueStop, set before Parts reads current.
        current = &continueStop;
        progress = ContinueCrawl(Parts(QStringLiteral("42"), Token), progress);
    }

    CrawlParts Parts(const QString &accountId, const QString &token)
    {
        // Every callback records into the rig; nextAddress and setNextAddress read and write
        // edit1, which takes the place of the window's address field.
        return CrawlParts{
            .workBuffer = memo1,
            .resultList = memo2,
            .nextAddress = [this] { return edit1; },
            .setNextAddress = [this](const QString &text) { edit1 = text; },
            .accountId = accountId,
            .token = token,
            .http = http,
            .setCaption =
                [this](const QString &caption) {
                    // Every caption is kept, retry and countdown captions included.
                    captions << caption;
                    if (onCaption)
                        onCaption(caption);
                    // Retry and countdown captions take no snapshots. tmpFiles, finishFiles and
                    // nextAddresses therefore get one entry per page caption plus one for the
                    // closing caption, which is how threePagesWithDuplicates indexes them.
                    if (!caption.contains(QStringLiteral("neuer Versuch")) &&
                        !caption.contains(QStringLiteral("weiter in"))) {
                        tmpFiles << dir.Read(QStringLiteral("tmp/scrape_tmp.txt"));
                        finishFiles << dir.Read(QStringLiteral("tmp/scrape_finish.txt"));
                        nextAddresses << edit1;
                    }
                },
            .showMessage = [this](const QString &message) { messages << message; },
            .pause =
                [this](int milliseconds) {
                    // Recorded, not waited; onPause lets a test stop the crawl from inside a wait.
                    pauses << milliseconds;
                    if (onPause)
                        onPause();
                },
            .programDir = dir.Path(),
            .programTitle = Title,
            .apiHost = api.HostPort(),
            .stop = current,
            .showPage = nullptr,
            .api = crawlApi,
            .minuteMs = minuteMs,
            .facts = &facts,
            .videos = videos,
        };
    }

    ScriptedApi api;
    TempProgramDir dir;
    // Trusts only the loopback server's CA, so the crawl speaks real TLS to it.
    HttpClient http{HttpClientOptions{.replaceRootsCaFile = LoopbackServer::CaFile()}};
    LineBuffer memo1;
    LineBuffer memo2;
    QString edit1 = QStringLiteral("Edit1");
    QStringList captions;
    QStringList messages;
    QList<int> pauses;
    QList<QByteArray> tmpFiles;
    QList<QByteArray> finishFiles;
    QList<QByteArray> factsFiles;
    QStringList nextAddresses;
    StopSignal stop;
    StopSignal continueStop;
    // Which stop the next Parts call hands on; Continue points it at continueStop.
    StopSignal *current = &stop;
    // V1 unless a test sets Graph before Run.
    CrawlApi crawlApi = CrawlApi::V1;
    // Whether Graph videos are listed besides their stills; graphPages and one graphLines row turn
    // it off.
    bool videos = true;
    // Filled by Graph crawls; datesRemovedByEveryCrawl checks that a v1 crawl empties it.
    PostFacts facts;
    // One second of the rate limit's countdown is a pause of a sixtieth of this.
    int minuteMs = 60;
    // Called after a pause is recorded; it may throw Stopped, as the real pause does on a stop.
    std::function<void()> onPause;
    // Called with each caption before any snapshot is taken; tests use it to stop the crawl or to
    // copy the posts file.
    std::function<void(const QString &)> onCaption;
    CrawlProgress progress;

private:
    bool ready_ = false;
};

} // namespace

// One test per behaviour of RunCrawl and ContinueCrawl; each *_data slot gives the rows of its
// test.
class TestCrawlCommand : public QObject {
    Q_OBJECT
private slots:
    void threePagesWithDuplicates();
    void emptyIdAndTokenNoImages();
    void pageFailsTwiceThenSucceeds();
    void pageKeepsFailing();
    void refusalsAndWaits_data();
    void refusalsAndWaits();
    void tmpMissing();
    void finishFileCannotBeWritten();
    void nonHttpsNextLink();
    void nextLinkLeadsBack_data();
    void nextLinkLeadsBack();
    void stopDuringStalledPage();
    void finishFileKeepsTheListWhenACrawlEnds_data();
    void finishFileKeepsTheListWhenACrawlEnds();
    void tokenMaskedInEveryFile();
    void graphPages();
    void graphRefusals_data();
    void graphRefusals();
    void graphRateLimitWaits_data();
    void graphRateLimitWaits();
    void graphRateLimitStop();
    void graphPageTooLarge();
    void graphAddressesChecked();
    void graphDates();
    void graphLines_data();
    void graphLines();
    void factsFileFields();
    void factsOfALargeAlbum();
    void datesRemovedByEveryCrawl();
    void continueAfterStop();
    void continueAfterStopBeforeFirstPage();
    void continueOnlyAfterAnEarlyEnd_data();
    void continueOnlyAfterAnEarlyEnd();
};

// Three v1 pages, chained by next links, with images repeated both across pages and within one.
void TestCrawlCommand::threePagesWithDuplicates()
{
    CrawlRig rig;
    QVERIFY(rig.Ready());
    const QByteArray page1 = ApiPage(rig.PageUrl(2), Images({"a_7", "b_8", "c_7"}));
    const QByteArray page2 = ApiPage(rig.PageUrl(3), Images({"d_7", "a_7"}));
    // No next link, so page 3 is the last.
    const QByteArray page3 = ApiPage({}, Images({"e_8", "d_7", "f_6"}));
    rig.api.Script(FirstTarget(), JsonAnswer(200, page1));
    rig.api.Script(PageTarget(2), JsonAnswer(200, page2));
    rig.api.Script(PageTarget(3), JsonAnswer(200, page3));
    rig.Run();

    QCOMPARE(rig.api.Targets(), QList<QByteArray>({FirstTarget(), PageTarget(2), PageTarget(3)}));
    // Counts run 3, 5 and 7 page by page, duplicates and all; page 3's three images add only two,
    // because f_6 is left out. The closing caption counts the list once duplicates are gone: a_7,
    // b_8, c_7, d_7 and e_8 make 5.
    QCOMPARE(rig.captions, QStringList({Caption(3), Caption(5), Caption(7), Caption(5)}));
    const QStringList unique = Images({"a_7", "b_8", "c_7", "d_7", "e_8"});
    QCOMPARE(rig.memo2.Text(), Lines(unique));
    QCOMPARE(rig.edit1, Finished);
    QVERIFY(rig.messages.isEmpty());
    QVERIFY(rig.pauses.isEmpty());

    // The list file grows page by page, duplicates included, and is not rewritten at the end.
    QCOMPARE(rig.finishFiles[0], Lines(Images({"a_7", "b_8", "c_7"})).toUtf8());
    QCOMPARE(rig.finishFiles[1], Lines(Images({"a_7", "b_8", "c_7", "d_7", "a_7"})).toUtf8());
    QCOMPARE(rig.finishFiles[2], Lines(Images({"a_7", "b_8", "c_7", "d_7", "a_7", "e_8", "d_7"})).toUtf8());
    // The closing caption's snapshot equals page 3's.
    QCOMPARE(rig.finishFiles[3], rig.finishFiles[2]);

    // The next address holds the token; the page's copy on disk has it masked.
    QCOMPARE(rig.nextAddresses[0], rig.PageUrl(2));
    QVERIFY(rig.nextAddresses[0].contains(Token));
    const QString masked = QString(rig.PageUrl(2)).replace(Token, QString(Token.size(), u'*'));
    // The working file holds page 1 split into lines, with the token replaced by stars of equal
    // length.
    QCOMPARE(rig.tmpFiles[0], SplitPage(QString::fromUtf8(page1)).replace(Token, QString(Token.size(), u'*')).toUtf8());
    QVERIFY(rig.tmpFiles[0].contains(masked.toUtf8()));
    for (const QByteArray &file : rig.tmpFiles)
        QVERIFY(!file.contains(Token.toUtf8()));
    // Page 3 has no next link and so no token; its split text is written unchanged and left in
    // memo1.
    QCOMPARE(rig.tmpFiles[2], SplitPage(QString::fromUtf8(page3)).toUtf8());
    QCOMPARE(rig.memo1.Text(), SplitPage(QString::fromUtf8(page3)));
}

// An empty ID and token still make one request, to a target with empty parts. Neither x_5 nor y_6
// counts, so the list and the finish file stay empty and no message comes.
void TestCrawlCommand::emptyIdAndTokenNoImages()
{
    CrawlRig rig;
    QVERIFY(rig.Ready());
    rig.api.Script(FirstTarget(QString(), QString()), JsonAnswer(200, ApiPage({}, Images({"x_5", "y_6"}))));
    rig.Run(QString(), QString());
    QCOMPARE(rig.api.Targets(), QList<QByteArray>({FirstTarget(QString(), QString())}));
    QCOMPARE(rig.captions, QStringList({Caption(0), Caption(0)}));
    QCOMPARE(rig.memo2.Text(), QString());
    QCOMPARE(rig.finishFiles[0], QByteArray());
    QVERIFY(rig.messages.isEmpty());
}

// Page 2 fails twice, then succeeds: pauses double from 1000 ms, and each retry's caption names
// the try out of 5.
void TestCrawlCommand::pageFailsTwiceThenSucceeds()
{
    CrawlRig rig;
    QVERIFY(rig.Ready());
    rig.api.Script(FirstTarget(), JsonAnswer(200, ApiPage(rig.PageUrl(2), Images({"a_7", "b_7", "c_7"}))));
    // The second failure comes on a fresh connection, closed before any answer.
    rig.api.Script(PageTarget(2), {Answer{HttpAnswer(500, "oops"), true}, Answer{QByteArray(), true},
                                   Answer{JsonAnswer(200, ApiPage({}, Images({"d_8"})))}});
    rig.Run();

    QCOMPARE(rig.api.Targets(), QList<QByteArray>({FirstTarget(), PageTarget(2), PageTarget(2), PageTarget(2)}));
    QCOMPARE(rig.pauses, QList<int>({1000, 2000}));
    QCOMPARE(rig.captions,
             QStringList({Caption(3), Caption(3) + QStringLiteral(" – Seite 2, neuer Versuch 2 von 5"),
                          Caption(3) + QStringLiteral(" – Seite 2, neuer Versuch 3 von 5"), Caption(4), Caption(4)}));
    QCOMPARE(rig.memo2.Text(), Lines(Images({"a_7", "b_7", "c_7", "d_8"})));
    QVERIFY(rig.messages.isEmpty());
}

// Page 2 answers 503 on every try.
void TestCrawlCommand::pageKeepsFailing()
{
    CrawlRig rig;
    QVERIFY(rig.Ready());
    rig.api.Script(FirstTarget(), JsonAnswer(200, ApiPage(rig.PageUrl(2), Images({"a_7", "b_7", "a_7"}))));
    rig.api.Script(PageTarget(2), HttpAnswer(503, "busy"));
    rig.Run();

    // Page 1 plus five tries at page 2.
    QCOMPARE(rig.api.Targets().size(), 6);
    // Four pauses between five tries, doubling from 1000 ms.
    QCOMPARE(rig.pauses, QList<int>({1000, 2000, 4000, 8000}));
    QCOMPARE(rig.memo2.Text(), Lines(Images({"a_7", "b_7"})));
    QCOMPARE(rig.captions.back(), Caption(2));
    // The next address stays at page 2, the page that failed.
    QCOMPARE(rig.edit1, rig.PageUrl(2));
    // The message names the page, the tries, the status, and the count after duplicates go: a_7
    // listed twice leaves 2.
    QCOMPARE(rig.messages, QStringList({QStringLiteral(
                               "Das Crawlen wurde bei Seite 2 nach 5 Versuchen abgebrochen.\nGrund: HTTP-Status 503.\n"
                               "Die bis dahin gefundenen Bilder (2) stehen in der Liste.")}));
}

void TestCrawlCommand::refusalsAndWaits_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QList<int>>("pauses");
    QTest::addColumn<QString>("reason");
    // The service's message echoes the token and carries a literal %1. The expected reason has the
    // token masked, the %1 unchanged, and a closing period added.
    const QByteArray echo =
        R"({"meta":{"error_type":"OAuthAccessTokenException","code":400,"error_message":"The access_token )" +
        Token.toUtf8() + R"( provided is invalid. 100%1 sure"}})";
    QTest::newRow("400 with the service's message")
        << JsonAnswer(400, echo) << QList<int>()
        << "HTTP-Status 400: The access_token " + QString(Token.size(), u'*') + " provided is invalid. 100%1 sure.";
    // 400, 404 and 302 end the crawl at once, with no pause.
    QTest::newRow("404 without JSON") << HttpAnswer(404, "<html>gone</html>") << QList<int>()
                                      << QStringLiteral("HTTP-Status 404.");
    QTest::newRow("302") << HttpAnswer(302, "", {"Location: https://localhost/login"}) << QList<int>()
                         << QStringLiteral("HTTP-Status 302.");
    // 408 is tried five times, with pauses doubling from 1000 ms.
    QTest::newRow("408 tried again") << HttpAnswer(408, "") << QList<int>({1000, 2000, 4000, 8000})
                                     << QStringLiteral("HTTP-Status 408.");
    // Retry-After: 3 replaces the doubling with 3000 ms before every retry, and the service's
    // message joins the reason.
    QTest::newRow("429 Retry-After") << JsonAnswer(429, R"({"meta":{"error_message":"Slow down"}})", {"Retry-After: 3"})
                                     << QList<int>({3000, 3000, 3000, 3000})
                                     << QStringLiteral("HTTP-Status 429: Slow down.");
    // Retry-After: 1000 seconds is capped at 120 000 ms.
    QTest::newRow("503 Retry-After capped")
        << HttpAnswer(503, "", {"Retry-After: 1000"}) << QList<int>({120000, 120000, 120000, 120000})
        << QStringLiteral("HTTP-Status 503.");
    // On a 500 the Retry-After header is ignored and the doubling applies.
    QTest::newRow("500 Retry-After ignored")
        << HttpAnswer(500, "", {"Retry-After: 30"}) << QList<int>({1000, 2000, 4000, 8000})
        << QStringLiteral("HTTP-Status 500.");
}

void TestCrawlCommand::refusalsAndWaits()
{
    QFETCH(QByteArray, answer);
    QFETCH(QList<int>, pauses);
    QFETCH(QString, reason);
    CrawlRig rig;
    QVERIFY(rig.Ready());
    rig.api.Script(FirstTarget(), answer);
    rig.Run();
    QCOMPARE(rig.pauses, pauses);
    // One request more than there are pauses.
    QCOMPARE(rig.api.Targets().size(), pauses.size() + 1);
    QCOMPARE(rig.messages.size(), 1);
    // "nach 5 Versuchen" appears only when there were retries.
    const QString tries = pauses.isEmpty() ? QString() : QStringLiteral(" nach 5 Versuchen");
    QCOMPARE(rig.messages[0], "Das Crawlen wurde bei Seite 1" + tries + " abgebrochen.\nGrund: " + reason +
                                  "\nDie bis dahin gefundenen Bilder (0) stehen in der Liste.");
    QCOMPARE(rig.captions.back(), Caption(0));
    for (const QString &caption : rig.captions)
        QVERIFY(!caption.contains(Token));
}

// Without the tmp folder the working file cannot be created. The crawl makes one request, does not
// retry, and does not create the folder itself.
void TestCrawlCommand::tmpMissing()
{
    CrawlRig rig(false);
    QVERIFY(rig.Ready());
    rig.api.Script(FirstTarget(), JsonAnswer(200, ApiPage({}, Images({"a_7"}))));
    rig.Run();
    // A working file that cannot be written stays so: no second try.
    QCOMPARE(rig.api.Targets().size(), 1);
    QCOMPARE(rig.memo2.Text(), QString());
    QCOMPARE(rig.captions.back(), Caption(0));
    QCOMPARE(rig.messages.size(), 1);
    QVERIFY2(rig.messages[0].startsWith(QStringLiteral("Das Crawlen wurde bei Seite 1 abgebrochen.\nGrund: Datei \"") +
                                        rig.dir.File(QStringLiteral("tmp/scrape_tmp.txt")) +
                                        QStringLiteral("\" kann nicht erstellt werden.")),
             qPrintable(rig.messages[0]));
    QVERIFY(!rig.dir.Exists(QStringLiteral("tmp")));
}

void TestCrawlCommand::finishFileCannotBeWritten()
{
    CrawlRig rig;
    QVERIFY(rig.Ready());
    // A folder under the finish file's name makes writing that file fail.
    QDir().mkdir(rig.dir.File(QStringLiteral("tmp/scrape_finish.txt")));
    rig.api.Script(FirstTarget(), JsonAnswer(200, ApiPage({}, Images({"a_7", "b_8"}))));
    rig.Run();
    // The page's lines were appended before the write failed; they stay in the list.
    QCOMPARE(rig.api.Targets().size(), 1);
    QCOMPARE(rig.memo2.Text(), Lines(Images({"a_7", "b_8"})));
    QCOMPARE(rig.captions.back(), Caption(2));
    QVERIFY(rig.dir.Exists(QStringLiteral("tmp/scrape_tmp.txt")));
    QCOMPARE(rig.messages.size(), 1);
    // The next address is left as the first page's address, with https and the host in front.
    QCOMPARE(rig.edit1, FirstTarget().prepend(("https://" + rig.api.HostPort()).toUtf8()));
}

void TestCrawlCommand::nonHttpsNextLink()
{
    CrawlRig rig;
    QVERIFY(rig.Ready());
    // A next link that uses http instead of https.
    const QString plain = QStringLiteral("http://") + rig.api.HostPort() + QString::fromUtf8(PageTarget(2));
    rig.api.Script(FirstTarget(), JsonAnswer(200, ApiPage(plain, Images({"a_7"}))));
    rig.Run();
    // The next address is not an https one: no request leaves, and the crawl stops.
    QCOMPARE(rig.api.Targets(), QList<QByteArray>({FirstTarget()}));
    // One connection only: no second connection is made for the http address.
    QCOMPARE(rig.api.Server().ConnectionCount(), 1);
    QVERIFY(!rig.edit1.startsWith(QStringLiteral("https://")));
    QCOMPARE(rig.memo2.Text(), Lines(Images({"a_7"})));
    // A refused address is not tried again: no pause, no further try in the caption or message.
    QVERIFY(rig.pauses.isEmpty());
    // Two equal captions, page 1's and the closing one.
    QCOMPARE(rig.captions, QStringList({Caption(1), Caption(1)}));
    QCOMPARE(rig.messages.size(), 1);
    // The refused address counts as page 2.
    QVERIFY(rig.messages[0].startsWith(QStringLiteral("Das Crawlen wurde bei Seite 2 abgebrochen.\n")));
    QVERIFY(rig.messages[0].contains(QStringLiteral("Grund: Nur https-Adressen werden abgerufen.")));
}

void TestCrawlCommand::nextLinkLeadsBack_data()
{
    QTest::addColumn<int>("backTo");
    // Page 2's next link leads to page 2 itself or back to the first page's address.
    QTest::newRow("to itself") << 2;
    QTest::newRow("to the first page") << 1;
}

void TestCrawlCommand::nextLinkLeadsBack()
{
    QFETCH(int, backTo);
    CrawlRig rig;
    QVERIFY(rig.Ready());
    // The first page's full address, as a next link would give it.
    const QString first = QStringLiteral("https://") + rig.api.HostPort() + QString::fromUtf8(FirstTarget());
    rig.api.Script(FirstTarget(), JsonAnswer(200, ApiPage(rig.PageUrl(2), Images({"a_7"}))));
    rig.api.Script(PageTarget(2),
                   JsonAnswer(200, ApiPage(backTo == 1 ? first : rig.PageUrl(2), Images({"b_7", "a_7"}))));
    rig.Run();
    // Asked once each, then the crawl ends as after a failure that no retry cures.
    QCOMPARE(rig.api.Targets(), QList<QByteArray>({FirstTarget(), PageTarget(2)}));
    QVERIFY(rig.pauses.isEmpty());
    QCOMPARE(rig.memo2.Text(), Lines(Images({"a_7", "b_7"})));
    QCOMPARE(rig.captions.back(), Caption(2));
    // The refused link counts as page 3, and the message names the page it leads back to.
    QCOMPARE(rig.messages, QStringList({QStringLiteral("Das Crawlen wurde bei Seite 3 abgebrochen.\nGrund: Der Link "
                                                       "zur nächsten Seite führt zurück zu Seite %1.\n"
                                                       "Die bis dahin gefundenen Bilder (2) stehen in der Liste.")
                                            .arg(backTo)}));
}

// Page 2's answer is scripted to come late. The stop, requested once page 2 is asked for, must end
// the run within 5 s.
void TestCrawlCommand::stopDuringStalledPage()
{
    CrawlRig rig;
    QVERIFY(rig.Ready());
    rig.api.Script(FirstTarget(), JsonAnswer(200, ApiPage(rig.PageUrl(2), Images({"a_7", "b_7", "a_7"}))));
    rig.api.Script(PageTarget(2), {Answer{JsonAnswer(200, ApiPage({}, Images({"c_7"}))), false, 10'000}});
    // The stop comes while page 2 is awaited.
    test::WhenTrue(
        &rig.stop, [&rig] { return rig.api.Targets().contains(PageTarget(2)); }, [&rig] { rig.stop.Request(); });
    QElapsedTimer clock;
    clock.start();
    rig.Run();
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    // As if page 2 had been the last: duplicates gone, the list kept, and no message.
    QCOMPARE(rig.memo2.Text(), Lines(Images({"a_7", "b_7"})));
    // A stopped crawl's caption ends in "abgebrochen", and duplicates are still removed.
    QCOMPARE(rig.captions.back(), Caption(2) + QStringLiteral(" – abgebrochen"));
    QVERIFY(rig.messages.isEmpty());
    QVERIFY(rig.pauses.isEmpty());
    // The finish file keeps page 1's list with its duplicate.
    QCOMPARE(rig.finishFiles.back(), Lines(Images({"a_7", "b_7", "a_7"})).toUtf8());
}

void TestCrawlCommand::finishFileKeepsTheListWhenACrawlEnds_data()
{
    QTest::addColumn<bool>("stop");
    QTest::newRow("page 3 keeps failing") << false;
    QTest::newRow("stopped on page 3") << true;
}

// An earlier crawl's finish file is replaced at the first page. When page 3 fails or is stopped,
// the file holds pages 1 and 2 with their duplicate.
void TestCrawlCommand::finishFileKeepsTheListWhenACrawlEnds()
{
    QFETCH(bool, stop);
    CrawlRig rig;
    QVERIFY(rig.Ready());
    rig.dir.Write(QStringLiteral("tmp/scrape_finish.txt"), "from an earlier crawl\r\n");
    rig.api.Script(FirstTarget(), JsonAnswer(200, ApiPage(rig.PageUrl(2), Images({"a_7", "b_7"}))));
    rig.api.Script(PageTarget(2), JsonAnswer(200, ApiPage(rig.PageUrl(3), Images({"a_7", "c_8"}))));
    if (stop) {
        // Page 3's answer comes late, and the stop is requested while it is awaited.
        rig.api.Script(PageTarget(3), {Answer{HttpAnswer(200, "late"), false, 10'000}});
        test::WhenTrue(
            &rig.stop, [&rig] { return rig.api.Targets().contains(PageTarget(3)); }, [&rig] { rig.stop.Request(); });
    } else {
        // A 404 ends the crawl without retries.
        rig.api.Script(PageTarget(3), HttpAnswer(404, "gone"));
    }
    rig.Run();
    // The whole list of the crawl so far, duplicates included, and nothing of the earlier one.
    QCOMPARE(rig.dir.Read(QStringLiteral("tmp/scrape_finish.txt")),
             Lines(Images({"a_7", "b_7", "a_7", "c_8"})).toUtf8());
    QCOMPARE(rig.memo2.Text(), Lines(Images({"a_7", "b_7", "c_8"})));
}

void TestCrawlCommand::tokenMaskedInEveryFile()
{
    CrawlRig rig;
    QVERIFY(rig.Ready());
    // An image address with the token in its path.
    const QStringList carrying{QStringLiteral("https://localhost/") + Token + QStringLiteral("/x_7.jpg")};
    rig.api.Script(FirstTarget(), JsonAnswer(200, ApiPage(rig.PageUrl(2), Images({"a_7"}))));
    rig.api.Script(PageTarget(2), JsonAnswer(200, ApiPage({}, carrying)));
    rig.Run();
    // The list keeps the address as found, since a download may need it; the files do not.
    QCOMPARE(rig.memo2.Text(), Lines(Images({"a_7"}) + carrying));
    const QString masked = QString(carrying[0]).replace(Token, QString(Token.size(), u'*'));
    // The finish file has that address with the token masked.
    QCOMPARE(rig.dir.Read(QStringLiteral("tmp/scrape_finish.txt")), Lines(Images({"a_7"}) << masked).toUtf8());
    QVERIFY(!rig.dir.Read(QStringLiteral("tmp/scrape_tmp.txt")).contains(Token.toUtf8()));
}

namespace {

// The Graph first page for an account: the fields asked for, with the children's braces
// percent-encoded as %7B and %7D, 50 posts per page, and the token.
QByteArray GraphTarget(const QString &accountId)
{
    return ("/" + accountId +
            "/media?fields=id,caption,media_type,media_product_type,media_url,thumbnail_url,permalink,timestamp,"
            "children%7Bid,"
            "media_type,"
            "media_url,thumbnail_url,timestamp%7D"
            "&limit=50&access_token=" +
            Token)
        .toUtf8();
}

} // namespace

// Two Graph pages: which addresses a post of each media type yields, the caption counts, and the
// files written.
void TestCrawlCommand::graphPages()
{
    CrawlRig rig;
    QVERIFY(rig.Ready());
    rig.crawlApi = CrawlApi::Graph;
    // Without videos, as before there were any: each video's still alone.
    rig.videos = false;
    // Page 1's next link; page 2's target is its path and query.
    const QString next = QStringLiteral("https://") + rig.api.HostPort() + QStringLiteral("/42/media?access_token=") +
                         Token + QStringLiteral("&after=QVFI");
    // Post 1 gives its picture and post 2, a video, its thumbnail. Post 3, a video without a
    // thumbnail, gives nothing. Post 4, an album, gives its two children: 4a, and the thumbnail of
    // 4b.
    const QByteArray page1 =
        R"({"data":[{"id":"1","media_type":"IMAGE","media_url":"https://cdn/1.jpg"},)"
        R"({"id":"2","media_type":"VIDEO","media_url":"https://cdn/2.mp4","thumbnail_url":"https://cdn/2.jpg"},)"
        R"({"id":"3","media_type":"VIDEO","media_url":"https://cdn/3.mp4"},)"
        R"({"id":"4","media_type":"CAROUSEL_ALBUM","media_url":"https://cdn/4.jpg","children":{"data":[)"
        R"({"media_type":"IMAGE","media_url":"https://cdn/4a.jpg"},{"media_type":"VIDEO","thumbnail_url":"https://cdn/4b.jpg"}]}}],)"
        R"("paging":{"cursors":{"before":"x","after":"QVFI"},"next":")" +
        next.toUtf8() + R"("}})";
    // Post 5, an album without children, gives its media_url; post 6, of type REEL, is not listed;
    // post 1 repeats. Having no next link, this page ends the crawl.
    const QByteArray page2 =
        R"({"data":[{"id":"5","media_type":"CAROUSEL_ALBUM","media_url":"https://cdn/5.jpg"},)"
        R"({"id":"6","media_type":"REEL","media_url":"https://cdn/6.jpg"},{"id":"1","media_type":"IMAGE","media_url":"https://cdn/1.jpg"}],)"
        R"("paging":{"cursors":{"before":"y"}}})";
    rig.api.Script(GraphTarget(QStringLiteral("42")), JsonAnswer(200, page1));
    rig.api.Script(("/42/media?access_token=" + Token + "&after=QVFI").toUtf8(), JsonAnswer(200, page2));
    rig.Run();
    // Pictures in the answer's order; the album's children, not its cover; duplicates removed at the end.
    QCOMPARE(rig.memo2.Text(), Lines({"https://cdn/1.jpg", "https://cdn/2.jpg", "https://cdn/4a.jpg",
                                      "https://cdn/4b.jpg", "https://cdn/5.jpg"}));
    // 4 after page 1; 6 after page 2, adding 5.jpg and the repeated 1.jpg; 5 once duplicates go.
    QCOMPARE(rig.captions, QStringList({Caption(4), Caption(6), Caption(5)}));
    QCOMPARE(rig.edit1, Finished);
    QVERIFY(rig.messages.isEmpty());
    // Page 2 holds no token and goes into the working file byte for byte, not split into lines.
    QCOMPARE(rig.tmpFiles[1], QByteArray(page2));
    // Page 1's next link carried the token, but the working file does not.
    QVERIFY(!rig.tmpFiles[0].contains(Token.toUtf8()));
    QCOMPARE(rig.finishFiles[1], Lines({"https://cdn/1.jpg", "https://cdn/2.jpg", "https://cdn/4a.jpg",
                                        "https://cdn/4b.jpg", "https://cdn/5.jpg", "https://cdn/1.jpg"})
                                     .toUtf8());

    // Without an account ID the first page is the token's own account.
    CrawlRig me;
    QVERIFY(me.Ready());
    me.crawlApi = CrawlApi::Graph;
    me.api.Script(GraphTarget(QStringLiteral("me")), JsonAnswer(200, R"({"data":[]})"));
    me.Run(QString());
    // With an empty account ID there is one request, to the me target.
    QCOMPARE(me.api.Targets(), QList<QByteArray>{GraphTarget(QStringLiteral("me"))});
    QCOMPARE(me.captions.back(), Caption(0));
}

void TestCrawlCommand::graphRefusals_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("tries");
    QTest::addColumn<QString>("reason");
    // Said after the list's count when only a new token helps.
    QTest::addColumn<QString>("advice");
    const QString newToken = QStringLiteral(" Bitte ein neues Access-Token eintragen und speichern.");
    const QByteArray expired = R"({"error":{"message":"Error validating access token: )" + Token.toUtf8() +
                               R"( has expired.","type":"OAuthException","code":190,"fbtrace_id":"A1"}})";
    // A 400 with code 190 echoes the token. The reason has the token masked, and the message ends
    // with the advice to enter and save a new token.
    QTest::newRow("190: the token") << JsonAnswer(400, expired) << 1
                                    << "HTTP-Status 400: Error validating access token: " +
                                           QString(Token.size(), u'*') + " has expired."
                                    << newToken;
    // The same error sent with status 200 is not taken as a page, and no advice follows.
    QTest::newRow("190 as 200") << JsonAnswer(200, R"({"error":{"message":"Invalid OAuth access token.","code":190}})")
                                << 1 << QStringLiteral("Die Antwort ist keine Seite der Graph API.") << QString();
    // 5 MiB is above the limit of 4194304 bytes (4 MiB), and the page is not asked again.
    QTest::newRow("5 MiB page, not tried again")
        << JsonAnswer(200, R"({"data":[],"x":")" + QByteArray(5 << 20, 'x') + R"("})") << 1
        << QStringLiteral("Die Antwort ist größer als 4194304 Bytes.") << QString();
    QTest::newRow("not JSON") << JsonAnswer(200, "<html>maintenance</html>") << 1
                              << QStringLiteral("Die Antwort ist keine Seite der Graph API.") << QString();
}

void TestCrawlCommand::graphRefusals()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, tries);
    QFETCH(QString, reason);
    QFETCH(QString, advice);
    CrawlRig rig;
    QVERIFY(rig.Ready());
    rig.crawlApi = CrawlApi::Graph;
    rig.api.Script(GraphTarget(QStringLiteral("42")), answer);
    rig.Run();
    QCOMPARE(rig.api.Targets().size(), tries);
    QCOMPARE(rig.pauses.size(), tries - 1);
    // With a single try, the message names no tries.
    const QString tried = tries > 1 ? QStringLiteral(" nach %1 Versuchen").arg(tries) : QString();
    QCOMPARE(rig.messages, QStringList{"Das Crawlen wurde bei Seite 1" + tried + " abgebrochen.\nGrund: " + reason +
                                       "\nDie bis dahin gefundenen Bilder (0) stehen in der Liste." + advice});
}

namespace {

// A refusal for the rate limit with this code, and the usage header when given.
QByteArray RateLimited(int code, const QByteArray &usage = {})
{
    // Code 613 comes with status 403 and any other code with 400; the usage header is added only
    // when given.
    QList<QByteArray> headers;
    if (!usage.isEmpty())
        headers << "X-Business-Use-Case-Usage: " + usage;
    return JsonAnswer(code == 613 ? 403 : 400,
                      R"({"error":{"message":"Application request limit reached","code":)" + QByteArray::number(code) +
                          "}}",
                      headers);
}

QByteArray Usage(const QByteArray &minutes, const QByteArray &other = "0")
{
    // The usage header's JSON with two entries. minutes goes to the first entry's
    // estimated_time_to_regain_access and other to the second's, so a test can check which one is
    // taken.
    return R"({"17841400000000001":[{"type":"instagram","call_count":100,"total_cputime":3,"total_time":4,"estimated_time_to_regain_access":)" +
           minutes +
           R"(}],"17841400000000002":[{"type":"instagram","call_count":9,"estimated_time_to_regain_access":)" + other +
           "}]}";
}

// One picture and no next link: the page that ends a successful wait.
const QByteArray OnePicture =
    R"({"data":[{"id":"1","media_type":"IMAGE","media_url":"https://cdn/1.jpg","timestamp":"2017-08-31T18:10:00+0000"}]})";

// MM:SS, and H:MM:SS from an hour on.
QString Countdown(int seconds)
{
    // E.g. 300 gives "05:00", 3600 gives "1:00:00" and 1 gives "00:01", each after the fixed text.
    const QString hours = seconds >= 3600 ? QString::number(seconds / 3600) + u':' : QString();
    return QStringLiteral(" – Grenze der Graph API erreicht, weiter in ") + hours +
           QStringLiteral("%1:%2").arg(seconds / 60 % 60, 2, 10, QChar(u'0')).arg(seconds % 60, 2, 10, QChar(u'0'));
}

QString BudgetMessage(const QString &until)
{
    // The message a Graph crawl ends with when the next wait would pass its budget; until is the
    // HH:mm at which that wait would end.
    return QStringLiteral("Die Grenze der Graph API ist erreicht. Ab ") + until +
           QStringLiteral(" kann mit „Crawl fortsetzen“ weiter gecrawlt werden.");
}

} // namespace

void TestCrawlCommand::graphRateLimitWaits_data()
{
    // Each row gives the first page's answers in turn (the last one repeats) and the waits, in
    // minutes, that are counted down.
    QTest::addColumn<QList<QByteArray>>("answers");
    QTest::addColumn<QList<int>>("waits");
    // The wait that would pass the budget and is not started; 0: the page came.
    QTest::addColumn<int>("notStarted");
    // Announced 1 minute: one minute is waited, then the page comes.
    QTest::newRow("4, announced 1") << QList<QByteArray>{RateLimited(4, Usage("1")), JsonAnswer(200, OnePicture)}
                                    << QList<int>{1} << 0;
    // Unannounced waits start at 5 minutes and double.
    QTest::newRow("613 unannounced: 5, then 10")
        << QList<QByteArray>{RateLimited(613), RateLimited(613), JsonAnswer(200, OnePicture)} << QList<int>{5, 10} << 0;
    // An announced 0 counts as unannounced.
    QTest::newRow("80002, announced 0: 5")
        << QList<QByteArray>{RateLimited(80002, Usage("0")), JsonAnswer(200, OnePicture)} << QList<int>{5} << 0;
    // Of the two entries, 3 and 7, the larger is waited.
    QTest::newRow("17, the largest of two")
        << QList<QByteArray>{RateLimited(17, Usage("3", "7")), JsonAnswer(200, OnePicture)} << QList<int>{7} << 0;
    QTest::newRow("32, announced 60") << QList<QByteArray>{RateLimited(32, Usage("60")), JsonAnswer(200, OnePicture)}
                                      << QList<int>{60} << 0;
    // Taken as given up to a day: the window's budget does not begin them, and says when.
    QTest::newRow("announced 90: not begun") << QList<QByteArray>{RateLimited(4, Usage("90"))} << QList<int>{} << 90;
    // A number beyond a day is taken as 1440 minutes.
    QTest::newRow("32, 1e300 taken as a day")
        << QList<QByteArray>{RateLimited(32, Usage("1e300"))} << QList<int>{} << 1440;
    // An announced 0.2 becomes a wait of 1 minute.
    QTest::newRow("a fraction is a minute")
        << QList<QByteArray>{RateLimited(4, Usage("0.2")), JsonAnswer(200, OnePicture)} << QList<int>{1} << 0;
    // A negative, quoted or unparsable usage counts as unannounced: 5, 10, then 20.
    QTest::newRow("negative, a string, not JSON: 5 each")
        << QList<QByteArray>{RateLimited(4, Usage("-3")), RateLimited(4, Usage("\"30\"")), RateLimited(4, "{[[[\"x"),
                             JsonAnswer(200, OnePicture)}
        << QList<int>{5, 10, 20} << 0;
    // A header over 16 KiB is not read, so the announced 2 is ignored and the wait is the
    // unannounced 5.
    QTest::newRow("a header beyond 16 KiB is not read")
        << QList<QByteArray>{RateLimited(4, Usage("2", QByteArray(17000, '1'))), JsonAnswer(200, OnePicture)}
        << QList<int>{5} << 0;
    // 5 + 10 + 20 = 35 minutes are waited, while a further 40 would make 75. In the next row one
    // 45 is waited, and a second would make 90.
    QTest::newRow("budget: 5, 10, 20, and 40 would pass it")
        << QList<QByteArray>{RateLimited(4)} << QList<int>{5, 10, 20} << 40;
    QTest::newRow("budget: 45, and 45 again would pass it")
        << QList<QByteArray>{RateLimited(4, Usage("45"))} << QList<int>{45} << 45;
}

// Runs one Graph crawl over a row's answers and checks the requests, countdown pauses and
// captions. It then checks either the listed picture, or the budget message together with
// resumability and the address to go on from.
void TestCrawlCommand::graphRateLimitWaits()
{
    QFETCH(QList<QByteArray>, answers);
    QFETCH(QList<int>, waits);
    QFETCH(int, notStarted);
    CrawlRig rig;
    QVERIFY(rig.Ready());
    rig.crawlApi = CrawlApi::Graph;
    QList<Answer> script;
    for (const QByteArray &answer : answers)
        script << Answer{answer};
    rig.api.Script(GraphTarget(QStringLiteral("42")), script);
    const QDateTime before = QDateTime::currentDateTime();
    rig.Run();
    const QDateTime after = QDateTime::currentDateTime();

    // The same page, asked again after each wait; the waits are no tries.
    QCOMPARE(rig.api.Targets(), QList<QByteArray>(waits.size() + 1, GraphTarget(QStringLiteral("42"))));
    int seconds = 0;
    for (int minutes : waits)
        seconds += minutes * 60;
    // Each wait minute is 60 countdown seconds, each a 1 ms pause with minuteMs 60; e.g. waits of
    // 5 and 10 minutes give 900 pauses of 1.
    QCOMPARE(rig.pauses, QList<int>(seconds, 1));
    // Counted down second by second, each wait from its full length to 00:01.
    QStringList countdown;
    for (const QString &caption : rig.captions) {
        if (caption.contains(QStringLiteral("weiter in")))
            countdown << caption;
    }
    // One countdown caption per second.
    QCOMPARE(countdown.size(), seconds);
    if (!waits.isEmpty()) {
        // Starts at the wait's full length, e.g. 05:00 for 5 minutes.
        QCOMPARE(countdown.front(), Caption(0) + Countdown(waits[0] * 60));
        QCOMPARE(countdown.back(), Caption(0) + Countdown(1));
    }
    // Waits are not tries, so no retry caption appears.
    QVERIFY(!rig.captions.join(u'\n').contains(QStringLiteral("neuer Versuch")));
    if (notStarted == 0) {
        QCOMPARE(rig.memo2.Text(), Lines({"https://cdn/1.jpg"}));
        QVERIFY(rig.messages.isEmpty());
        // A crawl that reached its last page cannot be continued.
        QVERIFY(!rig.progress.resumable);
        return;
    }
    // Ended at once, with the time the announced wait would end.
    const QString early = before.addSecs(notStarted * 60).toString(QStringLiteral("HH:mm"));
    const QString late = after.addSecs(notStarted * 60).toString(QStringLiteral("HH:mm"));
    QCOMPARE(rig.messages.size(), 1);
    QVERIFY2(rig.messages[0] == BudgetMessage(early) || rig.messages[0] == BudgetMessage(late),
             qPrintable(rig.messages[0]));
    QCOMPARE(rig.captions.back(), Caption(0));
    // A crawl ended by the budget can be continued from the first page's address, which is set
    // into edit1.
    QVERIFY(rig.progress.resumable);
    QCOMPARE(rig.edit1, GraphFirstPageAddress(rig.api.HostPort(), QStringLiteral("42"), Token));
}

// The tenth countdown pause stops the crawl during a 1-minute wait: one request, the stopped
// caption, no message, and the crawl stays resumable.
void TestCrawlCommand::graphRateLimitStop()
{
    CrawlRig rig;
    QVERIFY(rig.Ready());
    rig.crawlApi = CrawlApi::Graph;
    rig.api.Script(GraphTarget(QStringLiteral("42")), RateLimited(4, Usage("1")));
    // As PauseFor does on a stop.
    rig.onPause = [&rig] {
        // Requests the stop and throws Stopped, which is what the real pause does.
        if (rig.pauses.size() == 10) {
            rig.stop.Request();
            throw Stopped();
        }
    };
    rig.Run();
    QCOMPARE(rig.api.Targets().size(), 1);
    QCOMPARE(rig.pauses.size(), 10);
    QCOMPARE(rig.captions.back(), Caption(0) + QStringLiteral(" – abgebrochen"));
    QVERIFY(rig.messages.isEmpty());
    QVERIFY(rig.progress.resumable);
}

void TestCrawlCommand::graphPageTooLarge()
{
    // Bounded while it arrives: a page without a length that never ends is cut at 4 MiB too.
    CrawlRig rig;
    QVERIFY(rig.Ready());
    rig.crawlApi = CrawlApi::Graph;
    // A raw answer with Connection: close, no Content-Length and 6 MiB of body, so only the size
    // read so far can stop it.
    QByteArray endless =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"data\":[],\"x\":\"" +
        QByteArray(6 << 20, 'y');
    rig.api.Script(GraphTarget(QStringLiteral("42")), {Answer{endless, true}});
    rig.Run();
    QCOMPARE(rig.api.Targets().size(), 1);
    QCOMPARE(rig.messages,
             QStringList{QStringLiteral(
                 "Das Crawlen wurde bei Seite 1 abgebrochen.\nGrund: Die Antwort ist größer als 4194304 Bytes.\n"
                 "Die bis dahin gefundenen Bilder (0) stehen in der Liste.")});
    // A page that is too large ends the crawl for good, so it is not resumable.
    QVERIFY(!rig.progress.resumable);
}

// Graph addresses are filtered: at most 4096 bytes and no control characters, while non-ASCII
// letters pass.
void TestCrawlCommand::graphAddressesChecked()
{
    CrawlRig rig;
    QVERIFY(rig.Ready());
    rig.crawlApi = CrawlApi::Graph;
    // 12 bytes of prefix, 4080 letters and 4 bytes of suffix make 4096.
    const QByteArray longest = "https://cdn/" + QByteArray(4096 - 16, 'a') + ".jpg";
    // One letter more makes 4097, which is dropped.
    const QByteArray tooLong = "https://cdn/" + QByteArray(4096 - 15, 'b') + ".jpg";
    const QByteArray page =
        R"({"data":[{"media_type":"IMAGE","media_url":")" + longest + R"("},{"media_type":"IMAGE","media_url":")" +
        tooLong +
        R"("},{"media_type":"IMAGE","media_url":"https://cdn/c\r\nd.jpg"},{"media_type":"VIDEO","thumbnail_url":"https://cdn/e\u0000.jpg"},)"
        R"({"media_type":"IMAGE","media_url":"https://cdn/f\u0085.jpg"},{"media_type":"IMAGE","media_url":"https://cdn/g\t.jpg"},)"
        R"({"media_type":"CAROUSEL_ALBUM","children":{"data":[{"media_type":"IMAGE","media_url":"https://cdn/h\u001b.jpg"},)"
        R"({"media_type":"IMAGE","media_url":"https://cdn/ä.jpg"}]}}]})";
    rig.api.Script(GraphTarget(QStringLiteral("42")), JsonAnswer(200, page));
    rig.Run();
    QCOMPARE(longest.size(), 4096);
    // Only the longest address and the one with ä are listed; those with CR LF, NUL, NEL, tab or
    // ESC are not.
    QCOMPARE(rig.memo2.Text(), QString::fromUtf8(longest) + QStringLiteral("\r\nhttps://cdn/ä.jpg\r\n"));
    QVERIFY(rig.messages.isEmpty());
}

namespace {

// A line of tmp/scrape_posts.txt, its fields given as they stand in the file.
QString FactLine(const QString &address, const QString &time, const QString &kind = QStringLiteral("IMAGE"),
                 const QString &albumPosition = {}, const QString &ids = QStringLiteral("\t"),
                 const QString &permalink = {}, const QString &caption = {})
{
    // ids holds the medium's id, a tab, and the post's id; the default single tab leaves both
    // empty. The fields are then joined in the file's order: address, medium id, kind, post id,
    // time, permalink, album position, caption.
    const QString mediumId = ids.section(u'\t', 0, 0);
    const QString postId = ids.section(u'\t', 1, 1);
    return QStringList{address, mediumId, kind, postId, time, permalink, albumPosition, caption}.join(u'\t') +
           QStringLiteral("\r\n");
}

QString PostsFile(const TempProgramDir &dir)
{
    return QString::fromUtf8(dir.Read(QStringLiteral("tmp/scrape_posts.txt")));
}

} // namespace

// Times and album positions in the posts file and in memory over two Graph pages, starting from an
// earlier crawl's file and fact.
void TestCrawlCommand::graphDates()
{
    CrawlRig rig;
    QVERIFY(rig.Ready());
    rig.crawlApi = CrawlApi::Graph;
    rig.dir.Write(QStringLiteral("tmp/scrape_posts.txt"),
                  FactLine("https://cdn/old.jpg", "2001-01-01T00:00:00+0000").toUtf8());
    // A fact of an earlier crawl, expected to be gone afterwards.
    PostFact old;
    old.address = QStringLiteral("https://cdn/old.jpg");
    rig.facts.Add(old);
    const QString next = QStringLiteral("https://") + rig.api.HostPort() + QStringLiteral("/42/media?access_token=") +
                         Token + QStringLiteral("&after=Q");
    const QByteArray page1 =
        R"({"data":[{"media_type":"IMAGE","media_url":"https://cdn/1.jpg?sig=)" + Token.toUtf8() +
        R"(","timestamp":"2017-08-31T18:10:00+0000"},)"
        R"({"media_type":"CAROUSEL_ALBUM","timestamp":"2018-01-02T03:04:05+0000","children":{"data":[)"
        R"({"media_type":"IMAGE","media_url":"https://cdn/2a.jpg","timestamp":"2018-01-02T03:04:06+0000"},{"media_type":"IMAGE","media_url":"https://cdn/2b.jpg"}]}},)"
        R"({"media_type":"IMAGE","media_url":"https://cdn/3.jpg"},{"media_type":"IMAGE","media_url":"https://cdn/4.jpg","timestamp":"2019\t\r\n"}],)"
        R"("paging":{"next":")" +
        next.toUtf8() + R"("}})";
    const QByteArray page2 =
        R"({"data":[{"media_type":"VIDEO","thumbnail_url":"https://cdn/5.jpg","timestamp":"2016-05-06T07:08:09+0000"},)"
        R"({"media_type":"IMAGE","media_url":"https://cdn/2a.jpg","timestamp":"2018-01-02T03:04:06+0000"}]})";
    rig.api.Script(GraphTarget(QStringLiteral("42")), JsonAnswer(200, page1));
    rig.api.Script(("/42/media?access_token=" + Token + "&after=Q").toUtf8(), JsonAnswer(200, page2));
    // Snapshots the posts file at every caption: factsFiles[0] after page 1, and [1] after page 2.
    rig.onCaption = [&rig](const QString &) { rig.factsFiles << rig.dir.Read(QStringLiteral("tmp/scrape_posts.txt")); };
    rig.Run();
    const QString masked(Token.size(), u'*');
    // Album 2's child 2a has its own time, while 2b takes the album's; their positions are 1/2 and
    // 2/2. 3.jpg has no time, and 4.jpg's malformed one is left empty. The token in 1.jpg's
    // address is masked.
    const QString first = FactLine("https://cdn/1.jpg?sig=" + masked, "2017-08-31T18:10:00+0000") +
                          FactLine("https://cdn/2a.jpg", "2018-01-02T03:04:06+0000", "IMAGE", "1/2") +
                          FactLine("https://cdn/2b.jpg", "2018-01-02T03:04:05+0000", "IMAGE", "2/2") +
                          FactLine("https://cdn/3.jpg", {}) + FactLine("https://cdn/4.jpg", {});
    // Written anew at the first page, appended after the next; the list's duplicates too, in
    // list order; the token masked; nothing of the crawl before.
    QCOMPARE(rig.factsFiles[0], first.toUtf8());
    // The still of a video without media_url is followed by the line that says so.
    QCOMPARE(rig.factsFiles[1], (first + FactLine("https://cdn/5.jpg", "2016-05-06T07:08:09+0000", "STILL") +
                                 QStringLiteral("https://cdn/5.jpg\t\tNO_VIDEO\r\n") +
                                 FactLine("https://cdn/2a.jpg", "2018-01-02T03:04:06+0000"))
                                    .toUtf8());
    QCOMPARE(rig.dir.Read(QStringLiteral("tmp/scrape_posts.txt")), rig.factsFiles[1]);
    QVERIFY(!rig.dir.Exists(QStringLiteral("tmp/scrape_dates.txt")));
    // In memory as in the file, by the address as listed; the first of a repeated address stays.
    QCOMPARE(rig.facts.Size(), 6);
    QVERIFY(!rig.facts.Find(QStringLiteral("https://cdn/old.jpg")));
    // In memory the address keeps its token and is found with it.
    QCOMPARE(rig.facts.Find("https://cdn/1.jpg?sig=" + Token)->TimeMs(),
             QDateTime(QDate(2017, 8, 31), QTime(18, 10), Qt::UTC).toMSecsSinceEpoch());
    QCOMPARE(rig.facts.Find(QStringLiteral("https://cdn/2a.jpg"))->albumPosition, QStringLiteral("1/2"));
    QCOMPARE(rig.facts.Find(QStringLiteral("https://cdn/5.jpg"))->kind, MediumKind::Still);
}

void TestCrawlCommand::graphLines_data()
{
    QTest::addColumn<bool>("videos");
    // Address, kind and album position of each line; the medium's id, the post's id; the post's
    // product type, and NO_VIDEO for a still whose video came without media_url.
    QTest::addColumn<QStringList>("lines");
    // Post 4's video without a still lists only its mp4, and only when videos are wanted. Album
    // child 53, of type AUDIO, yields nothing, so position 3/4 does not appear.
    QTest::newRow("Videos mitnehmen") << true
                                      << QStringList{"https://cdn/1.jpg\tIMAGE\t\t1\t1\tFEED\t",
                                                     "https://cdn/2.jpg\tSTILL\t\t2\t2\tREELS\t",
                                                     "https://cdn/2.mp4\tVIDEO\t\t2\t2\tREELS\t",
                                                     "https://cdn/3.jpg\tSTILL\t\t3\t3\tREELS\tNO_VIDEO",
                                                     "https://cdn/4.mp4\tVIDEO\t\t4\t4\tREELS\t",
                                                     "https://cdn/5a.jpg\tIMAGE\t1/4\t51\t5\tFEED\t",
                                                     "https://cdn/5b.jpg\tSTILL\t2/4\t52\t5\tFEED\t",
                                                     "https://cdn/5b.mp4\tVIDEO\t2/4\t52\t5\tFEED\t",
                                                     "https://cdn/5d.jpg\tSTILL\t4/4\t54\t5\tFEED\tNO_VIDEO"};
    // The still says its video was withheld whether or not videos are wanted.
    QTest::newRow("without videos") << false << QStringList{"https://cdn/1.jpg\tIMAGE\t\t1\t1\tFEED\t",
                                                            "https://cdn/2.jpg\tSTILL\t\t2\t2\tREELS\t",
                                                            "https://cdn/3.jpg\tSTILL\t\t3\t3\tREELS\tNO_VIDEO",
                                                            "https://cdn/5a.jpg\tIMAGE\t1/4\t51\t5\tFEED\t",
                                                            "https://cdn/5b.jpg\tSTILL\t2/4\t52\t5\tFEED\t",
                                                            "https://cdn/5d.jpg\tSTILL\t4/4\t54\t5\tFEED\tNO_VIDEO"};
}

// For each expected line, checks the listed address, the two posts-file lines it produces, and the
// fact kept in memory.
void TestCrawlCommand::graphLines()
{
    QFETCH(bool, videos);
    QFETCH(QStringList, lines);
    CrawlRig rig;
    QVERIFY(rig.Ready());
    rig.crawlApi = CrawlApi::Graph;
    rig.videos = videos;
    // A reel with both addresses; one without media_url (copyrighted audio); one without a still;
    // an album of four: a picture, a video, a medium of an unknown type, a video without media_url.
    const QByteArray page =
        R"({"data":[{"id":"1","media_type":"IMAGE","media_product_type":"FEED","media_url":"https://cdn/1.jpg","permalink":"https://ig/p/1/"},)"
        R"({"id":"2","media_type":"VIDEO","media_product_type":"REELS","thumbnail_url":"https://cdn/2.jpg","media_url":"https://cdn/2.mp4","permalink":"https://ig/reel/2/"},)"
        R"({"id":"3","media_type":"VIDEO","media_product_type":"REELS","thumbnail_url":"https://cdn/3.jpg","permalink":"https://ig/reel/3/"},)"
        R"({"id":"4","media_type":"VIDEO","media_product_type":"REELS","media_url":"https://cdn/4.mp4","permalink":"https://ig/reel/4/"},)"
        R"({"id":"5","media_type":"CAROUSEL_ALBUM","media_product_type":"FEED","media_url":"https://cdn/5a.jpg","permalink":"https://ig/p/5/","children":{"data":[)"
        R"({"id":"51","media_type":"IMAGE","media_url":"https://cdn/5a.jpg"},)"
        R"({"id":"52","media_type":"VIDEO","media_url":"https://cdn/5b.mp4","thumbnail_url":"https://cdn/5b.jpg"},)"
        R"({"id":"53","media_type":"AUDIO","media_url":"https://cdn/5c.mp3"},)"
        R"({"id":"54","media_type":"VIDEO","thumbnail_url":"https://cdn/5d.jpg"}]}}]})";
    rig.api.Script(GraphTarget(QStringLiteral("42")), JsonAnswer(200, page));
    rig.Run();
    QStringList listed;
    QString file;
    for (const QString &line : lines) {
        const QStringList f = line.split(u'\t');
        listed << f[0];
        const QString post = f[4];
        // Posts 1 and 5 are FEED posts with /p/ permalinks; the others are reels.
        const QString permalink = "https://ig/" + QString(post == "1" || post == "5" ? "p" : "reel") + "/" + post + "/";
        // The first line is a FactLine with empty time and caption; the medium id and post id
        // differ only inside the album.
        file += FactLine(f[0], {}, f[1], f[2], f[3] + u'\t' + post, permalink);
        // The second line for each address holds the address, the product type, and NO_VIDEO or
        // nothing.
        file += f[0] + u'\t' + f[5] + u'\t' + f[6] + QStringLiteral("\r\n");
        const PostFact *fact = rig.facts.Find(f[0]);
        QVERIFY2(fact, qPrintable(f[0]));
        QCOMPARE(MediumKindName(fact->kind), f[1]);
        QCOMPARE(fact->albumPosition, f[2]);
        QCOMPARE(fact->mediumId, f[3]);
        QCOMPARE(fact->postId, post);
        QCOMPARE(fact->permalink, permalink);
        QCOMPARE(fact->productType, f[5]);
        QCOMPARE(fact->videoWithheld, !f[6].isEmpty());
    }
    QCOMPARE(rig.memo2.Text(), Lines(listed));
    QCOMPARE(PostsFile(rig.dir), file);
    QCOMPARE(rig.facts.Size(), lines.size());
    QVERIFY(rig.messages.isEmpty());
}

// How the posts file escapes, trims and masks captions and which over-long fields it leaves empty,
// and that reading a line back gives what is kept in memory.
void TestCrawlCommand::factsFileFields()
{
    CrawlRig rig;
    QVERIFY(rig.Ready());
    rig.crawlApi = CrawlApi::Graph;
    // 2 199 letters, an emoji (two UTF-16 units) as the 2 200th code point, then 100 more: cut
    // after the emoji, not inside it.
    const QString longCaption = QString(2199, u'x') + QStringLiteral("😀") + QString(100, u'y');
    // 2199 + 1 + 100 code points.
    QCOMPARE(longCaption.toUcs4().size(), 2300);
    const QByteArray page =
        R"({"data":[)"
        // Every escape; control characters dropped (NUL, ESC, DEL, NEL), the emoji's joiner kept;
        // the token masked wherever it stands, also split by a control character.
        R"({"id":"1\t2","media_type":"IMAGE","media_url":"https://cdn/1.jpg?t=)" +
        Token.toUtf8() +
        R"(","permalink":"https://ig/p/a\\b/","timestamp":"2020-02-02T02:02:02+0000",)"
        R"("caption":"Zeile 1\r\nZeile 2\nSpalte\tzwei \\n kein Umbruch \u0000\u001b\u007f\u0085 Familie 👩\u200d👩\u200d👧 Grüße )" +
        Token.left(4).toUtf8() + R"(\u0007)" + Token.mid(4).toUtf8() +
        R"("},)"
        R"({"id":"2","media_type":"IMAGE","media_url":"https://cdn/2.jpg","caption":")" +
        longCaption.toUtf8() +
        R"("},)"
        R"({"id":"3","media_type":"IMAGE","media_url":"https://cdn/3.jpg","caption":""},)"
        // A lone surrogate, as a hostile service might send it.
        R"({"id":"4","media_type":"IMAGE","media_url":"https://cdn/4.jpg","caption":"a\ud800b"},)"
        // An id, a permalink and a time longer than any address stand empty.
        R"({"id":")" +
        QByteArray(4097, '5') + R"(","media_type":"IMAGE","media_url":"https://cdn/5.jpg","permalink":"https://ig/)" +
        QByteArray(4086, 'p') + R"(","timestamp":"2020-01-01T00:00:00+0000)" + QByteArray(4073, ' ') + R"("}]})";
    rig.api.Script(GraphTarget(QStringLiteral("42")), JsonAnswer(200, page));
    rig.Run();
    QCOMPARE(rig.memo2.Count(), 5);
    const QByteArray bytes = rig.dir.Read(QStringLiteral("tmp/scrape_posts.txt"));
    // Neither the whole token nor its part after the control character is in the file.
    QVERIFY(!bytes.contains(Token.toUtf8()));
    QVERIFY(!bytes.contains(Token.mid(4).toUtf8()));
    // A strict decode: no error means the file is valid UTF-8, the lone surrogate's line included.
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(bytes);
    QVERIFY(!utf8.hasError());
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    // Five lines, plus the empty part after the last CRLF.
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines[5], QString());
    const QString masked(Token.size(), u'*');
    // The tab in the id becomes \t in both id fields, and the permalink's backslash is doubled.
    // CR, LF and tab in the caption become \r, \n and \t. NUL, ESC, DEL and NEL are dropped, which
    // leaves two spaces; the zero-width joiners stay. The token split by BEL is joined again and
    // masked.
    QCOMPARE(lines[0], "https://cdn/1.jpg?t=" + masked +
                           "\t1\\t2\tIMAGE\t1\\t2\t2020-02-02T02:02:02+0000\thttps://ig/p/a\\\\b/\t\t"
                           "Zeile 1\\r\\nZeile 2\\nSpalte\\tzwei \\\\n kein Umbruch  Familie 👩\u200d👩\u200d👧 Grüße " +
                           masked);
    // Cut at 2200 code points, right after the emoji.
    QCOMPARE(lines[1],
             QStringLiteral("https://cdn/2.jpg\t2\tIMAGE\t2\t\t\t\t") + QString(2199, u'x') + QStringLiteral("😀"));
    QCOMPARE(lines[2], QStringLiteral("https://cdn/3.jpg\t3\tIMAGE\t3\t\t\t\t"));
    // The lone surrogate becomes U+FFFD.
    QCOMPARE(lines[3], QStringLiteral("https://cdn/4.jpg\t4\tIMAGE\t4\t\t\t\ta\uFFFDb"));
    QCOMPARE(lines[4], QStringLiteral("https://cdn/5.jpg\t\tIMAGE\t\t\t\t\t"));
    // What the window keeps is what a reader of the file gets back, and holds no token either.
    for (qsizetype i = 0; i < 5; ++i) {
        const std::optional<PostFact> read = ParseFactLine(lines[i]);
        QVERIFY(read);
        const PostFact *kept = rig.facts.Find(rig.memo2.Line(i));
        QVERIFY(kept);
        QCOMPARE(kept->caption, read->caption);
        QCOMPARE(kept->permalink, read->permalink);
        QCOMPARE(kept->mediumId, read->mediumId);
        QVERIFY(!kept->caption.contains(Token.mid(4)));
    }
    // In memory the line breaks and the tab are real characters again, but the token stays masked.
    QCOMPARE(rig.facts.Find(QStringLiteral("https://cdn/1.jpg?t=") + Token)->caption,
             "Zeile 1\r\nZeile 2\nSpalte\tzwei \\n kein Umbruch  Familie 👩\u200d👩\u200d👧 Grüße " + masked);
    QCOMPARE(rig.facts.Find(QStringLiteral("https://cdn/2.jpg"))->caption.toUcs4().size(), MaxCaptionCodePoints);
}

void TestCrawlCommand::factsOfALargeAlbum()
{
    // Each of 1 000 children repeats the album's caption of 2 200 characters: 2.2 million
    // characters of lines from a page of 60 KB, written in pieces, none lost.
    CrawlRig rig;
    QVERIFY(rig.Ready());
    rig.crawlApi = CrawlApi::Graph;
    QByteArray children;
    for (int i = 0; i < 1000; ++i)
        children += QByteArray(i ? "," : "") + R"({"id":"c)" + QByteArray::number(i) +
                    R"(","media_type":"IMAGE","media_url":"https://cdn/)" + QByteArray::number(i) + R"(.jpg"})";
    const QByteArray caption(2200, 'a');
    rig.api.Script(GraphTarget(QStringLiteral("42")),
                   JsonAnswer(200, R"({"data":[{"id":"9","media_type":"CAROUSEL_ALBUM","caption":")" + caption +
                                       R"(","children":{"data":[)" + children + "]}}]}"));
    rig.Run();
    const QStringList lines = PostsFile(rig.dir).split(QStringLiteral("\r\n"));
    // 1000 lines, plus the empty part after the last CRLF.
    QCOMPARE(lines.size(), 1001);
    // The children have no caption of their own; each line carries the album's caption, post id 9,
    // and its position out of 1000.
    QCOMPARE(lines[0], "https://cdn/0.jpg\tc0\tIMAGE\t9\t\t\t1/1000\t" + QString::fromLatin1(caption));
    QCOMPARE(lines[999], "https://cdn/999.jpg\tc999\tIMAGE\t9\t\t\t1000/1000\t" + QString::fromLatin1(caption));
    QCOMPARE(rig.facts.Size(), 1000);
}

void TestCrawlCommand::datesRemovedByEveryCrawl()
{
    // A v1 crawl has no facts; those of an earlier Graph crawl go, with the older file of their
    // times, whatever becomes of the crawl.
    CrawlRig rig(true);
    QVERIFY(rig.Ready());
    rig.dir.Write(QStringLiteral("tmp/scrape_dates.txt"),
                  "https://localhost/img/a_7.jpg\t2001-01-01T00:00:00+0000\r\n");
    rig.dir.Write(QStringLiteral("tmp/scrape_posts.txt"),
                  FactLine("https://localhost/img/a_7.jpg", "2001-01-01T00:00:00+0000").toUtf8());
    PostFact earlier;
    earlier.address = QStringLiteral("https://localhost/img/a_7.jpg");
    rig.facts.Add(earlier);
    // A v1 crawl that fails at once on a 404.
    rig.api.Script(FirstTarget(), HttpAnswer(404, "gone"));
    rig.Run();
    QVERIFY(!QFile::exists(rig.dir.File(QStringLiteral("tmp/scrape_dates.txt"))));
    QVERIFY(!QFile::exists(rig.dir.File(QStringLiteral("tmp/scrape_posts.txt"))));
    // The facts in memory go too.
    QVERIFY(rig.facts.IsEmpty());
}

void TestCrawlCommand::continueAfterStop()
{
    CrawlRig rig;
    QVERIFY(rig.Ready());
    rig.crawlApi = CrawlApi::Graph;
    // Page 1's target is the Graph first page; later pages use after=P followed by the page
    // number.
    const auto target = [&](int page) {
        return page == 1 ? GraphTarget(QStringLiteral("42"))
                         : ("/42/media?access_token=" + Token + "&after=P" + QString::number(page)).toUtf8();
    };
    // Each page has its own dated picture and the undated shared.jpg; every page but the last
    // links to the next.
    for (int page = 1; page <= 4; ++page) {
        QByteArray json = R"({"data":[{"media_type":"IMAGE","media_url":"https://cdn/)" + QByteArray::number(page) +
                          R"(.jpg","timestamp":"2017-08-0)" + QByteArray::number(page) +
                          R"(T00:00:00+0000"},{"media_type":"IMAGE","media_url":"https://cdn/shared.jpg"}])";
        if (page < 4)
            json += R"(,"paging":{"next":"https://)" + rig.api.HostPort().toUtf8() + target(page + 1) + R"("})";
        rig.api.Script(target(page), JsonAnswer(200, json + "}"));
    }
    // Stopped once page 2 is read, before page 3 is asked.
    rig.onCaption = [&](const QString &caption) {
        if (caption == Caption(4))
            rig.stop.Request();
    };
    rig.Run();
    QCOMPARE(rig.api.Targets(), QList<QByteArray>({target(1), target(2)}));
    // After the stop, duplicates are removed and shared.jpg stays once.
    QCOMPARE(rig.memo2.Text(), Lines({"https://cdn/1.jpg", "https://cdn/shared.jpg", "https://cdn/2.jpg"}));
    QVERIFY(rig.progress.resumable);

    // The user may edit the list in between; it goes on as it stands.
    rig.memo2.Append(QStringLiteral("typed by hand"));
    rig.onCaption = nullptr;
    rig.Continue();
    QCOMPARE(rig.api.Targets(), QList<QByteArray>({target(1), target(2), target(3), target(4)}));
    QCOMPARE(rig.memo2.Text(), Lines({"https://cdn/1.jpg", "https://cdn/shared.jpg", "https://cdn/2.jpg",
                                      "typed by hand", "https://cdn/3.jpg", "https://cdn/4.jpg"}));
    // The list's eight lines (typed line included) less two repeats of shared.jpg leave six.
    QCOMPARE(rig.captions.back(), Caption(6));
    QVERIFY(rig.messages.isEmpty());
    QVERIFY(!rig.progress.resumable);
    QCOMPARE(rig.edit1, Finished);
    // Both files appended to, not written anew.
    QCOMPARE(rig.dir.Read(QStringLiteral("tmp/scrape_finish.txt")),
             Lines({"https://cdn/1.jpg", "https://cdn/shared.jpg", "https://cdn/2.jpg", "https://cdn/shared.jpg",
                    "https://cdn/3.jpg", "https://cdn/shared.jpg", "https://cdn/4.jpg", "https://cdn/shared.jpg"})
                 .toUtf8());
    QString facts;
    for (int page = 1; page <= 4; ++page)
        facts += FactLine("https://cdn/" + QString::number(page) + ".jpg",
                          "2017-08-0" + QString::number(page) + "T00:00:00+0000") +
                 FactLine("https://cdn/shared.jpg", {});
    // Eight fact lines, one per picture on each page; shared.jpg's have an empty time.
    QCOMPARE(PostsFile(rig.dir), facts);
    // In memory too, the continuation's added to the crawl's.
    QCOMPARE(rig.facts.Size(), 5);
    QVERIFY(rig.facts.Find(QStringLiteral("https://cdn/1.jpg")));
    QVERIFY(rig.facts.Find(QStringLiteral("https://cdn/4.jpg")));
}

// Stopped before page 1 was read: the continuation is the crawl's first page, and writes the
// list file anew rather than appending to the previous crawl's.
void TestCrawlCommand::continueAfterStopBeforeFirstPage()
{
    CrawlRig rig;
    QVERIFY(rig.Ready());
    rig.dir.Write(QStringLiteral("tmp/scrape_finish.txt"), "https://img/earlier_crawl.jpg\r\n");
    rig.api.Script(FirstTarget(), JsonAnswer(200, ApiPage({}, Images({"a_7", "b_7"}))));
    // Stopped before Run: no request is made, yet the crawl is resumable.
    rig.stop.Request();
    rig.Run();
    QVERIFY(rig.progress.resumable);
    QVERIFY(rig.api.Targets().isEmpty());
    rig.Continue();
    QCOMPARE(rig.api.Targets(), QList<QByteArray>{FirstTarget()});
    // The earlier crawl's line is gone.
    QCOMPARE(rig.dir.Read(QStringLiteral("tmp/scrape_finish.txt")), Lines(Images({"a_7", "b_7"})).toUtf8());
}

void TestCrawlCommand::continueOnlyAfterAnEarlyEnd_data()
{
    // Only a crawl that ran out of tries on page 2 can be continued. A refused token, another 4xx,
    // a loop back to page 1 and a real last page cannot. An empty page2 makes page 2 link back to
    // page 1.
    QTest::addColumn<QByteArray>("page2");
    QTest::addColumn<bool>("resumable");
    QTest::newRow("tries used up on 503") << HttpAnswer(503, "") << true;
    QTest::newRow("a refused token") << JsonAnswer(400,
                                                   R"({"error":{"message":"Invalid OAuth access token","code":190}})")
                                     << false;
    QTest::newRow("another 4xx") << HttpAnswer(404, "gone") << false;
    QTest::newRow("back to page 1") << QByteArray() << false;
    QTest::newRow("the last page") << JsonAnswer(200, R"({"data":[]})") << false;
}

void TestCrawlCommand::continueOnlyAfterAnEarlyEnd()
{
    QFETCH(QByteArray, page2);
    QFETCH(bool, resumable);
    CrawlRig rig;
    QVERIFY(rig.Ready());
    rig.crawlApi = CrawlApi::Graph;
    const QByteArray second = ("/42/media?access_token=" + Token + "&after=2").toUtf8();
    rig.api.Script(
        GraphTarget(QStringLiteral("42")),
        JsonAnswer(200, R"({"data":[],"paging":{"next":"https://)" + rig.api.HostPort().toUtf8() + second + R"("}})"));
    const QByteArray backToFirst = R"({"data":[],"paging":{"next":"https://)" + rig.api.HostPort().toUtf8() +
                                   GraphTarget(QStringLiteral("42")) + R"("}})";
    rig.api.Script(second, page2.isEmpty() ? JsonAnswer(200, backToFirst) : page2);
    rig.Run();
    QCOMPARE(rig.progress.resumable, resumable);
    if (!resumable)
        return;
    // Going on, the loop guard still knows page 1.
    rig.api.Script(second, JsonAnswer(200, backToFirst));
    rig.Continue();
    QCOMPARE(
        rig.messages.back(),
        QStringLiteral(
            "Das Crawlen wurde bei Seite 3 abgebrochen.\nGrund: Der Link zur nächsten Seite führt zurück zu Seite 1.\n"
            "Die bis dahin gefundenen Bilder (0) stehen in der Liste."));
    QVERIFY(!rig.progress.resumable);
}

// No GUI is needed, because the crawl's callbacks take the window's place.
QTEST_GUILESS_MAIN(TestCrawlCommand)
#include "tst_crawlcommand.moc"
