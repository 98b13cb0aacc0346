#include "crawler/CrawlCommand.h"
#include "crawler/PageRules.h"
#include "platform/Stop.h"
#include "platform/http/HttpClient.h"
#include "loopback/ApiPages.h"
#include "tests/crawler/ScriptedApi.h"
#include "tests/support/TempProgramDir.h"

#include <QDir>
#include <QtTest>

using namespace kalvuna;
using namespace kalvuna::test;
using namespace kalvuna::loopback;

namespace {

const QString Token = QStringLiteral("TOKEN-xyz-987");
const QString Title = QStringLiteral("Kalvuna 0.1b");

QString Caption(int count)
{
    return Title + u' ' + QString::number(count) + QStringLiteral(" Bilder gefunden / gecrawled");
}

QByteArray FirstTarget(const QString &accountId = QStringLiteral("42"), const QString &token = Token)
{
    return ("/v1/users/" + accountId + "/media/recent/?access_token=" + token).toUtf8();
}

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
    explicit CrawlRig(bool withTmp = true)
    {
        if (withTmp)
            QDir().mkdir(dir.File(QStringLiteral("tmp")));
        memo1.SetText(QStringLiteral("Memo1\r\n"));
        memo2.SetText(QStringLiteral("Memo2\r\ntyped by hand\r\n"));
    }

    QString PageUrl(int page) const { return QStringLiteral("https://") + api.HostPort() + QString::fromUtf8(PageTarget(page)); }

    void Run(const QString &accountId = QStringLiteral("42"), const QString &token = Token)
    {
        const CrawlParts parts{
            memo1,
            memo2,
            [this] { return edit1; },
            [this](const QString &text) { edit1 = text; },
            accountId,
            token,
            http,
            [this](const QString &caption) {
                captions << caption;
                if (!caption.contains(QStringLiteral("neuer Versuch"))) {
                    tmpFiles << dir.Read(QStringLiteral("tmp/scrape_tmp.txt"));
                    finishFiles << dir.Read(QStringLiteral("tmp/scrape_finish.txt"));
                    nextAddresses << edit1;
                }
            },
            [this](const QString &message) { messages << message; },
            [this](int milliseconds) { pauses << milliseconds; },
            dir.Path(),
            Title,
            api.HostPort(),
            &stop,
            nullptr,
            crawlApi,
        };
        RunCrawl(parts);
    }

    ScriptedApi api;
    TempProgramDir dir;
    HttpClient http{HttpClientOptions{LoopbackServer::CaFile()}};
    LineBuffer memo1;
    LineBuffer memo2;
    QString edit1 = QStringLiteral("Edit1");
    QStringList captions;
    QStringList messages;
    QList<int> pauses;
    QList<QByteArray> tmpFiles;
    QList<QByteArray> finishFiles;
    QStringList nextAddresses;
    StopSignal stop;
    CrawlApi crawlApi = CrawlApi::V1;
};

} // namespace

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
};

void TestCrawlCommand::threePagesWithDuplicates()
{
    CrawlRig rig;
    const QByteArray page1 = ApiPage(rig.PageUrl(2), Images({"a_7", "b_8", "c_7"}));
    const QByteArray page2 = ApiPage(rig.PageUrl(3), Images({"d_7", "a_7"}));
    const QByteArray page3 = ApiPage({}, Images({"e_8", "d_7", "f_6"}));
    rig.api.Script(FirstTarget(), JsonAnswer(200, page1));
    rig.api.Script(PageTarget(2), JsonAnswer(200, page2));
    rig.api.Script(PageTarget(3), JsonAnswer(200, page3));
    rig.Run();

    QCOMPARE(rig.api.Targets(), QList<QByteArray>({FirstTarget(), PageTarget(2), PageTarget(3)}));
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
    QCOMPARE(rig.finishFiles[3], rig.finishFiles[2]);

    // The next address holds the token; the page's copy on disk has it masked.
    QCOMPARE(rig.nextAddresses[0], rig.PageUrl(2));
    QVERIFY(rig.nextAddresses[0].contains(Token));
    const QString masked = QString(rig.PageUrl(2)).replace(Token, QString(Token.size(), u'*'));
    QCOMPARE(rig.tmpFiles[0], SplitPage(QString::fromUtf8(page1)).replace(Token, QString(Token.size(), u'*')).toUtf8());
    QVERIFY(rig.tmpFiles[0].contains(masked.toUtf8()));
    for (const QByteArray &file : rig.tmpFiles)
        QVERIFY(!file.contains(Token.toUtf8()));
    QCOMPARE(rig.tmpFiles[2], SplitPage(QString::fromUtf8(page3)).toUtf8());
    QCOMPARE(rig.memo1.Text(), SplitPage(QString::fromUtf8(page3)));
}

void TestCrawlCommand::emptyIdAndTokenNoImages()
{
    CrawlRig rig;
    rig.api.Script(FirstTarget(QString(), QString()), JsonAnswer(200, ApiPage({}, Images({"x_5", "y_6"}))));
    rig.Run(QString(), QString());
    QCOMPARE(rig.api.Targets(), QList<QByteArray>({FirstTarget(QString(), QString())}));
    QCOMPARE(rig.captions, QStringList({Caption(0), Caption(0)}));
    QCOMPARE(rig.memo2.Text(), QString());
    QCOMPARE(rig.finishFiles[0], QByteArray());
    QVERIFY(rig.messages.isEmpty());
}

void TestCrawlCommand::pageFailsTwiceThenSucceeds()
{
    CrawlRig rig;
    rig.api.Script(FirstTarget(), JsonAnswer(200, ApiPage(rig.PageUrl(2), Images({"a_7", "b_7", "c_7"}))));
    // The second failure comes on a fresh connection, closed before any answer.
    rig.api.Script(PageTarget(2), {Answer{HttpAnswer(500, "oops"), true}, Answer{QByteArray(), true}, Answer{JsonAnswer(200, ApiPage({}, Images({"d_8"})))}});
    rig.Run();

    QCOMPARE(rig.api.Targets(), QList<QByteArray>({FirstTarget(), PageTarget(2), PageTarget(2), PageTarget(2)}));
    QCOMPARE(rig.pauses, QList<int>({1000, 2000}));
    QCOMPARE(rig.captions, QStringList({Caption(3), Caption(3) + QStringLiteral(" – Seite 2, neuer Versuch 2 von 5"),
                                        Caption(3) + QStringLiteral(" – Seite 2, neuer Versuch 3 von 5"), Caption(4), Caption(4)}));
    QCOMPARE(rig.memo2.Text(), Lines(Images({"a_7", "b_7", "c_7", "d_8"})));
    QVERIFY(rig.messages.isEmpty());
}

void TestCrawlCommand::pageKeepsFailing()
{
    CrawlRig rig;
    rig.api.Script(FirstTarget(), JsonAnswer(200, ApiPage(rig.PageUrl(2), Images({"a_7", "b_7", "a_7"}))));
    rig.api.Script(PageTarget(2), HttpAnswer(503, "busy"));
    rig.Run();

    QCOMPARE(rig.api.Targets().size(), 6);
    QCOMPARE(rig.pauses, QList<int>({1000, 2000, 4000, 8000}));
    QCOMPARE(rig.memo2.Text(), Lines(Images({"a_7", "b_7"})));
    QCOMPARE(rig.captions.back(), Caption(2));
    QCOMPARE(rig.edit1, rig.PageUrl(2));
    QCOMPARE(rig.messages, QStringList({QStringLiteral("Das Crawlen wurde bei Seite 2 nach 5 Versuchen abgebrochen.\nGrund: HTTP-Status 503.\n"
                                                       "Die bis dahin gefundenen Bilder (2) stehen in der Liste.")}));
}

void TestCrawlCommand::refusalsAndWaits_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QList<int>>("pauses");
    QTest::addColumn<QString>("reason");
    const QByteArray echo = R"({"meta":{"error_type":"OAuthAccessTokenException","code":400,"error_message":"The access_token )" + Token.toUtf8()
        + R"( provided is invalid. 100%1 sure"}})";
    QTest::newRow("400 with the service's message") << JsonAnswer(400, echo) << QList<int>()
                                                    << "HTTP-Status 400: The access_token " + QString(Token.size(), u'*') + " provided is invalid. 100%1 sure.";
    QTest::newRow("404 without JSON") << HttpAnswer(404, "<html>gone</html>") << QList<int>() << QStringLiteral("HTTP-Status 404.");
    QTest::newRow("302") << HttpAnswer(302, "", {"Location: https://localhost/login"}) << QList<int>() << QStringLiteral("HTTP-Status 302.");
    QTest::newRow("408 tried again") << HttpAnswer(408, "") << QList<int>({1000, 2000, 4000, 8000}) << QStringLiteral("HTTP-Status 408.");
    QTest::newRow("429 Retry-After") << JsonAnswer(429, R"({"meta":{"error_message":"Slow down"}})", {"Retry-After: 3"})
                                     << QList<int>({3000, 3000, 3000, 3000}) << QStringLiteral("HTTP-Status 429: Slow down.");
    QTest::newRow("503 Retry-After capped") << HttpAnswer(503, "", {"Retry-After: 1000"}) << QList<int>({120000, 120000, 120000, 120000})
                                            << QStringLiteral("HTTP-Status 503.");
    QTest::newRow("500 Retry-After ignored") << HttpAnswer(500, "", {"Retry-After: 30"}) << QList<int>({1000, 2000, 4000, 8000})
                                             << QStringLiteral("HTTP-Status 500.");
}

void TestCrawlCommand::refusalsAndWaits()
{
    QFETCH(QByteArray, answer);
    QFETCH(QList<int>, pauses);
    QFETCH(QString, reason);
    CrawlRig rig;
    rig.api.Script(FirstTarget(), answer);
    rig.Run();
    QCOMPARE(rig.pauses, pauses);
    QCOMPARE(rig.api.Targets().size(), pauses.size() + 1);
    QCOMPARE(rig.messages.size(), 1);
    const QString tries = pauses.isEmpty() ? QString() : QStringLiteral(" nach 5 Versuchen");
    QCOMPARE(rig.messages[0], "Das Crawlen wurde bei Seite 1" + tries + " abgebrochen.\nGrund: " + reason
                                  + "\nDie bis dahin gefundenen Bilder (0) stehen in der Liste.");
    QCOMPARE(rig.captions.back(), Caption(0));
    for (const QString &caption : rig.captions)
        QVERIFY(!caption.contains(Token));
}

void TestCrawlCommand::tmpMissing()
{
    CrawlRig rig(false);
    rig.api.Script(FirstTarget(), JsonAnswer(200, ApiPage({}, Images({"a_7"}))));
    rig.Run();
    // A working file that cannot be written stays so: no second try.
    QCOMPARE(rig.api.Targets().size(), 1);
    QCOMPARE(rig.memo2.Text(), QString());
    QCOMPARE(rig.captions.back(), Caption(0));
    QCOMPARE(rig.messages.size(), 1);
    QVERIFY2(rig.messages[0].startsWith(QStringLiteral("Das Crawlen wurde bei Seite 1 abgebrochen.\nGrund: Datei \"")
                                        + rig.dir.File(QStringLiteral("tmp/scrape_tmp.txt")) + QStringLiteral("\" kann nicht erstellt werden.")),
             qPrintable(rig.messages[0]));
    QVERIFY(!rig.dir.Exists(QStringLiteral("tmp")));
}

void TestCrawlCommand::finishFileCannotBeWritten()
{
    CrawlRig rig;
    QDir().mkdir(rig.dir.File(QStringLiteral("tmp/scrape_finish.txt")));
    rig.api.Script(FirstTarget(), JsonAnswer(200, ApiPage({}, Images({"a_7", "b_8"}))));
    rig.Run();
    // The page's lines were appended before the write failed; they stay in the list.
    QCOMPARE(rig.api.Targets().size(), 1);
    QCOMPARE(rig.memo2.Text(), Lines(Images({"a_7", "b_8"})));
    QCOMPARE(rig.captions.back(), Caption(2));
    QVERIFY(rig.dir.Exists(QStringLiteral("tmp/scrape_tmp.txt")));
    QCOMPARE(rig.messages.size(), 1);
    QCOMPARE(rig.edit1, FirstTarget().prepend(("https://" + rig.api.HostPort()).toUtf8()));
}

void TestCrawlCommand::nonHttpsNextLink()
{
    CrawlRig rig;
    const QString plain = QStringLiteral("http://") + rig.api.HostPort() + QString::fromUtf8(PageTarget(2));
    rig.api.Script(FirstTarget(), JsonAnswer(200, ApiPage(plain, Images({"a_7"}))));
    rig.Run();
    // The next address is not an https one: no request leaves, and the crawl stops.
    QCOMPARE(rig.api.Targets(), QList<QByteArray>({FirstTarget()}));
    QCOMPARE(rig.api.Server().ConnectionCount(), 1);
    QVERIFY(!rig.edit1.startsWith(QStringLiteral("https://")));
    QCOMPARE(rig.memo2.Text(), Lines(Images({"a_7"})));
    // A refused address is not tried again: no pause, no further try in the caption or message.
    QVERIFY(rig.pauses.isEmpty());
    QCOMPARE(rig.captions, QStringList({Caption(1), Caption(1)}));
    QCOMPARE(rig.messages.size(), 1);
    QVERIFY(rig.messages[0].startsWith(QStringLiteral("Das Crawlen wurde bei Seite 2 abgebrochen.\n")));
    QVERIFY(rig.messages[0].contains(QStringLiteral("Grund: Nur https-Adressen werden abgerufen.")));
}

void TestCrawlCommand::nextLinkLeadsBack_data()
{
    QTest::addColumn<int>("backTo");
    QTest::newRow("to itself") << 2;
    QTest::newRow("to the first page") << 1;
}

void TestCrawlCommand::nextLinkLeadsBack()
{
    QFETCH(int, backTo);
    CrawlRig rig;
    const QString first = QStringLiteral("https://") + rig.api.HostPort() + QString::fromUtf8(FirstTarget());
    rig.api.Script(FirstTarget(), JsonAnswer(200, ApiPage(rig.PageUrl(2), Images({"a_7"}))));
    rig.api.Script(PageTarget(2), JsonAnswer(200, ApiPage(backTo == 1 ? first : rig.PageUrl(2), Images({"b_7", "a_7"}))));
    rig.Run();
    // Asked once each, then the crawl ends as after a failure that no retry cures.
    QCOMPARE(rig.api.Targets(), QList<QByteArray>({FirstTarget(), PageTarget(2)}));
    QVERIFY(rig.pauses.isEmpty());
    QCOMPARE(rig.memo2.Text(), Lines(Images({"a_7", "b_7"})));
    QCOMPARE(rig.captions.back(), Caption(2));
    QCOMPARE(rig.messages, QStringList({QStringLiteral("Das Crawlen wurde bei Seite 3 abgebrochen.\nGrund: Der Link zur nächsten Seite führt zurück zu Seite %1.\n"
                                                       "Die bis dahin gefundenen Bilder (2) stehen in der Liste.")
                                            .arg(backTo)}));
}

void TestCrawlCommand::stopDuringStalledPage()
{
    CrawlRig rig;
    rig.api.Script(FirstTarget(), JsonAnswer(200, ApiPage(rig.PageUrl(2), Images({"a_7", "b_7", "a_7"}))));
    rig.api.Script(PageTarget(2), {Answer{JsonAnswer(200, ApiPage({}, Images({"c_7"}))), false, 10'000}});
    QTimer::singleShot(500, &rig.stop, &StopSignal::Request);
    QElapsedTimer clock;
    clock.start();
    rig.Run();
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    // As if page 2 had been the last: duplicates gone, the list kept, and no message.
    QCOMPARE(rig.memo2.Text(), Lines(Images({"a_7", "b_7"})));
    QCOMPARE(rig.captions.back(), Caption(2) + QStringLiteral(" – abgebrochen"));
    QVERIFY(rig.messages.isEmpty());
    QVERIFY(rig.pauses.isEmpty());
    QCOMPARE(rig.finishFiles.back(), Lines(Images({"a_7", "b_7", "a_7"})).toUtf8());
}

void TestCrawlCommand::finishFileKeepsTheListWhenACrawlEnds_data()
{
    QTest::addColumn<bool>("stop");
    QTest::newRow("page 3 keeps failing") << false;
    QTest::newRow("stopped on page 3") << true;
}

void TestCrawlCommand::finishFileKeepsTheListWhenACrawlEnds()
{
    QFETCH(bool, stop);
    CrawlRig rig;
    rig.dir.Write(QStringLiteral("tmp/scrape_finish.txt"), "from an earlier crawl\r\n");
    rig.api.Script(FirstTarget(), JsonAnswer(200, ApiPage(rig.PageUrl(2), Images({"a_7", "b_7"}))));
    rig.api.Script(PageTarget(2), JsonAnswer(200, ApiPage(rig.PageUrl(3), Images({"a_7", "c_8"}))));
    if (stop) {
        rig.api.Script(PageTarget(3), {Answer{HttpAnswer(200, "late"), false, 10'000}});
        QTimer::singleShot(500, &rig.stop, &StopSignal::Request);
    } else {
        rig.api.Script(PageTarget(3), HttpAnswer(404, "gone"));
    }
    rig.Run();
    // The whole list of the crawl so far, duplicates included, and nothing of the earlier one.
    QCOMPARE(rig.dir.Read(QStringLiteral("tmp/scrape_finish.txt")), Lines(Images({"a_7", "b_7", "a_7", "c_8"})).toUtf8());
    QCOMPARE(rig.memo2.Text(), Lines(Images({"a_7", "b_7", "c_8"})));
}

void TestCrawlCommand::tokenMaskedInEveryFile()
{
    CrawlRig rig;
    const QStringList carrying{QStringLiteral("https://localhost/") + Token + QStringLiteral("/x_7.jpg")};
    rig.api.Script(FirstTarget(), JsonAnswer(200, ApiPage(rig.PageUrl(2), Images({"a_7"}))));
    rig.api.Script(PageTarget(2), JsonAnswer(200, ApiPage({}, carrying)));
    rig.Run();
    // The list keeps the address as found, since a download may need it; the files do not.
    QCOMPARE(rig.memo2.Text(), Lines(Images({"a_7"}) + carrying));
    const QString masked = QString(carrying[0]).replace(Token, QString(Token.size(), u'*'));
    QCOMPARE(rig.dir.Read(QStringLiteral("tmp/scrape_finish.txt")), Lines(Images({"a_7"}) << masked).toUtf8());
    QVERIFY(!rig.dir.Read(QStringLiteral("tmp/scrape_tmp.txt")).contains(Token.toUtf8()));
}

namespace {

QByteArray GraphTarget(const QString &accountId)
{
    return ("/" + accountId + "/media?fields=id,media_type,media_url,thumbnail_url,children%7Bmedia_type,media_url,thumbnail_url%7D&limit=50&access_token="
            + Token)
        .toUtf8();
}

} // namespace

void TestCrawlCommand::graphPages()
{
    CrawlRig rig;
    rig.crawlApi = CrawlApi::Graph;
    const QString next = QStringLiteral("https://") + rig.api.HostPort() + QStringLiteral("/42/media?access_token=") + Token + QStringLiteral("&after=QVFI");
    const QByteArray page1 = R"({"data":[{"id":"1","media_type":"IMAGE","media_url":"https://cdn/1.jpg"},)"
                             R"({"id":"2","media_type":"VIDEO","media_url":"https://cdn/2.mp4","thumbnail_url":"https://cdn/2.jpg"},)"
                             R"({"id":"3","media_type":"VIDEO","media_url":"https://cdn/3.mp4"},)"
                             R"({"id":"4","media_type":"CAROUSEL_ALBUM","media_url":"https://cdn/4.jpg","children":{"data":[)"
                             R"({"media_type":"IMAGE","media_url":"https://cdn/4a.jpg"},{"media_type":"VIDEO","thumbnail_url":"https://cdn/4b.jpg"}]}}],)"
                             R"("paging":{"cursors":{"before":"x","after":"QVFI"},"next":")" + next.toUtf8() + R"("}})";
    const QByteArray page2 = R"({"data":[{"id":"5","media_type":"CAROUSEL_ALBUM","media_url":"https://cdn/5.jpg"},)"
                             R"({"id":"6","media_type":"REEL","media_url":"https://cdn/6.jpg"},{"id":"1","media_type":"IMAGE","media_url":"https://cdn/1.jpg"}],)"
                             R"("paging":{"cursors":{"before":"y"}}})";
    rig.api.Script(GraphTarget(QStringLiteral("42")), JsonAnswer(200, page1));
    rig.api.Script(("/42/media?access_token=" + Token + "&after=QVFI").toUtf8(), JsonAnswer(200, page2));
    rig.Run();
    // Pictures in the answer's order; the album's children, not its cover; duplicates removed at the end.
    QCOMPARE(rig.memo2.Text(), Lines({"https://cdn/1.jpg", "https://cdn/2.jpg", "https://cdn/4a.jpg", "https://cdn/4b.jpg", "https://cdn/5.jpg"}));
    QCOMPARE(rig.captions, QStringList({Caption(4), Caption(6), Caption(5)}));
    QCOMPARE(rig.edit1, Finished);
    QVERIFY(rig.messages.isEmpty());
    QCOMPARE(rig.tmpFiles[1], QByteArray(page2));
    QVERIFY(!rig.tmpFiles[0].contains(Token.toUtf8()));
    QCOMPARE(rig.finishFiles[1], Lines({"https://cdn/1.jpg", "https://cdn/2.jpg", "https://cdn/4a.jpg", "https://cdn/4b.jpg", "https://cdn/5.jpg", "https://cdn/1.jpg"}).toUtf8());

    // Without an account ID the first page is the token's own account.
    CrawlRig me;
    me.crawlApi = CrawlApi::Graph;
    me.api.Script(GraphTarget(QStringLiteral("me")), JsonAnswer(200, R"({"data":[]})"));
    me.Run(QString());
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
    const QByteArray expired = R"({"error":{"message":"Error validating access token: )" + Token.toUtf8()
        + R"( has expired.","type":"OAuthException","code":190,"fbtrace_id":"A1"}})";
    QTest::newRow("190: the token") << JsonAnswer(400, expired) << 1
                                    << "HTTP-Status 400: Error validating access token: " + QString(Token.size(), u'*') + " has expired." << newToken;
    QTest::newRow("190 as 200") << JsonAnswer(200, R"({"error":{"message":"Invalid OAuth access token.","code":190}})") << 1
                                << QStringLiteral("Die Antwort ist keine Seite der Graph API.") << QString();
    QTest::newRow("4: a rate limit") << JsonAnswer(400, R"({"error":{"message":"Application request limit reached","code":4}})") << 5
                                     << QStringLiteral("HTTP-Status 400: Application request limit reached.") << QString();
    QTest::newRow("613: a rate limit") << JsonAnswer(403, R"({"error":{"message":"Calls to this api have exceeded the rate limit.","code":613}})") << 5
                                       << QStringLiteral("HTTP-Status 403: Calls to this api have exceeded the rate limit.") << QString();
    QTest::newRow("not JSON") << JsonAnswer(200, "<html>maintenance</html>") << 1 << QStringLiteral("Die Antwort ist keine Seite der Graph API.") << QString();
}

void TestCrawlCommand::graphRefusals()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, tries);
    QFETCH(QString, reason);
    QFETCH(QString, advice);
    CrawlRig rig;
    rig.crawlApi = CrawlApi::Graph;
    rig.api.Script(GraphTarget(QStringLiteral("42")), answer);
    rig.Run();
    QCOMPARE(rig.api.Targets().size(), tries);
    QCOMPARE(rig.pauses.size(), tries - 1);
    const QString tried = tries > 1 ? QStringLiteral(" nach %1 Versuchen").arg(tries) : QString();
    QCOMPARE(rig.messages, QStringList{"Das Crawlen wurde bei Seite 1" + tried + " abgebrochen.\nGrund: " + reason
                                       + "\nDie bis dahin gefundenen Bilder (0) stehen in der Liste." + advice});
}

QTEST_GUILESS_MAIN(TestCrawlCommand)
#include "tst_crawlcommand.moc"
