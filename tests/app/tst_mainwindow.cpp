/*
 * Exercises the main window TForm1 under Qt Test, each case building a fresh form over its own
 * temporary program folder so that settings, working folders and pictures never carry over between
 * cases. The cases check the layout of the settings panel, the tab order, the menu tree, the API
 * choice and how it is kept in kalvuna.ini, the progress display, the picture tab, the token label
 * and the folders the constructor creates. Data-driven cases pair a _data slot that adds rows with
 * a body that reads each row through QFETCH. main sets the time zone before the application
 * exists, so that the form's local-time output differs visibly from UTC.
 */
#include "app/ProgramTexts.h"
#include "app/Unit1.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/Pictures.h"
#include "tests/support/TempProgramDir.h"
#include "ui/Dialogs.h"
#include "ui/ImageGallery.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QToolButton>
#include <QToolTip>
#include <QtTest>

using namespace kalvuna;

namespace {
// Points the form at the temporary folder and leaves every other option at its default; cases that
// need a fixed clock set it on the returned copy.
FormOptions InFolder(const test::TempProgramDir &dir)
{
    FormOptions options;
    options.programDir = dir.Path();
    return options;
}

// Pixels the button has beyond what its style needs around the text: the text, the button
// margin and the frame on both sides.
int RoomBesideText(const QPushButton *button)
{
    // The option mirrors this button's state and text, so the style answers metrics for this very
    // button as it would when painting.
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const QStyle *style = button->style();
    // Worked example: a 75-pixel button with text 60 wide, a margin of 6 and a frame of 2 leaves
    // 75 - 60 - 6 - 4 = 5 pixels; controls() requires at least 4.
    return button->width() - button->fontMetrics().horizontalAdvance(button->text()) -
           style->pixelMetric(QStyle::PM_ButtonMargin, &option, button) -
           2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, button);
}
} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void startsWithItsCaptionAndTexts();
    void controls_data();
    void controls();
    void clientArea();
    void tabOrderAndFirstFocus();
    void panelCollapses();
    void tokenFieldIsMasked();
    void fieldsKeepLongTexts();
    void menu();
    void apiChoiceKept_data();
    void apiChoiceKept();
    void bilderOrdnerOeffnenOpensTheFolder();
    void bilderOrdnerOeffnenWithoutAProgram();
    void oneFontForMenusBoxesAndTips();
    void bilderTabShowsTheProgramFolder();
    void bilderTabShowsTheLastRunWithoutWindow();
    void progressBelowTheButtons();
    void apiLabel_data();
    void apiLabel();
    void programTexts();
    void programDirDefaultsToTheProgramFolder();
    void createsWorkingFolders();
    void leavesExistingFoldersAlone();
    void fileNamedTmpFailsSilently();
    void beendenClosesTheWindow();
};

void TestMainWindow::startsWithItsCaptionAndTexts()
{
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    form.show();
    QCOMPARE(form.windowTitle(), QStringLiteral("Form1"));
    // Lines().Text() ends each line with CRLF, so the single line "Memo2" gives "Memo2\r\n" and
    // Count() is 1, while the widget itself shows LF.
    QCOMPARE(form.Memo2->Lines().Text(), QStringLiteral("Memo2\r\n"));
    QCOMPARE(form.Memo2->Lines().Count(), 1);
    // QTRY_COMPARE polls while events run, so the text may arrive after show() returns.
    QTRY_COMPARE(form.Memo2->toPlainText(), QStringLiteral("Memo2\n"));
    QVERIFY(form.Memo2->isVisible());
    QVERIFY(!form.Memo2->isReadOnly());
    QCOMPARE(form.Memo2->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(form.Memo1->Lines().Text(), QStringLiteral("Memo1\r\n"));
    QVERIFY(!form.Memo1->isVisible());
    QCOMPARE(form.Edit1->text(), QStringLiteral("Edit1"));
    QVERIFY(!form.Edit1->isVisible());
    // Without saved settings both fields start empty.
    QCOMPARE(form.Edit2->text(), QString());
    QCOMPARE(form.Edit3->text(), QString());
    QCOMPARE(form.PageControl1->count(), 2);
    QCOMPARE(form.PageControl1->tabText(0), QStringLiteral("Daten"));
    QCOMPARE(form.PageControl1->currentIndex(), 0);
    // This checks only the family the font asks for; the QFontInfo check below checks the face
    // actually resolved, which fails if a fallback was substituted.
    QVERIFY(form.font().families().startsWith(QStringLiteral("Tahoma")));
    // From the system, or the copy that the program registers where the system has none.
    QCOMPARE(QFontInfo(form.font()).family(), QStringLiteral("Tahoma"));
    QCOMPARE(form.font().pointSize(), 8);
}

// One row per control on the settings panel: object name, expected text and position. The labels
// carry QRect(x, y, -1, -1), whose width is -1, so controls() checks only their top-left corner
// and leaves their size to the text.
void TestMainWindow::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("Label1") << "Label1"
                            << "Instagram-Account-ID" << QRect(6, 8, -1, -1);
    QTest::newRow("Edit2") << "Edit2"
                           << "" << QRect(5, 27, 121, 21);
    QTest::newRow("Label2") << "Label2"
                            << "Access-Token" << QRect(6, 52, -1, -1);
    QTest::newRow("Edit3") << "Edit3"
                           << "" << QRect(5, 71, 121, 21);
    QTest::newRow("Button2") << "Button2"
                             << "Speichern" << QRect(51, 98, 75, 25);
    QTest::newRow("Button1") << "Button1"
                             << "Crawle Bilder" << QRect(51, 129, 75, 25);
    QTest::newRow("Button3") << "Button3"
                             << "Download" << QRect(51, 160, 75, 25);
    QTest::newRow("Label3") << "Label3"
                            << "API v1" << QRect(5, 187, 190, 15);
}

// Finds each control by object name, so renaming a widget breaks its row. Every control must be a
// direct child of the panel's content widget, visible and enabled. A widget that is neither a
// label nor a push button is read as a line edit.
void TestMainWindow::controls()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QRect, geometry);
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    form.show();
    auto *widget = form.findChild<QWidget *>(name);
    QVERIFY(widget);
    QVERIFY(widget->isVisible());
    QVERIFY(widget->isEnabled());
    QCOMPARE(widget->parentWidget(), form.CategoryPanel1->Content());
    if (auto *label = qobject_cast<QLabel *>(widget))
        QCOMPARE(label->text(), text);
    else if (auto *button = qobject_cast<QPushButton *>(widget)) {
        QCOMPARE(button->text(), text);
        // A wider face than Tahoma fills "Crawle Bilder" edge to edge.
        QVERIFY2(RoomBesideText(button) >= 4, qPrintable(QString::number(RoomBesideText(button))));
    } else
        QCOMPARE(qobject_cast<QLineEdit *>(widget)->text(), text);
    // The position is always checked; the size only when the row gives a positive width.
    QCOMPARE(widget->pos(), geometry.topLeft());
    if (geometry.width() > 0)
        QCOMPARE(widget->size(), geometry.size());
}

// Fixed client size: the panel group takes 200 pixels on the left and the page control the
// remaining 519 (200 + 519 = 719), both at the full 331 height, and the expanded panel is 225
// tall. The wait for exposure comes first, so that layouts have run before any geometry is read.
void TestMainWindow::clientArea()
{
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.centralWidget()->size(), QSize(719, 331));
    QCOMPARE(form.CategoryPanelGroup1->geometry(), QRect(0, 0, 200, 331));
    QCOMPARE(form.CategoryPanel1->height(), 225);
    QCOMPARE(form.CategoryPanel1->Header()->text(), QStringLiteral("Einstellungen"));
    QCOMPARE(form.PageControl1->geometry(), QRect(200, 0, 519, 331));
    // The list fills its tab.
    QCOMPARE(form.Memo2->geometry(), form.TabSheet1->rect());
}

// QApplication::focusWidget() is null until the window is active, hence the wait. Edit2 takes
// focus first. Each Tab is sent to whichever widget holds focus, so every step depends on the one
// before, and the labels are skipped.
void TestMainWindow::tabOrderAndFirstFocus()
{
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QCOMPARE(QApplication::focusWidget(), form.Edit2);
    const QList<QWidget *> order{form.Edit3, form.Button2, form.Button1, form.Button3};
    for (QWidget *next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
}

// A click on the header toggles the panel. Collapsed, it hides the buttons and shrinks below 60
// pixels; a second click restores the full 225.
void TestMainWindow::panelCollapses()
{
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    form.show();
    QTest::mouseClick(form.CategoryPanel1->Header(), Qt::LeftButton);
    QVERIFY(!form.Button1->isVisible());
    QVERIFY(form.CategoryPanel1->height() < 60);
    QTest::mouseClick(form.CategoryPanel1->Header(), Qt::LeftButton);
    QVERIFY(form.Button1->isVisible());
    QCOMPARE(form.CategoryPanel1->height(), 225);
}

// One line below the pictures about the last run without a window, hidden while there was none,
// and read again when a run replaces the file.
void TestMainWindow::bilderTabShowsTheLastRunWithoutWindow()
{
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    form.show();
    auto *line = form.TabSheet2->findChild<QLabel *>(QStringLiteral("LastRunLabel1"));
    QVERIFY(line);
    QVERIFY(line->isHidden());
    // A fixed UTC end time. The expected text converts it with the zone set in main, so the check
    // also covers the conversion to local time.
    const QDateTime end(QDate(2026, 12, 16), QTime(23, 41), Qt::UTC);
    // Written under a temporary name and then renamed into place, so the form must notice a file
    // that replaces last_run.txt, not only writes to it. The line holds an ISO time, a tab, a
    // number, a tab and the summary ending in CRLF; the expected label keeps only the time and the
    // summary.
    dir.Write(QStringLiteral("tmp/.new"),
              end.toString(Qt::ISODate).toUtf8() +
                  "\t0\tNeue Bilder: 3 gespeichert, 2117 schon vorhanden, 0 fehlgeschlagen.\r\n");
    QVERIFY(QFile::rename(dir.File(QStringLiteral("tmp/.new")), dir.File(QStringLiteral("tmp/last_run.txt"))));
    const QString expected = QStringLiteral("Zuletzt ohne Fenster: ") +
                             end.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm")) +
                             QStringLiteral(" – Neue Bilder: 3 gespeichert, 2117 schon vorhanden, 0 fehlgeschlagen.");
    // The update does not happen together with the rename, so QTRY_COMPARE waits while events run.
    QTRY_COMPARE(line->text(), expected);
    QVERIFY(!line->isHidden());
    form.PageControl1->setCurrentWidget(form.TabSheet2);
    // The label becomes visible only once the picture tab is current, and its top must be at or
    // below the gallery's bottom edge.
    QTRY_VERIFY(line->isVisible() && line->geometry().top() >= form.ImageGallery1->geometry().bottom());
}

// Focus needs an active window. Typed text stays readable through text(), while the display shows
// one mask character per letter: six typed letters give six masked characters.
void TestMainWindow::tokenFieldIsMasked()
{
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.Edit3->setFocus();
    QTest::keyClicks(form.Edit3, QStringLiteral("geheim"));
    QCOMPARE(form.Edit3->text(), QStringLiteral("geheim"));
    QCOMPARE(form.Edit3->echoMode(), QLineEdit::Password);
    QVERIFY(!form.Edit3->displayText().contains(QStringLiteral("geheim")));
    QCOMPARE(form.Edit3->displayText().size(), 6);
}

void TestMainWindow::fieldsKeepLongTexts()
{
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    // 40001 characters, beyond QLineEdit's default maxLength of 32767, so this passes only if all
    // three fields accept longer text.
    const QString text = QString(40000, u'7') + u'x';
    for (QLineEdit *field : {form.Edit1, form.Edit2, form.Edit3}) {
        field->setText(text);
        QCOMPARE(field->text(), text);
    }
}

// The menu bar is MainMenu1 with two top menus. "Programm" holds twelve entries, two of them
// separators, and the "Schnittstelle" submenu sits at index 4. Two entries are matched by
// objectName alone. CrawlFortsetzen1 starts disabled.
void TestMainWindow::menu()
{
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    QCOMPARE(form.menuBar(), form.MainMenu1);
    // "Programm", and "Hilfe" after it.
    QCOMPARE(form.MainMenu1->actions().size(), 2);
    QCOMPARE(form.MainMenu1->actions().front(), form.Programm1->menuAction());
    QCOMPARE(form.Programm1->title(), QStringLiteral("&Programm"));
    QCOMPARE(form.Programm1->objectName(), QStringLiteral("Programm1"));
    const QList<QAction *> items = form.Programm1->actions();
    QCOMPARE(items.size(), 12);
    QCOMPARE(items[0], form.NeueBilderErgaenzen1);
    QCOMPARE(items[1], form.CrawlFortsetzen1);
    QCOMPARE(items[2], form.BilderOrdnerOeffnen1);
    QVERIFY(items[3]->isSeparator());
    QCOMPARE(items[4], form.Schnittstelle1->menuAction());
    QCOMPARE(items[5], form.TokenErneuern1);
    QCOMPARE(items[6], form.VideosMitnehmen1);
    QCOMPARE(items[7], form.AngabenInDieBilderSchreiben1);
    QCOMPARE(items[8]->objectName(), QStringLiteral("EntfernteBilderWiederHolen1"));
    QCOMPARE(items[9]->objectName(), QStringLiteral("KopiePruefen1"));
    QVERIFY(items[10]->isSeparator());
    QCOMPARE(items[11], form.Beenden1);
    QCOMPARE(form.CrawlFortsetzen1->text(), QStringLiteral("Crawl &fortsetzen"));
    QVERIFY(!form.CrawlFortsetzen1->isEnabled());
    QCOMPARE(form.Schnittstelle1->title(), QStringLiteral("&Schnittstelle"));
    QCOMPARE(form.Schnittstelle1->actions(), (QList<QAction *>{form.ApiV11, form.GraphApi1}));
    QCOMPARE(form.ApiV11->text(), QStringLiteral("API v&1"));
    QCOMPARE(form.GraphApi1->text(), QStringLiteral("&Graph API"));
    QCOMPARE(form.TokenErneuern1->text(), QStringLiteral("&Token erneuern"));
    QCOMPARE(form.NeueBilderErgaenzen1->objectName(), QStringLiteral("NeueBilderErgaenzen1"));
    QCOMPARE(form.BilderOrdnerOeffnen1->text(), QStringLiteral("Bilder-&Ordner öffnen"));
    QCOMPARE(form.BilderOrdnerOeffnen1->objectName(), QStringLiteral("BilderOrdnerOeffnen1"));
    QCOMPARE(form.Beenden1->text(), QStringLiteral("&Beenden"));
}

// Content of kalvuna.ini before start. Only Api=graph selects the Graph choice; a missing file,
// v1, an unknown value and bytes that are not INI all fall back to v1.
void TestMainWindow::apiChoiceKept_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("graph");
    QTest::newRow("no file") << QByteArray() << false;
    QTest::newRow("graph") << QByteArray("[Crawl]\nApi=graph\n") << true;
    QTest::newRow("v1") << QByteArray("[Crawl]\nApi=v1\n") << false;
    QTest::newRow("anything else") << QByteArray("[Crawl]\nApi=v2\n") << false;
    QTest::newRow("not ini at all") << QByteArray("\xFF\x00garbage") << false;
}

// An empty row writes no file at all. The form lives in its own scope, so the switched choice must
// be in kalvuna.ini once the form is destroyed. A second form must then start with that stored
// choice. The token action is enabled only under Graph and follows each switch.
void TestMainWindow::apiChoiceKept()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, graph);
    test::TempProgramDir dir;
    if (!ini.isEmpty())
        dir.Write("kalvuna.ini", ini);
    {
        TForm1 form(InFolder(dir));
        QCOMPARE(form.GraphApi1->isChecked(), graph);
        QCOMPARE(form.ApiV11->isChecked(), !graph);
        // "Token erneuern" belongs to the Graph API.
        QCOMPARE(form.TokenErneuern1->isEnabled(), graph);
        (graph ? form.ApiV11 : form.GraphApi1)->trigger();
        QCOMPARE(form.TokenErneuern1->isEnabled(), !graph);
    }
    // The other choice, kept for the next start.
    QCOMPARE(QSettings(dir.File("kalvuna.ini"), QSettings::IniFormat).value("Crawl/Api").toString(),
             graph ? "v1" : "graph");
    TForm1 again(InFolder(dir));
    QCOMPARE(again.GraphApi1->isChecked(), !graph);
}

// The comparison expects the only URL collected by OpenedFiles to be the images folder as a
// local-file URL.
void TestMainWindow::bilderOrdnerOeffnenOpensTheFolder()
{
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    test::OpenedFiles opened;
    form.BilderOrdnerOeffnen1->trigger();
    QCOMPARE(opened.Urls(), QList<QUrl>{QUrl::fromLocalFile(dir.File("images"))});
}

void TestMainWindow::bilderOrdnerOeffnenWithoutAProgram()
{
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    form.show();
    // The offscreen platform has no program to open a folder with.
    test::ModalWatcher watcher;
    // The expected box names the full images path and carries ApplicationTitle() as its title.
    // QTRY_COMPARE keeps processing events, so a box opened after trigger() returns still counts.
    form.BilderOrdnerOeffnen1->trigger();
    QTRY_COMPARE(watcher.Texts(), QStringList{QStringLiteral("Für ") + dir.File("images") +
                                              QStringLiteral(" ist kein Programm zum Öffnen eingerichtet.")});
    QCOMPARE(watcher.Boxes().front().title, ApplicationTitle());
}

// Menus, tool tips and message boxes must resolve to the same family and point size as the form.
// QFontInfo compares resolved faces, so two fonts that ask for different families but land on the
// same face still pass.
void TestMainWindow::oneFontForMenusBoxesAndTips()
{
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto same = [&](const QFont &font) {
        return QFontInfo(font).family() == QFontInfo(form.font()).family() &&
               QFontInfo(font).pointSize() == QFontInfo(form.font()).pointSize();
    };
    QVERIFY(same(form.Programm1->font()));
    QVERIFY(same(form.Schnittstelle1->font()));
    QVERIFY(same(QToolTip::font()));
    // Opens the Programm popup through the bar, rechecks its font once it is visible, and then
    // closes it before the message box step.
    form.MainMenu1->setActiveAction(form.Programm1->menuAction());
    QTRY_VERIFY(form.Programm1->isVisible());
    QVERIFY(same(form.Programm1->font()));
    form.Programm1->close();
    test::ModalWatcher watcher;
    // A zero-delay timer shows the modal box from the event loop; a direct call would block the
    // test until the box closed.
    QTimer::singleShot(0, &form, [&] { ShowMessageBox(&form, QStringLiteral("Hallo")); });
    QTRY_COMPARE(watcher.Boxes().size(), size_t(1));
    QVERIFY(same(watcher.Boxes().front().font));
    QCOMPARE(QFontInfo(watcher.Boxes().front().font).family(), QStringLiteral("Tahoma"));
}

// Pictures are written before the form exists, in the order 10, 1, 2. The gallery must sort them
// by number as 1, 2, 10, where string order would put 10 before 2. A picture added later, img_3,
// must then appear between 2 and 10 without a restart.
void TestMainWindow::bilderTabShowsTheProgramFolder()
{
    test::TempProgramDir dir;
    QVERIFY(QDir().mkdir(dir.File("images")));
    for (int number : {10, 1, 2})
        dir.Write(QStringLiteral("images/img_%1.jpg").arg(number), test::JpegOf(Qt::red));
    TForm1 form(InFolder(dir));
    QCOMPARE(form.PageControl1->tabText(1), QStringLiteral("Bilder"));
    QCOMPARE(form.PageControl1->widget(1), form.TabSheet2);
    QCOMPARE(form.ImageGallery1->parentWidget(), form.TabSheet2);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.PageControl1->setCurrentWidget(form.TabSheet2);
    QCOMPARE(form.ImageGallery1->geometry(), form.TabSheet2->rect());
    QCOMPARE(test::NumbersShown(*form.ImageGallery1), (QStringList{"1", "2", "10"}));
    // Waits until the gallery reports its view complete before the next file is added.
    QTRY_VERIFY(form.ImageGallery1->ViewComplete());

    dir.Write("images/img_3.jpg", test::JpegOf(Qt::blue));
    QTRY_COMPARE(test::NumbersShown(*form.ImageGallery1), (QStringList{"1", "2", "3", "10"}));
}

// Bar and label share the settings panel below Button3, hidden until progress starts, and the
// panel keeps its height of 225. Their widths are checked against the longest texts expected:
// "Seite 99999", "99999 von 99999" plus 8 pixels, and "wartet seit 999 s".
void TestMainWindow::progressBelowTheButtons()
{
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QWidget *panel = form.CategoryPanel1->Content();
    QCOMPARE(form.ProgressBar1->parentWidget(), panel);
    QCOMPARE(form.ProgressLabel1->parentWidget(), panel);
    QVERIFY(!form.ProgressBar1->isVisible());
    QVERIFY(!form.ProgressLabel1->isVisible());

    // Below Button3 and inside the panel, which keeps its height; the busy bar's text beside it.
    const QRect bar = form.ProgressBar1->geometry();
    const QRect label = form.ProgressLabel1->geometry();
    QVERIFY(bar.top() > form.Button3->geometry().bottom());
    QVERIFY(panel->rect().contains(bar));
    QVERIFY(panel->rect().contains(label));
    QVERIFY(label.left() > bar.right());
    QCOMPARE(form.CategoryPanel1->height(), 225);

    // The CommandProgress from the form drives both widgets: crawling puts the page number in the
    // label, and downloading puts "n von m" on the bar with value n.
    const CommandProgress progress = form.Progress();
    progress.ShowCrawlProgress(12);
    QVERIFY(form.ProgressBar1->isVisible() && form.ProgressLabel1->isVisible());
    QCOMPARE(form.ProgressLabel1->text(), QStringLiteral("Seite 12"));
    QVERIFY(form.ProgressLabel1->fontMetrics().horizontalAdvance(QStringLiteral("Seite 99999")) <= label.width());
    progress.ShowDownloadProgress(9999, 10000);
    QCOMPARE(form.ProgressBar1->text(), QStringLiteral("9999 von 10000"));
    QCOMPARE(form.ProgressBar1->value(), 9999);
    // The bar's own text has room, and a line of the font has its height.
    QVERIFY(form.ProgressBar1->fontMetrics().horizontalAdvance(QStringLiteral("99999 von 99999")) + 8 <= bar.width());
    QVERIFY(form.ProgressBar1->fontMetrics().height() <= bar.height());
    // The count in one colour over the fill and beside it, dark on light.
    const QPalette colours = form.ProgressBar1->palette();
    // HighlightedText equals Text, so the count reads the same over the fill and over the empty
    // part; fill and base must each be more than 100 lightness above the text.
    QCOMPARE(colours.color(QPalette::HighlightedText), colours.color(QPalette::Text));
    QVERIFY(colours.color(QPalette::Highlight).lightness() - colours.color(QPalette::Text).lightness() > 100);
    QVERIFY(colours.color(QPalette::Base).lightness() - colours.color(QPalette::Text).lightness() > 100);
    // A stall is said beside the bar, which keeps its count.
    progress.ShowSilence(4999);
    QVERIFY(!form.ProgressLabel1->isVisible());
    progress.ShowSilence(125'000);
    QVERIFY(form.ProgressLabel1->isVisible());
    QCOMPARE(form.ProgressLabel1->text(), QStringLiteral("wartet seit 125 s"));
    QCOMPARE(form.ProgressBar1->text(), QStringLiteral("9999 von 10000"));
    QVERIFY(form.ProgressLabel1->fontMetrics().horizontalAdvance(QStringLiteral("wartet seit 999 s")) <= label.width());
    progress.HideProgress();
    QVERIFY(!form.ProgressBar1->isVisible() && !form.ProgressLabel1->isVisible());
}

// apiLabel() fixes "now" at ten o'clock UTC. An expiry exactly seven days ahead already reads
// "läuft am … ab", one second later still "gültig bis", and one second before now "abgelaufen am".
// Under v1 the expiry is ignored, and a missing or unreadable TokenExpires gives plain "Graph
// API".
void TestMainWindow::apiLabel_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("text");
    const QByteArray graph = "[Crawl]\nApi=graph\n[Graph]\nTokenRenewed=2026-11-01T10:00:00Z\n";
    QTest::newRow("v1") << QByteArray("[Graph]\nTokenExpires=2027-01-30T10:00:00Z\n") << "API v1";
    QTest::newRow("no expiry") << graph << "Graph API";
    QTest::newRow("unreadable expiry") << graph + "TokenExpires=bald\n"
                                       << "Graph API";
    QTest::newRow("valid") << graph + "TokenExpires=2027-01-30T10:00:00Z\n"
                           << "Graph API – Token gültig bis 30.01.2027";
    QTest::newRow("8 days left") << graph + "TokenExpires=2026-12-25T10:00:01Z\n"
                                 << "Graph API – Token gültig bis 25.12.2026";
    QTest::newRow("7 days left") << graph + "TokenExpires=2026-12-25T10:00:00Z\n"
                                 << "Graph API – Token läuft am 25.12.2026 ab";
    QTest::newRow("an hour left") << graph + "TokenExpires=2026-12-18T11:00:00Z\n"
                                  << "Graph API – Token läuft am 18.12.2026 ab";
    // Local time: 23:30 UTC is the next day in Berlin.
    QTest::newRow("local day") << graph + "TokenExpires=2027-01-30T23:30:00Z\n"
                               << "Graph API – Token gültig bis 31.01.2027";
    QTest::newRow("expired") << graph + "TokenExpires=2026-12-18T09:59:59Z\n"
                             << "Graph API – Token abgelaufen am 18.12.2026";
}

void TestMainWindow::apiLabel()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, text);
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("kalvuna.ini"), ini);
    FormOptions options = InFolder(dir);
    // Injecting the clock through FormOptions::now keeps the day thresholds independent of the
    // real date.
    options.now = [] { return QDateTime(QDate(2026, 12, 18), QTime(10, 0), Qt::UTC); };
    TForm1 form(options);
    form.show();
    QCOMPARE(form.Label3->text(), text);
    QVERIFY(form.Label3->isVisible());
    // Whole, in a size that can still be read.
    QVERIFY2(form.Label3->fontMetrics().horizontalAdvance(text) <= form.Label3->width(),
             qPrintable(QString::number(form.Label3->fontMetrics().horizontalAdvance(text))));
    QVERIFY(form.Label3->font().pointSizeF() >= 6);
    // The choice shows at once.
    (form.ChosenApi() == CrawlApi::Graph ? form.ApiV11 : form.GraphApi1)->trigger();
    QCOMPARE(form.Label3->text() == QStringLiteral("API v1"), form.ChosenApi() == CrawlApi::V1);
}

void TestMainWindow::programTexts()
{
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    // Constructing the form sets the global ProgramDir to the chosen folder.
    QCOMPARE(ProgramDir, dir.Path());
    QCOMPARE(ProgramTitle, QStringLiteral("Kalvuna 0.1b"));
}

// With default options the program folder is the executable's folder plus '/', so this case
// creates tmp and images in the build output folder.
void TestMainWindow::programDirDefaultsToTheProgramFolder()
{
    TForm1 form;
    QCOMPARE(ProgramDir, QCoreApplication::applicationDirPath() + u'/');
    QVERIFY(QFileInfo(ProgramDir + "tmp").isDir());
    QVERIFY(QFileInfo(ProgramDir + "images").isDir());
}

void TestMainWindow::createsWorkingFolders()
{
    test::TempProgramDir dir;
    QVERIFY(!dir.Exists("tmp") && !dir.Exists("images"));
    // The constructor creates both missing working folders.
    TForm1 form(InFolder(dir));
    QVERIFY(QFileInfo(dir.File("tmp")).isDir());
    QVERIFY(QFileInfo(dir.File("images")).isDir());
}

void TestMainWindow::leavesExistingFoldersAlone()
{
    test::TempProgramDir dir;
    QVERIFY(QDir().mkdir(dir.File("tmp")) && QDir().mkdir(dir.File("images")));
    dir.Write("tmp/scrape_tmp.txt", "earlier");
    dir.Write("images/img_0.jpg", "JPEG");
    // Folders that already exist, and the files in them, stay byte for byte as they were.
    TForm1 form(InFolder(dir));
    QCOMPARE(dir.Read("tmp/scrape_tmp.txt"), QByteArray("earlier"));
    QCOMPARE(dir.Read("images/img_0.jpg"), QByteArray("JPEG"));
}

void TestMainWindow::fileNamedTmpFailsSilently()
{
    test::TempProgramDir dir;
    // A plain file named tmp blocks that folder. The constructor must show no box, leave the file
    // untouched and still create images.
    dir.Write("tmp", "not a folder");
    // The watcher exists before the constructor runs, so a box shown during construction would be
    // recorded.
    test::ModalWatcher watcher;
    TForm1 form(InFolder(dir));
    QVERIFY(watcher.Boxes().empty());
    QVERIFY(QFileInfo(dir.File("tmp")).isFile());
    QCOMPARE(dir.Read("tmp"), QByteArray("not a folder"));
    QVERIFY(QFileInfo(dir.File("images")).isDir());
}

void TestMainWindow::beendenClosesTheWindow()
{
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The event loop ends with code 0 once the handler has returned.
    QTimer::singleShot(0, form.Beenden1, &QAction::trigger);
    // A 5-second guard ends the loop with 1, so a quit that never happens fails instead of
    // hanging; exec() returning 0 shows the loop ended through the action.
    QTimer::singleShot(5000, qApp, [] { QCoreApplication::exit(1); });
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(!form.isVisible());
}

int main(int argc, char *argv[])
{
    // The token label shows local days; a zone away from UTC shows that it does.
    qputenv("TZ", "Europe/Berlin");
    // TZ is set before the application and every time conversion, so every local time in the form
    // uses that zone.
    QApplication app(argc, argv);
    TestMainWindow test;
    // Records this source file's folder, so that QFINDTESTDATA resolves paths relative to it.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_mainwindow.moc"
