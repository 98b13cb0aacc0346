/*
 * Drives the "Download" button and the "Neue Bilder ergänzen" menu item through the main window
 * TForm1, on a temporary program folder, with loopback servers answering the lines in Memo2. While
 * a command runs, Button3 reads "Abbrechen" and clicking it stops the run. The click or trigger
 * that starts a run returns only after the run is over, so each test uses Gate and WhenTrue to act
 * at a chosen point during the run and checks the recorded values afterwards. ModalWatcher
 * collects the message boxes shown meanwhile, and UnnamedFilesIn lists files in the images folder
 * that have no name yet. The tests also cover the embed choice kept in kalvuna.ini, the progress
 * bar and label, and stopping by closing the window.
 */
#include "app/ProgramTexts.h"
#include "app/Unit1.h"
#include "loopback/LoopbackServer.h"
#include "platform/Stop.h"
#include "tests/downloader/CommandTexts.h"
#include "tests/support/Gate.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/Pictures.h"
#include "tests/support/TempProgramDir.h"
#include "tests/support/UnnamedFiles.h"
#include "ui/Command.h"
#include "ui/Dialogs.h"
#include "ui/ImageGallery.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QTabBar>
#include <QTabWidget>
#include <QtTest>

using namespace kalvuna;
using loopback::Answer;
using loopback::HttpAnswer;
using loopback::LoopbackServer;
using test::Caption;
using test::Progress;
using test::ServeImages;
using test::Summary;
using test::Title;

namespace {

// The main window on the folder, trusting the loopback servers' CA.
std::unique_ptr<TForm1> ShownWindow(const test::TempProgramDir &dir)
{
    FormOptions options;
    options.programDir = dir.Path();
    options.replaceRootsCaFile = LoopbackServer::CaFile();
    // The caller owns the window. It is shown here so that checks such as isVisible on the
    // progress bar see it on screen.
    auto form = std::make_unique<TForm1>(options);
    form->show();
    return form;
}

} // namespace

// "Download" and "Neue Bilder ergänzen" as the window runs them; the commands themselves are
// tested without a window in tst_downloadcommand and tst_newimages.
class TestDownloadWindow : public QObject {
    Q_OBJECT
private slots:
    void menuItemThroughTheWindow();
    void embedChoiceKept();
    void windowInitialList();
    void windowDownloadsOverHttps();
    void stopMidBody_data();
    void stopMidBody();
    void windowViewsTakeTheMouseDuringADownload();
    void windowSaysWhenTransfersStall();
};

void TestDownloadWindow::menuItemThroughTheWindow()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    // held keeps every answer back until it is opened.
    test::Gate held;
    test::TempProgramDir dir;
    FormOptions options;
    options.programDir = dir.Path();
    // No CA file is set, since this server speaks plain HTTP.
    TForm1 form(options);
    form.show();
    // The item is the first entry of the Programm1 menu.
    QCOMPARE(form.Programm1->actions().front(), form.NeueBilderErgaenzen1);
    QCOMPARE(form.NeueBilderErgaenzen1->text(), QStringLiteral("Neue Bilder &ergänzen"));
    // Two lines in Memo2, with the b picture first.
    form.Memo2->Lines().SetText(server.Url("/p/b_7.jpg") + "\r\n" + server.Url("/p/a_7.jpg") + "\r\n");
    test::ModalWatcher watcher;
    QString buttonWhileRunning;
    bool itemWhileRunning = true;
    // The pictures are held back until the window has been looked at while they are awaited.
    server.SetHandler([&held](const loopback::Request &request) {
        // The server side blocks in Wait until held.Open runs from the window's side.
        held.Wait();
        return Answer{HttpAnswer(200, "picture " + request.target)};
    });
    // Once a request is waiting, the button text and the item's state are read mid-run, and then
    // the answers are let through.
    test::WhenTrue(
        &form, [&held] { return held.Waiting() > 0; },
        [&] {
            buttonWhileRunning = form.Button3->text();
            itemWhileRunning = form.NeueBilderErgaenzen1->isEnabled();
            held.Open();
        });
    // trigger returns once the run is over.
    form.NeueBilderErgaenzen1->trigger();
    QCOMPARE(buttonWhileRunning, QStringLiteral("Abbrechen"));
    QVERIFY(!itemWhileRunning);
    QVERIFY(form.NeueBilderErgaenzen1->isEnabled());
    QCOMPARE(form.Button3->text(), QStringLiteral("Download"));
    // One box, saying 2 stored, 0 already there and 0 failed.
    QCOMPARE(watcher.Texts(), QStringList{Summary(2, 0, 0)});
    // The caption ends at "2 von 2".
    QCOMPARE(form.windowTitle(), Progress(2, 2));
    // The first line's picture is stored in img_1.jpg.
    QCOMPARE(dir.Read("images/img_1.jpg"), QByteArray("picture /p/b_7.jpg"));
}

void TestDownloadWindow::embedChoiceKept()
{
    test::TempProgramDir dir;
    FormOptions options;
    options.programDir = dir.Path();
    {
        // The block ends this form before kalvuna.ini is read below.
        TForm1 form(options);
        QAction *item = form.AngabenInDieBilderSchreiben1;
        QCOMPARE(item->text(), QStringLiteral("&Angaben in die Bilder schreiben"));
        QVERIFY(item->isCheckable());
        // On when kalvuna.ini says nothing, and nothing is written for it then.
        QVERIFY(item->isChecked());
        QVERIFY(!QSettings(dir.File("kalvuna.ini"), QSettings::IniFormat).contains("Graph/Embed"));
        // With the program's other choice, right after "Videos mitnehmen".
        const QList<QAction *> items = form.Programm1->actions();
        const qsizetype at = items.indexOf(item);
        // value() gives a null pointer for an index out of range, so if the item were first or
        // absent this compare would fail rather than read past the list.
        QCOMPARE(items.value(at - 1), form.VideosMitnehmen1);
        // Unchecks the item through trigger, as a click on the menu would.
        item->trigger();
        QVERIFY(!item->isChecked());
    }
    // Once the form is gone, kalvuna.ini holds Graph/Embed as false.
    QCOMPARE(QSettings(dir.File("kalvuna.ini"), QSettings::IniFormat).value("Graph/Embed").toBool(), false);
    // A new window on the same folder reads the choice back as unchecked.
    TForm1 again(options);
    QVERIFY(!again.AngabenInDieBilderSchreiben1->isChecked());
}

void TestDownloadWindow::windowInitialList()
{
    test::TempProgramDir dir;
    FormOptions options;
    options.programDir = dir.Path();
    TForm1 form(options);
    form.show();
    test::ModalWatcher watcher;
    // A new window's Memo2 holds its default text "Memo2", so Download takes that as one line and
    // fails on it.
    form.Button3->click();

    // Exactly one box is shown.
    QCOMPARE(watcher.Boxes().size(), size_t(1));
    const test::SeenBox &box = watcher.Boxes()[0];
    QCOMPARE(box.text, QStringLiteral("Error while downloading Memo2"));
    QCOMPARE(box.title, ApplicationTitle());
    QCOMPARE(box.icon, QMessageBox::NoIcon);
    QCOMPARE(box.buttons, QStringList{"OK"});
    // The title stays "Form1", since no line ended.
    QCOMPARE(form.windowTitle(), QStringLiteral("Form1"));
    // The memo keeps its one line.
    QCOMPARE(form.Memo2->Lines().Text(), QStringLiteral("Memo2\r\n"));
    // Nothing was stored.
    QVERIFY(QDir(dir.File("images")).isEmpty());
}

void TestDownloadWindow::windowDownloadsOverHttps()
{
    LoopbackServer server(LoopbackServer::Scheme::Https);
    ServeImages(server);
    test::TempProgramDir dir;
    const std::unique_ptr<TForm1> window = ShownWindow(dir);
    TForm1 &form = *window;
    const QString missing = server.Url("/missing/x_8.jpg");
    // Three lines, the middle one answered with a 404.
    form.Memo2->Lines().SetText(server.Url("/a_7.jpg") + "\r\n" + missing + "\r\n" + server.Url("/c_7.jpg") + "\r\n");
    test::ModalWatcher watcher;
    // What the progress bar shows each time the caption changes.
    QStringList progress;
    // look runs on each windowTitleChanged, so once per caption, and notes the bar's format with
    // value/maximum, or "hidden".
    auto look = [&] {
        progress
            << (form.ProgressBar1->isVisible()
                    ? form.ProgressBar1->format() +
                          QStringLiteral(" %1/%2").arg(form.ProgressBar1->value()).arg(form.ProgressBar1->maximum())
                    : QStringLiteral("hidden"));
    };
    connect(&form, &QWidget::windowTitleChanged, &form, look);
    form.Button3->click();

    QCOMPARE(watcher.Texts(), QStringList{"Error while downloading " + missing});
    QCOMPARE(form.windowTitle(), Caption(2, 2));
    // Two captions for the two stored lines. The bar counts every ended line, failed ones too, so
    // it goes from 1/3 straight to 3/3. Its "N von 3" counts from 1, while the captions count from
    // 0.
    QCOMPARE(progress, (QStringList{"1 von 3 1/3", "3 von 3 3/3"}));
    // The bar is hidden after the run.
    QVERIFY(!form.ProgressBar1->isVisible());
    // The global ProgramDir is the test folder.
    QCOMPARE(ProgramDir, dir.Path());
    QCOMPARE(dir.Read("images/img_0.jpg"), QByteArray("image /a_7.jpg"));
    // The failed line has no file.
    QVERIFY(!dir.Exists("images/img_1.jpg"));
    QCOMPARE(dir.Read("images/img_2.jpg"), QByteArray("image /c_7.jpg"));
}

void TestDownloadWindow::stopMidBody_data()
{
    QTest::addColumn<bool>("close");
    QTest::newRow("Abbrechen") << false;
    QTest::newRow("closing the window") << true;
}

void TestDownloadWindow::stopMidBody()
{
    QFETCH(bool, close);
    LoopbackServer server(LoopbackServer::Scheme::Https);
    // The head announces 600,000 body bytes.
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 600000\r\n\r\n";
    // The slow line gets the head and all 600,000 bytes, but only the head plus 300,000 bytes go
    // out before a 20 s pause; other lines answer at once.
    server.SetHandler([&head](const loopback::Request &request) {
        // Half the body, more than is held in memory, then a long silence.
        if (request.target == "/slow_7.jpg")
            return Answer{head + QByteArray(600'000, 'n'), false, 20'000, head.size() + 300'000};
        return Answer{HttpAnswer(200, "image " + request.target)};
    });
    test::TempProgramDir dir;
    const std::unique_ptr<TForm1> window = ShownWindow(dir);
    TForm1 &form = *window;
    // Waits until the window is on screen before anything is done to it.
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The slow line's index 1 already has a picture from an earlier run.
    dir.Write("images/img_1.jpg", "the old picture");
    form.Memo2->Lines().SetText(server.Url("/a_7.jpg") + "\r\n" + server.Url("/slow_7.jpg") + "\r\n" +
                                server.Url("/c_7.jpg") + "\r\n");
    test::ModalWatcher watcher;
    QString buttonWhileRunning;
    QStringList imagesWhileRunning;
    // The stop comes once the lines around the slow one are stored and recorded (a picture in place
    // is stored once its download has reported), and the slow one's unnamed file holds the half of
    // the body sent before the stall.
    test::WhenTrue(
        &form,
        [&] {
            const QList<qint64> unnamed = test::UnnamedFilesIn(dir.File("images"));
            return form.windowTitle() == Caption(0, 2) && dir.Read("images/index.txt").contains("img_2.jpg") &&
                   unnamed.size() == 1 && unnamed.front() >= 300'000;
        },
        [&] {
            buttonWhileRunning = form.Button3->text();
            imagesWhileRunning = dir.ImagesFolder();
            if (close)
                form.Beenden1->trigger();
            else
                QTest::mouseClick(form.Button3, Qt::LeftButton);
        });
    QElapsedTimer clock;
    clock.start();
    if (close) {
        // Posted to the event loop: the click starts the run inside exec, and the stop then comes
        // from closing through Beenden1.
        QTimer::singleShot(0, form.Button3, &QPushButton::click);
        // If nothing quits within 10 s, exec returns 1 and the compare fails instead of the test
        // hanging.
        QTimer::singleShot(10'000, qApp, [] { QCoreApplication::exit(1); });
        // exec returns 0 once closing the window has quit the application.
        QCOMPARE(QApplication::exec(), 0);
    } else {
        form.Button3->click();
        // The caption says 1 of 3 lines had ended at the stop.
        QCOMPARE(form.windowTitle(), Title + QStringLiteral(" Download abgebrochen nach 1 von 3"));
        QCOMPARE(form.Button3->text(), QStringLiteral("Download"));
    }
    // The stop took under 5 s, although the server stays silent for 20 s.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(buttonWhileRunning, QStringLiteral("Abbrechen"));
    // The line after the slow one was stored meanwhile; the slow one's file had no name yet.
    QCOMPARE(imagesWhileRunning.size(), 3);
    // The old picture is whole, the dropped transfer left nothing, and what was stored stays.
    QCOMPARE(dir.Read("images/img_0.jpg"), QByteArray("image /a_7.jpg"));
    // img_1.jpg still holds the earlier picture; the half-sent body never replaced it.
    QCOMPARE(dir.Read("images/img_1.jpg"), QByteArray("the old picture"));
    QCOMPARE(dir.Read("images/img_2.jpg"), QByteArray("image /c_7.jpg"));
    QCOMPARE(dir.ImagesFolder(), (QStringList{"img_0.jpg", "img_1.jpg", "img_2.jpg"}));
    // No unnamed file is left.
    QCOMPARE(test::UnnamedFilesIn(dir.File("images")), QList<qint64>());
    // A stop shows no message box.
    QVERIFY(watcher.Boxes().empty());
}

void TestDownloadWindow::windowViewsTakeTheMouseDuringADownload()
{
    // A real JPEG in blue, so the gallery can show the pictures.
    const QByteArray picture = test::JpegOf(Qt::blue);
    LoopbackServer server(LoopbackServer::Scheme::Https);
    test::Gate stalled;
    server.SetHandler([&picture, &stalled](const loopback::Request &request) {
        if (request.target == "/stall_7.jpg") {
            stalled.Wait();
            return Answer{HttpAnswer(200, picture)};
        }
        return Answer{HttpAnswer(200, picture, {"Content-Type: image/jpeg"})};
    });
    test::TempProgramDir dir;
    // The images folder is made here for the 120 earlier pictures.
    QVERIFY(QDir(dir.Path()).mkdir("images"));
    // Pictures enough that the gallery scrolls.
    for (int number = 100; number < 220; ++number)
        dir.Write(QStringLiteral("images/img_%1.jpg").arg(number), picture);
    const std::unique_ptr<TForm1> window = ShownWindow(dir);
    TForm1 &form = *window;
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Edit2 starts at "42", so a typed key can be seen arriving later.
    form.Edit2->setText("42");
    form.Memo2->Lines().SetText(server.Url("/a_7.jpg") + "\r\n" + server.Url("/stall_7.jpg") + "\r\n" +
                                server.Url("/c_7.jpg") + "\r\n");
    // Records the files the window opens.
    test::OpenedFiles opened;
    QTabBar *tabs = form.PageControl1->tabBar();
    ImageGallery *gallery = form.ImageGallery1;
    int tabWhileRunning = -1;
    int afterWheel = -1;
    int afterBarClick = -1;
    // running records whether the window had a command while the gallery was used.
    bool running = false;
    QString editWhileRunning;
    // Once the second line is awaited, the gallery's tab; once the first line is stored and the
    // gallery can scroll, the wheel, the scroll bar, the pictures, the keyboard and the stop.
    const auto lookAtTheGallery = [&] {
        running = form.Command() != nullptr;
        const QPointF at(40, 40);
        // One notch down (-120) on the gallery's viewport.
        QWheelEvent wheel(at, gallery->viewport()->mapToGlobal(at), {}, QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(gallery->viewport(), &wheel);
        afterWheel = gallery->verticalScrollBar()->value();
        QScrollBar *bar = gallery->verticalScrollBar();
        // A click 30 px above the bottom of the scroll bar; the value it leaves must exceed the
        // one after the wheel.
        QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, bar->height() - 30));
        afterBarClick = bar->value();
        // The centre of the first visible picture, clicked and then double-clicked; the double
        // click opens one file.
        const QRect item = gallery->visualRect(gallery->Pictures()->index(gallery->RowsInView().first));
        QTest::mouseClick(gallery->viewport(), Qt::LeftButton, {}, item.center());
        QTest::mouseDClick(gallery->viewport(), Qt::LeftButton, {}, item.center());
        // The keyboard still waits; only the stop button ends the command.
        QTest::keyClicks(form.Edit2, "0");
        editWhileRunning = form.Edit2->text();
        QTest::mouseClick(form.Button3, Qt::LeftButton);
    };
    test::WhenTrue(
        &form, [&stalled] { return stalled.Waiting() > 0; },
        [&] {
            QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
            tabWhileRunning = form.PageControl1->currentIndex();
            const auto storedAndScrollable = [&] {
                return form.windowTitle() == Caption(0, 2) && gallery->verticalScrollBar()->maximum() > 0;
            };
            test::WhenTrue(&form, storedAndScrollable, lookAtTheGallery);
        });
    test::ModalWatcher watcher;
    // Returns after the stop click inside lookAtTheGallery.
    form.Button3->click();
    QVERIFY(running);
    QCOMPARE(tabWhileRunning, 1);
    QVERIFY2(afterWheel > 0, qPrintable(QString::number(afterWheel)));
    QVERIFY2(afterBarClick > afterWheel, qPrintable(QString::number(afterBarClick)));
    // Exactly one file was opened, and it came from the images folder.
    QCOMPARE(opened.Urls().size(), 1);
    QVERIFY(opened.Urls().front().toLocalFile().startsWith(dir.File("images/img_")));
    // The key typed mid-run had not reached Edit2 yet.
    QCOMPARE(editWhileRunning, QStringLiteral("42"));
    QCOMPARE(form.windowTitle(), Title + QStringLiteral(" Download abgebrochen nach 1 von 3"));
    // QTRY_COMPARE waits until the held key arrives after the run, making "420".
    QTRY_COMPARE(form.Edit2->text(), QStringLiteral("420"));
    QVERIFY(watcher.Boxes().empty());
}

void TestDownloadWindow::windowSaysWhenTransfersStall()
{
    LoopbackServer server(LoopbackServer::Scheme::Https);
    // Every answer comes 20 s late, so no line ends within the test.
    server.SetHandler([](const loopback::Request &) { return Answer{HttpAnswer(200, "late"), false, 20'000}; });
    test::TempProgramDir dir;
    const std::unique_ptr<TForm1> window = ShownWindow(dir);
    TForm1 &form = *window;
    form.Memo2->Lines().SetText(server.Url("/a_7.jpg") + "\r\n" + server.Url("/b_7.jpg") + "\r\n");
    // The label every tenth of a second, and the moment it first said five seconds.
    QElapsedTimer clock;
    QStringList seen;
    qint64 saidFive = -1;
    QString captionThen;
    QString barThen;
    QTimer look;
    // Every 100 ms the label's text, or an empty string while the label is hidden, is added when
    // it differs from the last one seen.
    connect(&look, &QTimer::timeout, &form, [&] {
        const QString text = form.ProgressLabel1->isVisible() ? form.ProgressLabel1->text() : QString();
        if (seen.isEmpty() || seen.back() != text)
            seen << text;
        // At the first "wartet seit 5 s", the time, title and bar are noted and the stop is
        // clicked.
        if (text == QStringLiteral("wartet seit 5 s") && saidFive < 0) {
            saidFive = clock.elapsed();
            captionThen = form.windowTitle();
            barThen = form.ProgressBar1->text();
            QTest::mouseClick(form.Button3, Qt::LeftButton);
        }
    });
    // If the label never says five seconds, the run is stopped after 15 s so that the click
    // returns.
    QTimer::singleShot(15'000, &form, [&] {
        if (form.Command())
            form.Command()->Stop().Request();
    });
    clock.start();
    look.start(100);
    form.Button3->click();
    look.stop();
    // The label said 5 s between 5 and 7 s after the start.
    QVERIFY2(saidFive >= 5000 && saidFive < 7000, qPrintable(QString::number(saidFive)));
    // Only an empty label and then the five-second text; no other wording came first.
    QCOMPARE(seen, (QStringList{QString(), QStringLiteral("wartet seit 5 s")}));
    // No line had ended yet, so the title was still "Form1".
    QCOMPARE(captionThen, QStringLiteral("Form1"));
    QCOMPARE(barThen, QStringLiteral("0 von 2"));
    // The label is hidden again after the run.
    QVERIFY(!form.ProgressLabel1->isVisible());
}

QTEST_MAIN(TestDownloadWindow)
#include "tst_downloadwindow.moc"
