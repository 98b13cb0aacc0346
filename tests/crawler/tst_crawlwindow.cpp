/*
 * Drives the crawler's main window end to end against loopback HTTPS servers, whose answers each
 * test scripts per request target. It then checks the window's title, list, menus and message
 * boxes, and the files and settings left in a temporary program folder. WindowRig builds the
 * window on that folder and the scripted API, records retry pauses instead of sleeping, and
 * collects message boxes; GraphWindow rebuilds the window for the Graph API. Most tests script
 * answers, arm a WhenTrue, timer or signal callback that acts while a command runs, call Crawl,
 * and compare only afterwards. Gates from Hold keep a request waiting until the test opens them,
 * so the window can be inspected or stopped mid-crawl.
 */
#include "app/ProgramTexts.h"
#include "app/Unit1.h"
#include "loopback/ApiPages.h"
#include "loopback/GraphAccount.h"
#include "tests/crawler/ScriptedApi.h"
#include "tests/support/AccessibleTree.h"
#include "tests/support/Gate.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TempProgramDir.h"

#include <QAccessible>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

using namespace kalvuna;
using namespace kalvuna::test;
using namespace kalvuna::loopback;

namespace {

// The access token typed into Edit3. Tests search captions, message boxes and accessible texts for
// this exact string to show it does not appear there, while request targets must carry it.
const QString Token = QStringLiteral("tok.ABC-4711");

// Expected window title after a crawl that found `count` distinct images. For example, Caption(4)
// is expected after threePages, whose pages list six image entries with four distinct names.
QString Caption(int count)
{
    return QStringLiteral("Kalvuna 0.1b %1 Bilder gefunden / gecrawled").arg(count);
}

// Builds image URLs on the host "cdn" from the given names. The same call feeds both the scripted
// pages and the expected list, so both sides agree on their form.
QStringList Images(std::initializer_list<const char *> names)
{
    return loopback::Images("cdn", names);
}

// The main window on a temporary program folder, crawling a loopback API; the pauses between
// tries are recorded instead of waited.
class WindowRig {
public:
    // With withTmp false, the form is still built while tmp exists, and tmp is removed only
    // afterwards; ready_ records whether that removal worked. Edit2 and Edit3 then get the account
    // 42 and the token that FirstTarget and PageTarget expect in the request path.
    explicit WindowRig(bool withTmp = true)
    {
        if (!withTmp)
            dir.Write(QStringLiteral("placeholder"), {});
        options.programDir = dir.Path();
        options.apiHost = api.HostPort();
        options.replaceRootsCaFile = LoopbackServer::CaFile();
        // Records each pause in milliseconds and returns at once, so retry tests run without
        // waiting and can compare the sequence, e.g. {1000, 2000} after two failures.
        options.retryPause = [this](int milliseconds) { pauses << milliseconds; };
        form = std::make_unique<TForm1>(options);
        ready_ = withTmp || QDir(dir.File(QStringLiteral("tmp"))).removeRecursively();
        form->show();
        form->Edit2->setText(QStringLiteral("42"));
        form->Edit3->setText(Token);
    }

    // Whether the set-up held; each test checks it first and stops there when it did not.
    bool Ready() const { return ready_; }
    // Request target of the first v1 page for account 42, exactly as the scripted API must see it,
    // with the token in the query.
    QByteArray FirstTarget() const { return ("/v1/users/42/media/recent/?access_token=" + Token).toUtf8(); }
    // Targets of later pages carry "&x=1" after the token. PageUrl hands this exact target out as
    // a page's next link, so the window must request it unchanged.
    QByteArray PageTarget(int page) const
    {
        return ("/v1/cursor/" + QString::number(page) + "?access_token=" + Token + "&x=1").toUtf8();
    }
    // Full https address of a later page on the rig's API host. It is used as the next link inside
    // scripted pages and as the text Edit1 is expected to show after a failed or stopped crawl.
    QString PageUrl(int page) const
    {
        return QStringLiteral("https://") + api.HostPort() + QString::fromUtf8(PageTarget(page));
    }

    // Blocks until the command has ended. QTRY_COMPARE keeps the event loop running while it polls
    // and fails after its default timeout, so callbacks armed before this call fire during the
    // crawl.
    void Crawl()
    {
        form->Button1->click();
        // The list shows its content once the command has ended.
        QTRY_COMPARE(form->Memo2->toPlainText(), Memo::ToDisplay(form->Memo2->Lines().Text()));
    }

    // Members are built in declaration order and destroyed in reverse. The box watcher and the
    // form therefore go before the temporary folder and the scripted server, so the window never
    // outlives the files and server it uses.
    ScriptedApi api;
    TempProgramDir dir;
    QList<int> pauses;
    // What the window was made with, for a test that makes it anew.
    FormOptions options;
    std::unique_ptr<TForm1> form;
    // Records the message boxes the window opens, with their text, icon and button captions, for
    // the tests to compare; most tests expect it to stay empty.
    ModalWatcher boxes;

private:
    // Set by the constructor: true unless a withTmp=false rig failed to remove tmp.
    bool ready_ = false;
};

} // namespace

// QtTest runs each private slot as a test. A slot ending in _data supplies the rows, and its
// namesake runs once for each row.
class TestCrawlWindow : public QObject {
    Q_OBJECT
private slots:
    void threePages();
    void pageFailsTwiceThenSucceeds();
    void pageKeepsFailing();
    void refusedWithServiceMessage();
    void tmpMissing();
    void stopDuringStalledPage_data();
    void stopDuringStalledPage();
    void inputWaitsAndIsKept();
    void listFillsWhileCrawled();
    void closeDuringCrawl();
    void tokenNeverInTheAccessibleTree_data();
    void tokenNeverInTheAccessibleTree();
    void graphApiThroughTheWindow();
    void rateLimitCountdown_data();
    void rateLimitCountdown();
    void continueThroughTheMenu();
    void videosMitnehmen();
    void keptPlaceAfterRestart();
    void walkRecordedOnceStored_data();
    void walkRecordedOnceStored();
};

// Three pages are linked by next URLs, with b_8 repeated on pages 1 and 2 and a_7 on pages 1 and
// 3. The list and caption hold the four distinct images, while tmp/scrape_finish.txt keeps all six
// entries in the order the pages gave them.
void TestCrawlWindow::threePages()
{
    WindowRig rig;
    QVERIFY(rig.Ready());
    QCOMPARE(rig.form->Memo2->Lines().Text(), QStringLiteral("Memo2\r\n"));
    rig.api.Script(rig.FirstTarget(), JsonAnswer(200, ApiPage(rig.PageUrl(2), Images({"a_7", "b_8"}))));
    rig.api.Script(rig.PageTarget(2), JsonAnswer(200, ApiPage(rig.PageUrl(3), Images({"b_8", "c_7"}))));
    rig.api.Script(rig.PageTarget(3), JsonAnswer(200, ApiPage({}, Images({"a_7", "d_8"}))));
    // The busy bar and its page beside it, at every caption.
    QStringList progress;
    // The API's label gives the bar its place while the command runs.
    bool labelShown = false;
    QVERIFY(rig.form->Label3->isVisible());
    // Runs at every title change. The expected list below has four entries, each taken while the
    // bar was visible with maximum 0 (its busy mode), so no title change is expected after the bar
    // is hidden.
    connect(rig.form.get(), &QWidget::windowTitleChanged, rig.form.get(), [&] {
        // Latches true if Label3 is ever visible at a title change. The check below expects it
        // hidden for the whole crawl and shown again with "API v1" afterwards.
        labelShown = labelShown || rig.form->Label3->isVisible();
        const QProgressBar *bar = rig.form->ProgressBar1;
        progress << (bar->isVisible() && bar->maximum() == 0 ? rig.form->ProgressLabel1->text()
                                                             : QStringLiteral("not busy"));
    });
    rig.Crawl();

    QCOMPARE(progress, (QStringList{"Seite 1", "Seite 2", "Seite 3", "Seite 3"}));
    QVERIFY(!rig.form->ProgressBar1->isVisible());
    QVERIFY(!labelShown);
    QVERIFY(rig.form->Label3->isVisible());
    QCOMPARE(rig.form->Label3->text(), QStringLiteral("API v1"));
    QCOMPARE(rig.api.Targets(), QList<QByteArray>({rig.FirstTarget(), rig.PageTarget(2), rig.PageTarget(3)}));
    // One connection for the whole crawl.
    QCOMPARE(rig.api.Server().ConnectionCount(), 1);
    QCOMPARE(rig.form->windowTitle(), Caption(4));
    QCOMPARE(rig.form->Memo2->Lines().Text(), Lines(Images({"a_7", "b_8", "c_7", "d_8"})));
    // The list scrolls both ways and does not wrap, so each URL stays on one line.
    QCOMPARE(rig.form->Memo2->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(rig.form->Memo2->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(rig.form->Memo2->lineWrapMode(), QPlainTextEdit::NoWrap);
    QCOMPARE(rig.form->Edit1->text(), QStringLiteral("fertig"));
    QCOMPARE(rig.dir.Read(QStringLiteral("tmp/scrape_finish.txt")),
             Lines(Images({"a_7", "b_8", "b_8", "c_7", "a_7", "d_8"})).toUtf8());
    QVERIFY(rig.dir.Exists(QStringLiteral("tmp/scrape_tmp.txt")));
    QVERIFY(rig.boxes.Boxes().empty());
    QVERIFY(rig.pauses.isEmpty());
}

// Answers for one target are served in the listed order, one per request: 503, then 500, then the
// page. Two failures give two pauses, doubling from 1000 ms, and no box because the third try
// succeeds.
void TestCrawlWindow::pageFailsTwiceThenSucceeds()
{
    WindowRig rig;
    QVERIFY(rig.Ready());
    rig.api.Script(rig.FirstTarget(), JsonAnswer(200, ApiPage(rig.PageUrl(2), Images({"a_7"}))));
    rig.api.Script(rig.PageTarget(2), {Answer{HttpAnswer(503, "busy")}, Answer{HttpAnswer(500, "down")},
                                       Answer{JsonAnswer(200, ApiPage({}, Images({"b_7"})))}});
    rig.Crawl();
    QCOMPARE(rig.pauses, QList<int>({1000, 2000}));
    QCOMPARE(rig.form->Memo2->Lines().Text(), Lines(Images({"a_7", "b_7"})));
    QCOMPARE(rig.form->windowTitle(), Caption(2));
    QVERIFY(rig.boxes.Boxes().empty());
}

// Page 1 plus five tries of page 2 make six requests, and the four pauses between the tries double
// from 1000 ms to 8000 ms. After giving up, the list keeps page 1's images with the duplicate a_7
// removed, Edit1 keeps page 2's address, and one box reports the break.
void TestCrawlWindow::pageKeepsFailing()
{
    WindowRig rig;
    QVERIFY(rig.Ready());
    rig.api.Script(rig.FirstTarget(), JsonAnswer(200, ApiPage(rig.PageUrl(2), Images({"a_7", "a_7", "b_8"}))));
    // Every answer breaks off before its Content-Length: the page is never taken as whole.
    rig.api.Script(rig.PageTarget(2),
                   {Answer{"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + ApiPage({}, Images({"c_7"})), true}});
    rig.Crawl();
    QCOMPARE(rig.api.Targets().size(), 6);
    QCOMPARE(rig.pauses, QList<int>({1000, 2000, 4000, 8000}));
    QCOMPARE(rig.form->Memo2->Lines().Text(), Lines(Images({"a_7", "b_8"})));
    QCOMPARE(rig.form->windowTitle(), Caption(2));
    QCOMPARE(rig.form->Edit1->text(), rig.PageUrl(2));
    QCOMPARE(rig.boxes.Boxes().size(), size_t(1));
    const SeenBox &box = rig.boxes.Boxes()[0];
    QVERIFY2(box.text.startsWith(QStringLiteral("Das Crawlen wurde bei Seite 2 nach 5 Versuchen abgebrochen.\nGrund: "
                                                "Die Antwort brach vor ihrem Ende ab.")),
             qPrintable(box.text));
    QVERIFY(box.text.endsWith(QStringLiteral("\nDie bis dahin gefundenen Bilder (2) stehen in der Liste.")));
    QCOMPARE(box.icon, QMessageBox::NoIcon);
    QCOMPARE(box.buttons, QStringList({QStringLiteral("OK")}));
    // The box gives the reason but must not carry the token, although Edit1 still holds an address
    // that contains it.
    QVERIFY(!box.text.contains(Token));
}

// A 400 answer whose meta carries an error_message is not retried: one request, no pause, and a
// box that quotes the service's message after the HTTP status.
void TestCrawlWindow::refusedWithServiceMessage()
{
    WindowRig rig;
    QVERIFY(rig.Ready());
    rig.api.Script(
        rig.FirstTarget(),
        JsonAnswer(
            400,
            R"({"meta":{"error_type":"APINotFoundError","code":400,"error_message":"this user does not exist"}})"));
    rig.Crawl();
    QCOMPARE(rig.api.Targets().size(), 1);
    QVERIFY(rig.pauses.isEmpty());
    QCOMPARE(rig.form->windowTitle(), Caption(0));
    QCOMPARE(rig.boxes.Texts(),
             QStringList({QStringLiteral(
                 "Das Crawlen wurde bei Seite 1 abgebrochen.\nGrund: HTTP-Status 400: this user does not exist.\n"
                 "Die bis dahin gefundenen Bilder (0) stehen in der Liste.")}));
}

// Without tmp, the first page is still fetched once, but nothing reaches the list or caption, and
// the one box names scrape_tmp.txt as the file that could not be created.
void TestCrawlWindow::tmpMissing()
{
    WindowRig rig(false);
    QVERIFY(rig.Ready());
    QVERIFY(!rig.dir.Exists(QStringLiteral("tmp")));
    rig.api.Script(rig.FirstTarget(), JsonAnswer(200, ApiPage({}, Images({"a_7"}))));
    rig.Crawl();
    QCOMPARE(rig.api.Targets().size(), 1);
    QCOMPARE(rig.form->Memo2->Lines().Text(), QString());
    QCOMPARE(rig.form->windowTitle(), Caption(0));
    QCOMPARE(rig.boxes.Boxes().size(), size_t(1));
    QVERIFY(rig.boxes.Texts()[0].contains(QStringLiteral("scrape_tmp.txt\" kann nicht erstellt werden.")));
}

// `how` picks either Escape or two presses of Button1. `realPause` rebuilds the window with its
// own retry pause, so the stop must cut a real wait short; the other rows stop while page 2 is
// still awaited.
void TestCrawlWindow::stopDuringStalledPage_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("realPause");
    QTest::newRow("the button, twice") << QStringLiteral("button") << false;
    QTest::newRow("Escape") << QStringLiteral("escape") << false;
    QTest::newRow("the button, in the pause before a new try") << QStringLiteral("button") << true;
}

void TestCrawlWindow::stopDuringStalledPage()
{
    QFETCH(QString, how);
    QFETCH(bool, realPause);
    WindowRig rig;
    QVERIFY(rig.Ready());
    // Replacing rig.form destroys the first window, so the rebuilt one needs the account and token
    // entered again.
    if (realPause) {
        // The window's own pause, which the stop cuts short.
        FormOptions options = rig.options;
        options.retryPause = nullptr;
        rig.form = std::make_unique<TForm1>(options);
        rig.form->show();
        rig.form->Edit2->setText(QStringLiteral("42"));
        rig.form->Edit3->setText(Token);
    }
    QVERIFY(QTest::qWaitForWindowExposed(rig.form.get()));
    TForm1 &form = *rig.form;
    rig.api.Script(rig.FirstTarget(), JsonAnswer(200, ApiPage(rig.PageUrl(2), Images({"a_7", "b_8", "a_7"}))));
    // With realPause, page 2 answers only 503, so the window enters its pause before a new try.
    // Otherwise page 2's Answer has 20'000 in its third field, which is the stalled page the stop
    // must interrupt.
    if (realPause)
        rig.api.Script(rig.PageTarget(2), HttpAnswer(503, "busy"));
    else
        rig.api.Script(rig.PageTarget(2), {Answer{JsonAnswer(200, ApiPage({}, Images({"c_7"}))), false, 20'000}});
    QString buttonWhileRunning;
    bool beendenWhileRunning = false;
    // The stop comes while page 2 is awaited, or in the pause after its failure.
    test::WhenTrue(
        &form,
        [&] {
            return realPause ? form.windowTitle().contains(QStringLiteral("neuer Versuch"))
                             : rig.api.Targets().contains(rig.PageTarget(2));
        },
        [&] {
            // Captured while the command runs: Button1 must read "Abbrechen" and Beenden1 must
            // stay enabled.
            buttonWhileRunning = form.Button1->text();
            beendenWhileRunning = form.Beenden1->isEnabled();
            if (how == QLatin1String("escape")) {
                QTest::keyClick(form.Edit2, Qt::Key_Escape);
            } else {
                QTest::mouseClick(form.Button1, Qt::LeftButton);
                // The second click lands while the stop is under way; the checks after Crawl
                // expect it to start no new crawl.
                QTest::mouseClick(form.Button1, Qt::LeftButton);
            }
        });
    QElapsedTimer clock;
    clock.start();
    rig.Crawl();
    // Ending within 5000 ms shows the stop did not wait out either the stalled answer or a retry
    // pause.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(buttonWhileRunning, QStringLiteral("Abbrechen"));
    QVERIFY(beendenWhileRunning);
    QCOMPARE(form.Button1->text(), QStringLiteral("Crawle Bilder"));
    QCOMPARE(form.windowTitle(), Caption(2) + QStringLiteral(" – abgebrochen"));
    // Only page 1's images are kept, with the duplicate a_7 removed. A stop adds " – abgebrochen"
    // to the title and shows no box.
    QCOMPARE(form.Memo2->Lines().Text(), Lines(Images({"a_7", "b_8"})));
    QVERIFY(rig.boxes.Boxes().empty());
    // A second press made before the end started nothing new.
    QTest::qWait(100);
    // Had the second press started a crawl, FirstTarget would appear twice after this wait.
    QCOMPARE(rig.api.Targets().front(), rig.FirstTarget());
    QCOMPARE(rig.api.Targets().count(rig.FirstTarget()), 1);
}

// The third page stalls. A 20 ms poll waits until three targets were asked and the list shows the
// four raw lines of pages 1 and 2, the duplicate a_7 included. It then records that a command is
// still running and stops with Escape.
void TestCrawlWindow::listFillsWhileCrawled()
{
    WindowRig rig;
    QVERIFY(rig.Ready());
    TForm1 &form = *rig.form;
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    rig.api.Script(rig.FirstTarget(), JsonAnswer(200, ApiPage(rig.PageUrl(2), Images({"a_7", "b_8"}))));
    rig.api.Script(rig.PageTarget(2), JsonAnswer(200, ApiPage(rig.PageUrl(3), Images({"c_7", "a_7"}))));
    rig.api.Script(rig.PageTarget(3), {Answer{JsonAnswer(200, ApiPage({}, Images({"d_8"}))), false, 20'000}});
    // What the list shows while the third page is still awaited.
    QString shownWhileRunning;
    bool running = false;
    QTimer look;
    connect(&look, &QTimer::timeout, &form, [&] {
        // Acts only once: after shownWhileRunning is set, every later tick returns here.
        if (rig.api.Targets().size() < 3 || !shownWhileRunning.isEmpty())
            return;
        const QString wanted = Memo::ToDisplay(Lines(Images({"a_7", "b_8", "c_7", "a_7"})));
        if (form.Memo2->toPlainText() != wanted)
            return;
        shownWhileRunning = form.Memo2->toPlainText();
        running = form.Command() != nullptr;
        QTest::keyClick(form.Edit2, Qt::Key_Escape);
    });
    look.start(20);
    // Fallback stop after 10 s: if the condition above is never met, the crawl still ends instead
    // of waiting on the stalled page, and the comparisons below fail.
    QTimer::singleShot(10'000, &form, [&] { QTest::keyClick(form.Edit2, Qt::Key_Escape); });
    rig.Crawl();
    QVERIFY(running);
    QCOMPARE(shownWhileRunning, Memo::ToDisplay(Lines(Images({"a_7", "b_8", "c_7", "a_7"}))));
    // The stop ends the crawl with its duplicates removed, as at its end.
    QCOMPARE(form.Memo2->Lines().Text(), Lines(Images({"a_7", "b_8", "c_7"})));
    QCOMPARE(form.Memo2->toPlainText(), Memo::ToDisplay(form.Memo2->Lines().Text()));
}

// Page 1 is held by a gate. While it waits and the list shows empty, the test clicks into the list
// and types, and appends a 0 to Edit2. The fields must not change during the command. Afterwards,
// Edit2 reads "420" and the list starts with "xy" before the crawled lines, so the input was kept
// and applied to the command's result.
void TestCrawlWindow::inputWaitsAndIsKept()
{
    WindowRig rig;
    QVERIFY(rig.Ready());
    TForm1 &form = *rig.form;
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    rig.api.Script(rig.FirstTarget(), JsonAnswer(200, ApiPage({}, Images({"a_7", "b_8"}))));
    test::Gate &page = rig.api.Hold(rig.FirstTarget());
    QString memoWhileRunning;
    QString editWhileRunning;
    // Typed while the page is held back and the list shows the crawl's, cleared; then the page
    // let through.
    const auto cleared = [&] { return page.Waiting() > 0 && form.Memo2->document()->toRawText().isEmpty(); };
    test::WhenTrue(&form, cleared, [&] {
        // A click at (2, 2) places the cursor at the start of the list, which is why "xy" is
        // expected before the first crawled line.
        QTest::mouseClick(form.Memo2->viewport(), Qt::LeftButton, {}, QPoint(2, 2));
        QTest::keyClicks(form.Memo2, QStringLiteral("xy"));
        QTest::keyClicks(form.Edit2, QStringLiteral("0"));
        memoWhileRunning = Memo::FromDisplay(form.Memo2->document()->toRawText());
        editWhileRunning = form.Edit2->text();
        // Opening the gate inside the callback lets the held page through only after all the input
        // was sent.
        page.Open();
    });
    rig.Crawl();
    // Nothing reached the fields while the command ran; the list shows the crawl's, cleared...
    QCOMPARE(memoWhileRunning, QString());
    QCOMPARE(editWhileRunning, QStringLiteral("42"));
    // ...and all of it arrives afterwards, editing the command's result, in order.
    QTRY_COMPARE(form.Edit2->text(), QStringLiteral("420"));
    QCOMPARE(form.Memo2->Lines().Text(), QStringLiteral("xy") + Lines(Images({"a_7", "b_8"})));
    QCOMPARE(form.windowTitle(), Caption(2));
}

// The click is queued to run once exec() starts. When the server has seen a request, Beenden1 is
// triggered, and exec must then return 0 well within 5 s. The singleShot after 10 s exits with 1,
// so a window that never closes fails the test instead of hanging it.
void TestCrawlWindow::closeDuringCrawl()
{
    WindowRig rig;
    QVERIFY(rig.Ready());
    TForm1 &form = *rig.form;
    rig.api.Script(rig.FirstTarget(), {Answer{JsonAnswer(200, ApiPage({}, Images({"a_7"}))), false, 20'000}});
    QTimer::singleShot(0, form.Button1, &QPushButton::click);
    test::WhenTrue(
        &form, [&rig] { return !rig.api.Targets().isEmpty(); }, [&form] { form.Beenden1->trigger(); });
    QTimer::singleShot(10'000, qApp, [] { QCoreApplication::exit(1); });
    QElapsedTimer clock;
    clock.start();
    // The program ends at once with code 0, the request dropped.
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!form.isVisible());
    QVERIFY(rig.boxes.Boxes().empty());
}

// Both rows walk the accessible tree while a request is held by a gate: either during the crawl
// itself, or during a download started after the crawl was stopped.
void TestCrawlWindow::tokenNeverInTheAccessibleTree_data()
{
    QTest::addColumn<bool>("download");
    QTest::newRow("a crawl waiting on its second page") << false;
    // A stopped crawl leaves the second page's address, with the token, in Edit1.
    QTest::newRow("a download after a crawl stopped there") << true;
}

void TestCrawlWindow::tokenNeverInTheAccessibleTree()
{
    QFETCH(bool, download);
    WindowRig rig;
    QVERIFY(rig.Ready());
    TForm1 &form = *rig.form;
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    rig.api.Script(rig.FirstTarget(), JsonAnswer(200, ApiPage(rig.PageUrl(2), Images({"a_7"}))));
    rig.api.Script(rig.PageTarget(2), JsonAnswer(200, ApiPage({}, Images({"b_7"}))));
    test::Gate &page = rig.api.Hold(rig.PageTarget(2));
    // A picture on the rig's own host, held like the page, so the download can be caught
    // mid-request.
    const QByteArray picture = "/p/c_7.jpg";
    rig.api.Script(picture, HttpAnswer(200, "picture"));
    test::Gate &pictureHeld = rig.api.Hold(picture);
    // The tree from the window down, walked while the command waits on the server.
    QStringList texts;
    bool hiddenInTree = true;
    bool tokenInEdit1 = false;
    bool running = false;
    // Collects accessible texts from the window's tree and from Edit1 and Memo1 queried directly.
    // It also checks whether those two controls appear in the window's tree, and notes whether the
    // token sits in Edit1 and a command is running.
    const auto walk = [&] {
        QAccessibleInterface *window = QAccessible::queryAccessibleInterface(&form);
        // The hidden controls asked for directly, as a program may by their paths on the bus.
        texts = test::AccessibleTexts(window) +
                test::AccessibleTexts(QAccessible::queryAccessibleInterface(form.Edit1)) +
                test::AccessibleTexts(QAccessible::queryAccessibleInterface(form.Memo1));
        hiddenInTree = test::InAccessibleTree(window, form.Edit1) || test::InAccessibleTree(window, form.Memo1);
        tokenInEdit1 = form.Edit1->text().contains(Token);
        running = form.Command() != nullptr;
    };
    test::WhenTrue(
        &form, [&page] { return page.Waiting() == 1; },
        [&] {
            // In the download row, the crawl is stopped here instead. Page 2's gate is never
            // opened, and the walk happens during the download below.
            if (download) {
                QTest::keyClick(form.Edit2, Qt::Key_Escape);
                return;
            }
            walk();
            page.Open();
        });
    rig.Crawl();
    if (download) {
        // The list is replaced by a single picture address on the rig, so Button3 downloads
        // exactly that file to images/img_0.jpg.
        form.Memo2->Lines().SetText(QStringLiteral("https://") + rig.api.HostPort() + QString::fromLatin1(picture) +
                                    QStringLiteral("\r\n"));
        test::WhenTrue(
            &form, [&pictureHeld] { return pictureHeld.Waiting() == 1; },
            [&] {
                walk();
                pictureHeld.Open();
            });
        form.Button3->click();
        QCOMPARE(rig.dir.Read(QStringLiteral("images/img_0.jpg")), QByteArray("picture"));
    }
    QVERIFY(running);
    // Edit1 does hold the token, so the loop below shows that its text does not reach any
    // collected accessible text.
    QVERIFY(tokenInEdit1);
    // The walk reached the panel's controls.
    QVERIFY(texts.contains(QStringLiteral("Access-Token")));
    QVERIFY(texts.contains(QStringLiteral("Abbrechen")));
    for (const QString &text : texts)
        QVERIFY2(!text.contains(Token), qPrintable(text));
    // Neither Edit1 nor Memo1 may be reachable as part of the window's accessible tree.
    QVERIFY(!hiddenInTree);
}

namespace {

// First Graph API request for account 42: the field list with the children's fields inside
// percent-encoded braces, 50 items per page, and the token last.
QByteArray GraphFirstTarget()
{
    return ("/42/"
            "media?fields=id,caption,media_type,media_product_type,media_url,thumbnail_url,permalink,timestamp,"
            "children%7Bid,"
            "media_type,"
            "media_url,thumbnail_url,timestamp%7D"
            "&limit=50&access_token=" +
            Token)
        .toUtf8();
}

// A 400 answer with error code 4 and an X-Business-Use-Case-Usage header whose
// estimated_time_to_regain_access is `minutes`. With 1, the window counts down from 01:00.
QByteArray RateLimited(int minutes)
{
    return JsonAnswer(
        400, R"({"error":{"message":"Application request limit reached","code":4}})",
        {R"(X-Business-Use-Case-Usage: {"17841400000000001":[{"type":"instagram","call_count":100,"estimated_time_to_regain_access":)" +
         QByteArray::number(minutes) + "}]}"});
}

// The window on the Graph API of the rig, with the window's own pauses and a minute of `minuteMs`.
// graphHost: the rig's scripted service when empty.
TForm1 &GraphWindow(WindowRig &rig, int minuteMs, const QString &graphHost = {})
{
    // Built from the rig's options, so the program folder and CA file stay the same and settings
    // written by an earlier window are read again.
    FormOptions options = rig.options;
    options.graphHost = graphHost.isEmpty() ? rig.api.HostPort() : graphHost;
    // The v1 host is placed under .invalid, a reserved name that does not resolve, so only the
    // Graph host can answer.
    options.apiHost = QStringLiteral("v1.invalid");
    options.retryPause = nullptr;
    options.rateLimitMinuteMs = minuteMs;
    // Replaces rig.form. References to the previous window are invalid from here on, which is why
    // callers use the returned one.
    rig.form = std::make_unique<TForm1>(options);
    TForm1 &form = *rig.form;
    form.show();
    form.Edit2->setText(QStringLiteral("42"));
    // Typed: choosing the API then leaves the field alone.
    QTest::keyClicks(form.Edit3, Token);
    form.GraphApi1->trigger();
    return form;
}

// Presses "Abbrechen" as soon as the crawl shows the rate limit's countdown, not at a time that a
// busy machine may reach before or after the wait.
void StopOnceWaiting(TForm1 &form)
{
    // The connection lives in a shared_ptr that the lambda copies, so the lambda can disconnect
    // itself after the first countdown title and press Abbrechen only once.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection =
        QObject::connect(&form, &QWidget::windowTitleChanged, &form, [&form, connection](const QString &title) {
            if (!title.contains(QStringLiteral("Grenze der Graph API erreicht")))
                return;
            QObject::disconnect(*connection);
            // Deferred with a zero timer, so the click is handled after the title change returns
            // rather than inside the window's own signal emission.
            QTimer::singleShot(0, &form, [&form] { QTest::mouseClick(form.Button1, Qt::LeftButton); });
        });
}

} // namespace

// A VIDEO item yields both its thumbnail and its mp4. With one page and no paging, exactly one
// request is made and three lines are listed. Choosing the Graph API is stored in kalvuna.ini as
// Crawl/Api=graph.
void TestCrawlWindow::graphApiThroughTheWindow()
{
    WindowRig rig;
    QVERIFY(rig.Ready());
    TForm1 &form = GraphWindow(rig, 60'000);
    QVERIFY(form.TokenErneuern1->isEnabled());
    const QByteArray target = GraphFirstTarget();
    rig.api.Script(
        target,
        JsonAnswer(200,
                   R"({"data":[{"media_type":"IMAGE","media_url":"https://cdn/a.jpg"},)"
                   R"({"media_type":"VIDEO","media_url":"https://cdn/b.mp4","thumbnail_url":"https://cdn/b.jpg"}]})"));
    rig.Crawl();
    QCOMPARE(rig.api.Targets(), QList<QByteArray>{target});
    QCOMPARE(form.Memo2->Lines().Text(), Lines({"https://cdn/a.jpg", "https://cdn/b.jpg", "https://cdn/b.mp4"}));
    QCOMPARE(form.windowTitle(), Caption(3));
    QCOMPARE(QSettings(rig.dir.File("kalvuna.ini"), QSettings::IniFormat).value("Crawl/Api").toString(),
             QStringLiteral("graph"));
    QVERIFY(rig.boxes.Boxes().empty());
}

void TestCrawlWindow::rateLimitCountdown_data()
{
    QTest::addColumn<bool>("escape");
    QTest::newRow("waited out") << false;
    QTest::newRow("Escape during the wait") << true;
}

void TestCrawlWindow::rateLimitCountdown()
{
    QFETCH(bool, escape);
    WindowRig rig;
    QVERIFY(rig.Ready());
    // A minute of 3 s: a second of the countdown lasts 50 ms.
    TForm1 &form = GraphWindow(rig, 3000);
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The first request is rate limited for one minute; the second, made after the countdown,
    // returns one image.
    rig.api.Script(GraphFirstTarget(),
                   {Answer{RateLimited(1)},
                    Answer{JsonAnswer(200, R"({"data":[{"media_type":"IMAGE","media_url":"https://cdn/a.jpg"}]})")}});
    QStringList captions;
    connect(&form, &QWidget::windowTitleChanged, &form, [&](const QString &title) { captions << title; });
    bool alive = false;
    QString buttonWhileWaiting;
    QString statusWhileWaiting;
    // Within the countdown, once it is past its first second.
    test::WhenTrue(
        &form, [&form] { return form.StatusLabel1->text().contains(QStringLiteral("weiter in 00:")); },
        [&] {
            // The window repaints and answers while it waits.
            alive = true;
            buttonWhileWaiting = form.Button1->text();
            statusWhileWaiting = form.StatusLabel1->text();
            if (escape)
                QTest::keyClick(form.Edit2, Qt::Key_Escape);
        });
    QElapsedTimer clock;
    clock.start();
    rig.Crawl();
    const qint64 elapsed = clock.elapsed();
    QVERIFY(alive);
    QCOMPARE(buttonWhileWaiting, QStringLiteral("Abbrechen"));
    // The whole countdown in the window itself, where no title bar cuts it.
    QVERIFY2(statusWhileWaiting.startsWith(
                 QStringLiteral("0 Bilder gefunden / gecrawled – Grenze der Graph API erreicht, weiter in 00:")),
             qPrintable(statusWhileWaiting));
    // Expected title prefix during the wait; the first two titles must end in 01:00 and 00:59.
    const QString waiting = Caption(0) + QStringLiteral(" – Grenze der Graph API erreicht, weiter in ");
    QCOMPARE(captions.value(0), waiting + QStringLiteral("01:00"));
    QCOMPARE(captions.value(1), waiting + QStringLiteral("00:59"));
    QVERIFY(rig.boxes.Boxes().empty());
    // Escape ends the wait without a second request and leaves Crawl fortsetzen enabled for the
    // refused page.
    if (escape) {
        // At once, not at the end of the minute.
        QVERIFY2(elapsed < 2000, qPrintable(QString::number(elapsed)));
        QCOMPARE(rig.api.Targets(), QList<QByteArray>{GraphFirstTarget()});
        QCOMPARE(form.windowTitle(), Caption(0) + QStringLiteral(" – abgebrochen"));
        QVERIFY(form.CrawlFortsetzen1->isEnabled());
        return;
    }
    // A one-minute wait at 3000 ms per minute must take at least about 3 s. The 60 waiting titles
    // run from 01:00 down to 00:01, one every 50 ms.
    QVERIFY2(elapsed >= 2900 && elapsed < 10'000, qPrintable(QString::number(elapsed)));
    QCOMPARE(captions.filter(waiting).size(), 60);
    QVERIFY(captions.contains(waiting + QStringLiteral("00:01")));
    QCOMPARE(rig.api.Targets(), QList<QByteArray>(2, GraphFirstTarget()));
    QCOMPARE(form.Memo2->Lines().Text(), Lines({"https://cdn/a.jpg"}));
    QCOMPARE(form.windowTitle(), Caption(1));
    // A crawl that reached its end leaves nothing to continue.
    QVERIFY(!form.CrawlFortsetzen1->isEnabled());
}

void TestCrawlWindow::continueThroughTheMenu()
{
    WindowRig rig;
    QVERIFY(rig.Ready());
    TForm1 &form = GraphWindow(rig, 60'000);
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Right after "Neue Bilder ergänzen", closed before any crawl.
    const QList<QAction *> items = form.Programm1->actions();
    QCOMPARE(items.indexOf(form.CrawlFortsetzen1), items.indexOf(form.NeueBilderErgaenzen1) + 1);
    QCOMPARE(form.CrawlFortsetzen1->text(), QStringLiteral("Crawl &fortsetzen"));
    QVERIFY(!form.CrawlFortsetzen1->isEnabled());

    // Page 1 uses the full field list, and later pages are the paging links the scripted pages
    // hand out. For example, target(3) is "/42/media?access_token=" + Token + "&after=3".
    const auto target = [](int page) {
        return page == 1 ? GraphFirstTarget()
                         : ("/42/media?access_token=" + Token + "&after=" + QString::number(page)).toUtf8();
    };
    // Each page holds one image named after its number and links to the next page; page 4 has no
    // paging and ends the walk.
    for (int page = 1; page <= 4; ++page) {
        QByteArray json =
            R"({"data":[{"media_type":"IMAGE","media_url":"https://cdn/)" + QByteArray::number(page) + R"(.jpg"}])";
        if (page < 4)
            json += R"(,"paging":{"next":"https://)" + rig.api.HostPort().toUtf8() + target(page + 1) + R"("})";
        rig.api.Script(target(page), JsonAnswer(200, json + "}"));
    }
    // Page 3 is refused for the rate limit first; the user stops the wait.
    const QByteArray page3 =
        R"({"data":[{"media_type":"IMAGE","media_url":"https://cdn/3.jpg"}],"paging":{"next":"https://)" +
        rig.api.HostPort().toUtf8() + target(4) + R"("}})";
    // Scripting target(3) again gives it a rate-limited answer first, followed by the same page 3
    // the loop built.
    rig.api.Script(target(3), {Answer{RateLimited(1)}, Answer{JsonAnswer(200, page3)}});
    StopOnceWaiting(form);
    rig.Crawl();
    QCOMPARE(rig.api.Targets(), QList<QByteArray>({target(1), target(2), target(3)}));
    QCOMPARE(form.Memo2->Lines().Text(), Lines({"https://cdn/1.jpg", "https://cdn/2.jpg"}));
    // Stopped during the wait: pages 1 and 2 are listed, page 3 was asked once and refused, and
    // the menu item is enabled.
    QVERIFY(form.CrawlFortsetzen1->isEnabled());

    // A change of API closes it; a crawl whose list was never stored kept no place to offer again.
    form.ApiV11->trigger();
    QVERIFY(!form.CrawlFortsetzen1->isEnabled());
    form.GraphApi1->trigger();
    QVERIFY(!form.CrawlFortsetzen1->isEnabled());
    QVERIFY(!rig.dir.Exists(QStringLiteral("tmp/crawl_place.txt")));

    // Once more, stopped in the same place; then going on through the menu.
    rig.api.Script(target(3), {Answer{RateLimited(1)}, Answer{JsonAnswer(200, page3)}});
    StopOnceWaiting(form);
    rig.Crawl();
    QVERIFY(form.CrawlFortsetzen1->isEnabled());
    // The number of targets asked so far, so the check below sees only the continuation's
    // requests: page 3 again, then page 4.
    const qsizetype asked = rig.api.Targets().size();
    form.CrawlFortsetzen1->trigger();
    // The continuation appends pages 3 and 4 to the listed 1 and 2, giving four images in the
    // title.
    QTRY_COMPARE(form.windowTitle(), Caption(4));
    QCOMPARE(rig.api.Targets().mid(asked), QList<QByteArray>({target(3), target(4)}));
    QCOMPARE(form.Memo2->Lines().Text(),
             Lines({"https://cdn/1.jpg", "https://cdn/2.jpg", "https://cdn/3.jpg", "https://cdn/4.jpg"}));
    QTRY_VERIFY(form.Button1->text() == QStringLiteral("Crawle Bilder"));
    QVERIFY(!form.CrawlFortsetzen1->isEnabled());
    QVERIFY(rig.boxes.Boxes().empty());
}

void TestCrawlWindow::videosMitnehmen()
{
    WindowRig rig;
    QVERIFY(rig.Ready());
    QAction *videos = rig.form->VideosMitnehmen1;
    // Right after "Token erneuern", on and closed while API v1 is chosen.
    const QList<QAction *> items = rig.form->Programm1->actions();
    QCOMPARE(items.indexOf(videos), items.indexOf(rig.form->TokenErneuern1) + 1);
    QCOMPARE(videos->text(), QStringLiteral("&Videos mitnehmen"));
    QVERIFY(videos->isCheckable());
    QVERIFY(videos->isChecked());
    QVERIFY(!videos->isEnabled());
    // No settings file exists before any setting has been changed.
    QVERIFY(!rig.dir.Exists(QStringLiteral("kalvuna.ini")));

    TForm1 &form = GraphWindow(rig, 60'000);
    videos = form.VideosMitnehmen1;
    QVERIFY(videos->isEnabled());
    // Unchecking writes Graph/Videos=false at once, before any crawl.
    videos->trigger();
    QVERIFY(!videos->isChecked());
    QCOMPARE(QSettings(rig.dir.File("kalvuna.ini"), QSettings::IniFormat).value("Graph/Videos").toString(),
             QStringLiteral("false"));
    const QByteArray page =
        R"({"data":[{"id":"1","media_type":"IMAGE","media_url":"https://cdn/a.jpg","caption":"Grüße"},)"
        R"({"id":"2","media_type":"VIDEO","media_url":"https://cdn/b.mp4","thumbnail_url":"https://cdn/b.jpg"}]})";
    rig.api.Script(GraphFirstTarget(), JsonAnswer(200, page));
    rig.Crawl();
    // With videos off, the VIDEO item contributes only its thumbnail.
    QCOMPARE(form.Memo2->Lines().Text(), Lines({"https://cdn/a.jpg", "https://cdn/b.jpg"}));
    // The window keeps its own crawl's facts beside the list.
    QCOMPARE(form.crawlFacts_.Size(), 2);
    // crawlFacts_ is looked up by listed URL: a.jpg keeps its caption, and b.jpg, the video's
    // thumbnail, is recorded as a still.
    QCOMPARE(form.crawlFacts_.Find(QStringLiteral("https://cdn/a.jpg"))->caption, QStringLiteral("Grüße"));
    QCOMPARE(form.crawlFacts_.Find(QStringLiteral("https://cdn/b.jpg"))->kind, MediumKind::Still);

    // Kept for the next start; switched on again, the next crawl takes the video along.
    TForm1 &again = GraphWindow(rig, 60'000);
    QVERIFY(!again.VideosMitnehmen1->isChecked());
    again.VideosMitnehmen1->trigger();
    rig.Crawl();
    QCOMPARE(again.Memo2->Lines().Text(), Lines({"https://cdn/a.jpg", "https://cdn/b.jpg", "https://cdn/b.mp4"}));
    QCOMPARE(again.crawlFacts_.Find(QStringLiteral("https://cdn/b.mp4"))->kind, MediumKind::Video);
    QCOMPARE(QSettings(rig.dir.File("kalvuna.ini"), QSettings::IniFormat).value("Graph/Videos").toString(),
             QStringLiteral("true"));

    // Back on API v1, the item is disabled again.
    again.ApiV11->trigger();
    QVERIFY(!again.VideosMitnehmen1->isEnabled());
    QVERIFY(rig.boxes.Boxes().empty());
}

// A crawl stopped before its last page records nothing until its list is stored; a place kept
// by an earlier run is offered to a window started anew through "Crawl fortsetzen", and the walk
// that reaches the end from it is recorded once "Neue Bilder ergänzen" has stored its list.
void TestCrawlWindow::keptPlaceAfterRestart()
{
    WindowRig rig;
    QVERIFY(rig.Ready());
    TForm1 &form = GraphWindow(rig, 60'000);
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const auto target = [](int page) {
        return page == 1 ? GraphFirstTarget()
                         : ("/42/media?after=" + QString::number(page) + "&access_token=" + Token).toUtf8();
    };
    const auto picture = [&](int page) {
        return QStringLiteral("https://") + rig.api.HostPort() + QStringLiteral("/p/%1.jpg").arg(page);
    };
    const auto pageJson = [&](int page) {
        QByteArray json = R"({"data":[{"id":"m)" + QByteArray::number(page) +
                          R"(","media_type":"IMAGE","media_url":")" + picture(page).toUtf8() + R"("}])";
        if (page < 3)
            json += R"(,"paging":{"next":"https://)" + rig.api.HostPort().toUtf8() + target(page + 1) + R"("})";
        return json + "}";
    };
    for (int page = 1; page <= 3; ++page) {
        rig.api.Script(target(page), JsonAnswer(200, pageJson(page)));
        rig.api.Script(("/p/" + QString::number(page) + ".jpg").toUtf8(), HttpAnswer(200, "picture"));
    }
    // Page 2 is scripted again so that its first answer is the rate limit, and StopOnceWaiting
    // stops the first crawl before page 2 is fetched.
    rig.api.Script(target(2), {Answer{RateLimited(1)}, Answer{JsonAnswer(200, pageJson(2))}});
    StopOnceWaiting(form);
    rig.Crawl();
    const auto ini = [&] { return QSettings(rig.dir.File(QStringLiteral("kalvuna.ini")), QSettings::IniFormat); };
    // A stopped crawl whose list was never stored leaves no place file and no completion record.
    QVERIFY(!rig.dir.Exists(QStringLiteral("tmp/crawl_place.txt")));
    QVERIFY(!ini().contains(QStringLiteral("Crawl/CompleteApi")));

    // As a run without a window keeps it: the token taken out of its place.
    rig.dir.Write(QStringLiteral("tmp/crawl_place.txt"),
                  "graph\r\n42\r\nhttps://" + rig.api.HostPort().toUtf8() + "/42/media?after=2&access_token=\r\n");
    // The place file gives the API, the account and the next address with an empty access_token.
    // The expected targets show the window fills in its own token, so "after=2&access_token="
    // becomes target(2).
    TForm1 &again = GraphWindow(rig, 60'000);
    QVERIFY(again.CrawlFortsetzen1->isEnabled());
    const qsizetype asked = rig.api.Targets().size();
    again.CrawlFortsetzen1->trigger();
    // Waits both for the command to end and for pages 2 and 3 to have been asked.
    QTRY_VERIFY(again.Button1->text() == QStringLiteral("Crawle Bilder") && rig.api.Targets().size() == asked + 2);
    QCOMPARE(rig.api.Targets().mid(asked), QList<QByteArray>({target(2), target(3)}));
    QVERIFY(again.Memo2->Lines().Text().endsWith(Lines({picture(2), picture(3)})));
    // Walked, not stored: the place stays and nothing is complete; the walk is not offered twice.
    QVERIFY(rig.dir.Exists(QStringLiteral("tmp/crawl_place.txt")));
    QVERIFY(!ini().contains(QStringLiteral("Crawl/CompleteApi")));
    QVERIFY(!again.CrawlFortsetzen1->isEnabled());

    // Stores the list, which must report two pictures saved and one line failed.
    again.NeueBilderErgaenzen1->trigger();
    // A new window's list begins with its own name, which is no address.
    QTRY_VERIFY2_WITH_TIMEOUT(
        rig.boxes.Texts().contains(QStringLiteral("Neue Bilder: 2 gespeichert, 0 schon vorhanden, 1 fehlgeschlagen.")),
        qPrintable(rig.boxes.Texts().join(u'|')), 30000);
    // After storing, the kept place is removed and the walk is recorded as complete for graph and
    // account 42.
    QTRY_VERIFY(!rig.dir.Exists(QStringLiteral("tmp/crawl_place.txt")));
    QCOMPARE(ini().value(QStringLiteral("Crawl/CompleteApi")).toString(), QStringLiteral("graph"));
    QCOMPARE(ini().value(QStringLiteral("Crawl/CompleteAccount")).toString(), QStringLiteral("42"));
    QVERIFY(!again.CrawlFortsetzen1->isEnabled());

    // Another API clears the record of the complete walk.
    again.ApiV11->trigger();
    QVERIFY(!ini().contains(QStringLiteral("Crawl/CompleteApi")));
    QCOMPARE(rig.boxes.Texts().size(), 2);
}

// `continued` cuts the first crawl with a rate limit and finishes it through Crawl fortsetzen.
// `download` stores through Button3 instead of Neue Bilder ergänzen.
void TestCrawlWindow::walkRecordedOnceStored_data()
{
    QTest::addColumn<bool>("continued");
    QTest::addColumn<bool>("download");
    QTest::newRow("Crawle Bilder, then Neue Bilder ergänzen") << false << false;
    QTest::newRow("Crawle Bilder, then Download") << false << true;
    QTest::newRow("Crawle Bilder cut, Crawl fortsetzen, then Neue Bilder ergänzen") << true << false;
}

// A walk of the whole account in the window is recorded as complete only once a "Download" or
// "Neue Bilder ergänzen" of its list has stored it: a window closed before leaves the record, the
// kept place and the list of failed posts as they were.
void TestCrawlWindow::walkRecordedOnceStored()
{
    QFETCH(bool, continued);
    QFETCH(bool, download);
    // A separate loopback account with 120 media for id 42 and the token, used as the Graph host
    // in place of the scripted service.
    GrowingAccount account(120, QStringLiteral("42"), Token);
    WindowRig rig;
    QVERIFY(rig.Ready());
    TForm1 &form = GraphWindow(rig, 60'000, account.HostPort());
    const auto ini = [&] { return QSettings(rig.dir.File(QStringLiteral("kalvuna.ini")), QSettings::IniFormat); };
    // True while the settings lack Crawl/CompleteApi and tmp holds neither crawl_place.txt nor
    // failed_posts.txt. It is checked after each crawl, before any store.
    const auto nothingRecorded = [&] {
        return !ini().contains(QStringLiteral("Crawl/CompleteApi")) &&
               !rig.dir.Exists(QStringLiteral("tmp/crawl_place.txt")) &&
               !rig.dir.Exists(QStringLiteral("tmp/failed_posts.txt"));
    };
    // Only the continued row arms the account's rate limit before the first crawl.
    if (continued)
        account.RateLimitFrom(2, 300);
    rig.Crawl();
    QVERIFY(nothingRecorded());
    if (continued) {
        QVERIFY(form.CrawlFortsetzen1->isEnabled());
        // The limit is reset with zeros before the continuation, which must then reach all 120
        // lines within 60 s.
        account.RateLimitFrom(0, 0);
        form.CrawlFortsetzen1->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(
            form.Button1->text() == QStringLiteral("Crawle Bilder") && form.Memo2->Lines().Count() == 120, 60000);
        QVERIFY(nothingRecorded());
    }
    QCOMPARE(form.Memo2->Lines().Count(), 120);
    (download ? form.Button3->click() : form.NeueBilderErgaenzen1->trigger());
    QTRY_VERIFY_WITH_TIMEOUT(ini().contains(QStringLiteral("Crawl/CompleteApi")), 60000);
    QCOMPARE(ini().value(QStringLiteral("Crawl/CompleteAccount")).toString(), QStringLiteral("42"));
    // Each of the 120 media is expected to be saved as img_<number>.jpg.
    QCOMPARE(rig.dir.ImagesFolder().filter(QRegularExpression(QStringLiteral("^img_\\d+\\.jpg$"))).size(), 120);
    QVERIFY(!rig.dir.Exists(QStringLiteral("tmp/crawl_place.txt")));
    QVERIFY(!rig.dir.Exists(QStringLiteral("tmp/failed_posts.txt")));
    // The limit's end, and the summary of "Neue Bilder ergänzen".
    const QStringList said = rig.boxes.Texts();
    // One box is expected for the rate limit in the continued row, one summary when storing
    // through Neue Bilder ergänzen, and none for a download. For example, continued with Neue
    // Bilder ergänzen gives 2.
    QCOMPARE(said.size(), int(continued) + int(!download));
    if (continued)
        QVERIFY(said.first().startsWith(QStringLiteral("Die Grenze der Graph API ist erreicht.")));
    if (!download)
        QCOMPARE(said.last(), QStringLiteral("Neue Bilder: 120 gespeichert, 0 schon vorhanden, 0 fehlgeschlagen."));
}

// Creates the application object the window needs and runs every test slot in declaration order.
QTEST_MAIN(TestCrawlWindow)
#include "tst_crawlwindow.moc"
