#include "app/CommandLine.h"
#include "app/Unit1.h"
#include "demo/DemoService.h"
#include "platform/files/PostFacts.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TempProgramDir.h"
#include "ui/Command.h"

#include <QAction>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using namespace kalvuna;
using demo::DemoService;

// The sample service crawled and downloaded through the window's buttons, the window set up
// from the command line that `make demo` gives it and the account.txt it writes.
class TestDemo : public QObject {
    Q_OBJECT
private slots:
    void crawlAndDownload();
    void graphApi();
};

void TestDemo::crawlAndDownload()
{
    DemoService service;
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"),
              (DemoService::AccountId() + u'\n' + DemoService::Token() + u'\n').toUtf8());
    const CommandLine line = ParseCommandLine({QStringLiteral("kalvuna"), QStringLiteral("--api-host"),
                                               service.ApiHost(), QStringLiteral("--ca-file"), DemoService::CaFile()});
    QVERIFY(!line.exitCode);
    FormOptions options = OptionsFor(line);
    options.programDir = dir.Path();
    QList<int> pauses;
    options.retryPause = [&](int milliseconds) { pauses << milliseconds; };
    test::ModalWatcher boxes;
    TForm1 form(options);
    form.show();
    QCOMPARE(form.Edit2->text(), DemoService::AccountId());
    QCOMPARE(form.Edit3->text(), DemoService::Token());

    form.Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(!form.Command(), 60000);
    QCOMPARE(form.windowTitle(), QStringLiteral("Kalvuna 0.1b 60 Bilder gefunden / gecrawled"));
    QStringList crawled;
    for (int i = 0; i < form.Memo2->Lines().Count(); ++i)
        crawled << form.Memo2->Lines().Line(i);
    QCOMPARE(crawled, service.ImageUrls());
    // The failing page was asked again, after the first pause.
    QCOMPARE(pauses, QList<int>{1000});
    QCOMPARE(service.PageRequests(), DemoService::PageCount + 1);
    for (const loopback::Request &request : service.Server().Requests())
        QCOMPARE(request.Header("Host"), service.ApiHost().toLatin1());

    form.Button3->click();
    QTRY_VERIFY_WITH_TIMEOUT(!form.Command(), 60000);
    QCOMPARE(form.windowTitle(), QStringLiteral("Kalvuna 0.1b Download: 59 / 59"));
    const QDir images(dir.File(QStringLiteral("images")));
    QCOMPARE(dir.ImagesFolder().size(), DemoService::ImageCount);
    for (int i = 0; i < DemoService::ImageCount; ++i) {
        QFile file(images.filePath(QStringLiteral("img_%1.jpg").arg(i)));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        QVERIFY2(file.readAll() == service.ImageBytes(i), qPrintable(file.fileName()));
    }
    QVERIFY(boxes.Boxes().empty());

    // What "Download" stored counts as held: nothing is fetched a second time.
    const auto requests = service.Server().Requests().size();
    form.NeueBilderErgaenzen1->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!form.Command(), 60000);
    QCOMPARE(boxes.Texts(),
             QStringList{QStringLiteral("Neue Bilder: 0 gespeichert, 60 schon vorhanden, 0 fehlgeschlagen.")});
    QCOMPARE(service.Server().Requests().size(), requests);
    QCOMPARE(dir.ImagesFolder().size(), DemoService::ImageCount);
}

void TestDemo::graphApi()
{
    DemoService service;
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("account.txt"),
              (DemoService::AccountId() + u'\n' + DemoService::Token() + u'\n').toUtf8());
    FormOptions options =
        OptionsFor(ParseCommandLine({QStringLiteral("kalvuna"), QStringLiteral("--api-host"), service.ApiHost(),
                                     QStringLiteral("--ca-file"), DemoService::CaFile()}));
    options.programDir = dir.Path();
    // A token renewed within the day: the crawl asks for no renewal, which would go to the keyring.
    dir.Write(QStringLiteral("kalvuna.ini"),
              "[Graph]\nTokenRenewed=" + QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1() + "\n");
    // The service's minute of rate limit, shortened.
    options.rateLimitMinuteMs = 600;
    test::ModalWatcher boxes;
    TForm1 form(options);
    form.show();
    form.GraphApi1->trigger();
    form.Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(!form.Command(), 60000);
    // Every picture once: the reel's still and its video, the album's children, and the still
    // alone of the reel without its video.
    QStringList crawled;
    for (int i = 0; i < form.Memo2->Lines().Count(); ++i)
        crawled << form.Memo2->Lines().Line(i);
    QCOMPARE(crawled, service.GraphLines(true));
    // Each line's facts, in the window and in tmp/scrape_posts.txt alike.
    const PostFacts written = PostFacts::Parse(QString::fromUtf8(dir.Read(QStringLiteral("tmp/scrape_posts.txt"))));
    QCOMPARE(written.Size(), crawled.size());
    QCOMPARE(form.crawlFacts_.Size(), crawled.size());
    const PostFact *reel = form.crawlFacts_.Find(service.VideoUrl());
    QVERIFY(reel);
    QCOMPARE(reel->kind, MediumKind::Video);
    QCOMPARE(reel->caption, DemoService::Caption(DemoService::ReelPost));
    QCOMPARE(reel->postId, DemoService::PostId(DemoService::ReelPost));
    QCOMPARE(written.Find(crawled[0])->caption, DemoService::Caption(0));
    QCOMPARE(written.Find(crawled[DemoService::ReelPost])->kind, MediumKind::Still);
    QCOMPARE(written.Find(service.ImageUrls()[DemoService::AlbumPost + 2])->albumPosition, QStringLiteral("3/3"));
    QCOMPARE(written.Find(service.ImageUrls()[DemoService::AlbumPost])->caption,
             DemoService::Caption(DemoService::AlbumPost));
    QCOMPARE(written.Find(service.ImageUrls()[DemoService::SilentReelPost])->kind, MediumKind::Still);
    // Both reels are known as such; the one without its video says so on its still.
    QVERIFY(written.Find(service.ImageUrls()[DemoService::SilentReelPost])->IsReel());
    QVERIFY(written.Find(service.ImageUrls()[DemoService::SilentReelPost])->videoWithheld);
    QVERIFY(written.Find(crawled[DemoService::ReelPost])->IsReel());
    QVERIFY(!written.Find(crawled[DemoService::ReelPost])->videoWithheld);
    QCOMPARE(written.Find(crawled[0])->productType, QStringLiteral("FEED"));
    QCOMPARE(written.Find(service.ImageUrls()[DemoService::LongCaptionPost])->caption.size(), 2200);
    QCOMPARE(written.Find(service.ImageUrls()[DemoService::EmptyCaptionPost])->caption, QString());
    QVERIFY(written.Find(crawled[0])->permalink.endsWith(QStringLiteral("/p/DEMO0/")));
    // The reel's video: a small MP4 ("ftyp" after the first box's size).
    QVERIFY(DemoService::ReelVideo().size() > 1000 && DemoService::ReelVideo().size() < 16 * 1024);
    QCOMPARE(DemoService::ReelVideo().mid(4, 4), QByteArray("ftyp"));
    // Stored with their posts' times, one a day, the newest first; an album's children have its
    // time (line 3, after the reel's still and video).
    form.Button3->click();
    QTRY_VERIFY_WITH_TIMEOUT(!form.Command(), 60000);
    QCOMPARE(QFileInfo(dir.File(QStringLiteral("images/img_0.jpg"))).lastModified().toUTC(),
             QDateTime(QDate(2024, 6, 30), QTime(12, 0), Qt::UTC));
    QCOMPARE(QFileInfo(dir.File(QStringLiteral("images/img_3.jpg"))).lastModified().toUTC(),
             QDateTime(QDate(2024, 6, 28), QTime(12, 0), Qt::UTC));
    form.TokenErneuern1->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!form.Command(), 60000);
    QCOMPARE(boxes.Texts().size(), 1);
    QVERIFY2(boxes.Texts().front().startsWith(QStringLiteral("Das Access-Token wurde erneuert und gilt bis zum ")),
             qPrintable(boxes.Texts().front()));
    // The summary counts the reel whose video the service withheld.
    form.NeueBilderErgaenzen1->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!form.Command(), 60000);
    QCOMPARE(boxes.Texts().size(), 2);
    QVERIFY2(boxes.Texts().back().endsWith(QStringLiteral(" fehlgeschlagen. 1 Reel ohne Video.")),
             qPrintable(boxes.Texts().back()));
}

QTEST_MAIN(TestDemo)
#include "tst_demo.moc"
