/*
 * Drives the main window through its status line, keyboard handling, accessible names, menus,
 * help, icon and desktop notices, building a fresh TForm1 over a temporary program folder in each
 * test. main starts a private keyring session before QApplication exists and shares it with every
 * test. initTestCase serves a notification service on that session's bus, so
 * noticeAfterALongCommand can read the notices that were sent. SaveSlowly freezes the keyring so
 * that a Speichern command stays running while a test acts on the window, then thaws it. A
 * ModalWatcher made in a test collects the texts of the boxes the window opens, and the tests
 * compare those texts.
 */
#include "app/DesktopNotice.h"
#include "app/HelpMenu.h"
#include "app/ProgramTexts.h"
#include "app/Unit1.h"
#include "tests/support/AccessibleTree.h"
#include "tests/support/KeyringSession.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/NotificationService.h"
#include "tests/support/TempProgramDir.h"
#include "ui/Command.h"
#include "ui/Dialogs.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>

using namespace kalvuna;

namespace {

// Options for a window whose program folder is the test's temporary folder. noticeAfterMs is the
// running time after which a finished command may send a desktop notice; it defaults to 10 000 ms,
// and noticeAfterALongCommand passes 800 so that a keyring wait of a second and more outlasts it.
FormOptions InFolder(const test::TempProgramDir &dir, qint64 noticeAfterMs = 10'000)
{
    FormOptions options;
    options.programDir = dir.Path();
    options.noticeAfterMs = noticeAfterMs;
    return options;
}

// The items of a menu and of its submenus, each menu's in its own list, the menu bar's first.
void CollectMenus(const QString &path, const QList<QAction *> &items, QMap<QString, QList<QAction *>> &menus)
{
    // Each menu's list is stored under its path before its submenus are walked. Paths keep the
    // item texts with their ampersands, e.g. "Menüleiste / &Hilfe".
    menus.insert(path, items);
    for (QAction *item : items) {
        // Only items that open a submenu are descended into; plain commands and separators end the
        // recursion there.
        if (item->menu())
            CollectMenus(path + QStringLiteral(" / ") + item->text(), item->menu()->actions(), menus);
    }
}

// Shows the window, active, and waits until the keyring has answered its read.
bool ShowActiveAndRead(TForm1 &form)
{
    form.show();
    // The window must be active so that key clicks reach it. The test then waits up to 20 s for
    // TokenReadPending to turn false, so the startup keyring read is over before a test freezes
    // the keyring or types a token.
    return QTest::qWaitForWindowActive(&form) && QTest::qWaitFor([&form] { return !form.TokenReadPending(); }, 20000);
}

} // namespace

// Each private slot is one test case, run by QTest::qExec in declaration order; a *_data slot
// supplies the rows for the test of the same name. The keyring session belongs to main and must
// outlive this object.
class TestWindowAids : public QObject {
    Q_OBJECT
public:
    explicit TestWindowAids(test::KeyringSession &session) : session_(session) {}

private slots:
    void initTestCase();
    void statusLineHoldsTheWholeCaption();
    void statusLineAfterSpeichern();
    void enterPressesTheButton_data();
    void enterPressesTheButton();
    void returnStopsTheRunningCommand();
    void tabKeysFromAnywhere_data();
    void tabKeysFromAnywhere();
    void tabKeysDuringACommand();
    void accessibleNames();
    void tokenNeverOnTheAccessibilityBus();
    void everyMenuItemHasALetterOfItsOwn();
    void letterStartsNeueBilderErgaenzen();
    void helpMenu();
    void aboutBox();
    void windowIcon();
    void noticeAfterALongCommand_data();
    void noticeAfterALongCommand();

private:
    // Runs "Speichern" while the keyring does not answer, until the window has said that it waits.
    void SaveSlowly(TForm1 &form, const std::function<void()> &meanwhile = {});

    test::KeyringSession &session_;
    // Notification server on the session's bus; noticeAfterALongCommand reads the bodies and icons
    // it received.
    test::NotificationService notices_;
};

void TestWindowAids::initTestCase()
{
    // If serving fails here, initTestCase fails, and QtTest then runs none of the tests.
    QVERIFY(notices_.Serve(session_.BusAddress()));
}

// Button2->click() is expected to return only once the Speichern command has ended, so the 10 ms
// poll fires while the command waits inside it. The first tick that finds the waiting text sets
// waited and runs meanwhile while the command still runs. Only then does it thaw the keyring, so
// whatever meanwhile does happens before the save can end.
void TestWindowAids::SaveSlowly(TForm1 &form, const std::function<void()> &meanwhile)
{
    form.Edit2->setText(QStringLiteral("42"));
    form.Edit3->setText(QStringLiteral("slow-token"));
    // From here on the keyring does not answer, which keeps the command waiting until Thaw.
    session_.Freeze();
    // Once the window says that it waits (after a second), meanwhile; then the keyring answers.
    bool waited = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, &form, [&] {
        // The text is matched exactly, ellipsis included; other statuses, before or after the
        // wait, are ignored. waited keeps meanwhile from running twice.
        if (waited || form.StatusLabel1->text() != QStringLiteral("Warte auf den Schlüsselbund …"))
            return;
        waited = true;
        if (meanwhile)
            meanwhile();
        session_.Thaw();
    });
    poll.start(10);
    form.Button2->click();
    // If the waiting text never appeared, the keyring is thawed anyway, so the shared session is
    // not left frozen for later tests; QVERIFY then fails.
    if (!waited)
        session_.Thaw();
    QVERIFY(waited);
}

// Checks that the status line wraps a caption far wider than itself, stays when the panel above it
// collapses, and ignores a title that is not a command's.
void TestWindowAids::statusLineHoldsTheWholeCaption()
{
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The label sits in the panel group, not in the collapsible panel, which is why it must stay
    // visible when the panel collapses later.
    QCOMPARE(form.StatusLabel1->parentWidget(), form.CategoryPanelGroup1);
    QVERIFY(form.StatusLabel1->wordWrap());
    QCOMPARE(form.StatusLabel1->text(), QString());
    // What a Graph crawl says while it waits out a rate limit, wider than the whole window.
    const QString status =
        QStringLiteral("1234 Bilder gefunden / gecrawled – Grenze der Graph API erreicht, weiter in 59:58");
    // SetCaptionNow sets the window caption; the line is expected to show it without the leading
    // program title and space.
    SetCaptionNow(&form, ProgramTitle + u' ' + status);
    // Three lines and more in the panel's width.
    QVERIFY(form.StatusLabel1->fontMetrics().horizontalAdvance(status) > 2 * form.StatusLabel1->width());
    QCOMPARE(form.StatusLabel1->text(), status);
    // Retried, because the layout grows the label only after its text changes; its height must
    // reach what the wrapped text needs at the current width.
    QTRY_VERIFY(form.StatusLabel1->height() >= form.StatusLabel1->heightForWidth(form.StatusLabel1->width()));
    // With the width held between 180 and 200 pixels, the text can fit only by wrapping.
    QVERIFY(form.StatusLabel1->width() <= 200 && form.StatusLabel1->width() >= 180);
    // The label lies below the panel, so it does not overlap it, and ends inside the group, so it
    // is not cut off.
    QVERIFY(form.StatusLabel1->geometry().top() >= form.CategoryPanel1->geometry().bottom());
    QVERIFY(form.StatusLabel1->geometry().bottom() < form.CategoryPanelGroup1->height());
    // The panel collapsed: the line stays.
    form.CategoryPanel1->SetCollapsed(true);
    QTRY_VERIFY(form.StatusLabel1->isVisible());
    QCOMPARE(form.StatusLabel1->text(), status);
    // A caption that is not a command's, as the one before the first command, is not shown.
    form.setWindowTitle(QStringLiteral("Form1"));
    QCOMPARE(form.StatusLabel1->text(), status);
}

// Checks what the caption and status line say around a Speichern whose keyring answer is late, and
// that no box opens.
void TestWindowAids::statusLineAfterSpeichern()
{
    test::TempProgramDir dir;
    test::ModalWatcher watcher;
    TForm1 form(InFolder(dir));
    form.show();
    // The startup keyring read must be over before SaveSlowly freezes the keyring.
    QTRY_VERIFY_WITH_TIMEOUT(!form.TokenReadPending(), 20000);
    // A previous command's count, which the new command has to clear when it starts.
    SetCaptionNow(&form, ProgramTitle + QStringLiteral(" 3 Bilder gefunden / gecrawled"));
    QString captionWhileWaiting;
    SaveSlowly(form, [&] { captionWhileWaiting = form.windowTitle(); });
    // The last command's text went when this one started; the keyring's wait was said, then the end.
    QCOMPARE(captionWhileWaiting, ProgramTitle + QStringLiteral(" Warte auf den Schlüsselbund …"));
    QCOMPARE(form.StatusLabel1->text(), QStringLiteral("Gespeichert."));
    // A save that succeeds opens no box.
    QCOMPARE(watcher.Texts(), QStringList());
}

void TestWindowAids::enterPressesTheButton_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Enter") << int(Qt::Key_Enter);
}

// Return and Enter on the focused Button1 must start its command exactly once. Without an account,
// that crawl ends in a single box.
void TestWindowAids::enterPressesTheButton()
{
    QFETCH(int, key);
    test::TempProgramDir dir;
    test::ModalWatcher watcher;
    TForm1 form(InFolder(dir));
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    for (QPushButton *button : {form.Button1, form.Button2, form.Button3})
        QVERIFY(button->autoDefault());
    int started = 0;
    const QMetaObject::Connection counting =
        connect(&CommandEvents::Instance(), &CommandEvents::started, this, [&started] { ++started; });
    form.Button1->setFocus();
    QTest::keyClick(form.Button1, Qt::Key(key));
    QTRY_COMPARE(started, 1);
    // The command must be over before the boxes are counted.
    QTRY_VERIFY(!form.Command());
    // The crawl ran: without an account it says so.
    QCOMPARE(watcher.Boxes().size(), size_t(1));
    // Without this, a later test's command would increment this test's gone local through the
    // lambda's reference.
    disconnect(counting);
}

// While Speichern waits, Button2 reads Abbrechen, and Return on it stops the command. The command
// then ends with the box saying that the save's result is still open.
void TestWindowAids::returnStopsTheRunningCommand()
{
    test::TempProgramDir dir;
    test::ModalWatcher watcher;
    TForm1 form(InFolder(dir));
    QVERIFY(ShowActiveAndRead(form));
    QString buttonWhileWaiting;
    SaveSlowly(form, [&] {
        buttonWhileWaiting = form.Button2->text();
        form.Button2->setFocus();
        QTest::keyClick(form.Button2, Qt::Key_Return);
    });
    QCOMPARE(buttonWhileWaiting, QStringLiteral("Abbrechen"));
    QCOMPARE(watcher.Texts(), QStringList{QStringLiteral("Ob das Access-Token gespeichert wurde, ist noch offen.")});
    // Waits up to 20 s until no keyring read is pending before the window is destroyed.
    QTRY_VERIFY_WITH_TIMEOUT(!form.TokenReadPending(), 20000);
}

void TestWindowAids::tabKeysFromAnywhere_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("focus");
    // Each row gives the key, the modifiers, and the objectName of the widget that gets focus;
    // Ctrl+Shift+Tab arrives as Key_Backtab.
    QTest::newRow("Ctrl+Tab in Edit2") << int(Qt::Key_Tab) << int(Qt::ControlModifier) << "Edit2";
    QTest::newRow("Ctrl+Tab in Memo2") << int(Qt::Key_Tab) << int(Qt::ControlModifier) << "Memo2";
    QTest::newRow("Ctrl+PgDown on Button1") << int(Qt::Key_PageDown) << int(Qt::ControlModifier) << "Button1";
    QTest::newRow("Ctrl+Shift+Tab in Edit3")
        << int(Qt::Key_Backtab) << int(Qt::ControlModifier | Qt::ShiftModifier) << "Edit3";
    QTest::newRow("Ctrl+PgUp in Memo2") << int(Qt::Key_PageUp) << int(Qt::ControlModifier) << "Memo2";
}

// Ctrl with Tab, Shift+Tab, PgDown or PgUp switches PageControl1's tab from whichever field has
// focus.
void TestWindowAids::tabKeysFromAnywhere()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, focus);
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    // The widget is found by objectName, so each row's focus must name a child of the form.
    auto *widget = form.findChild<QWidget *>(focus);
    QVERIFY(widget);
    widget->setFocus();
    QTest::keyClick(widget, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    // Two tabs: forward and back both lead to "Bilder", and once more back to "Daten".
    QCOMPARE(form.PageControl1->tabText(form.PageControl1->currentIndex()), QStringLiteral("Bilder"));
    // The first press may have hidden the focused widget along with its page; in that case the
    // second press goes to the tab widget itself.
    QTest::keyClick(widget->isVisible() ? widget : form.PageControl1, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(form.PageControl1->tabText(form.PageControl1->currentIndex()), QStringLiteral("Daten"));
}

// A Ctrl+Tab pressed during the running Speichern is applied at once, not queued until the command
// ends.
void TestWindowAids::tabKeysDuringACommand()
{
    test::TempProgramDir dir;
    test::ModalWatcher watcher;
    TForm1 form(InFolder(dir));
    QVERIFY(ShowActiveAndRead(form));
    QString shownDuring;
    bool running = false;
    SaveSlowly(form, [&] {
        // Recorded inside meanwhile, which shows that the key came while a command was running.
        running = form.Command() != nullptr;
        QTest::keyClick(form.Edit2, Qt::Key_Tab, Qt::ControlModifier);
        shownDuring = form.PageControl1->tabText(form.PageControl1->currentIndex());
    });
    QVERIFY(running);
    QCOMPARE(shownDuring, QStringLiteral("Bilder"));
    // The key was taken by the shortcut, not held for the field until the end.
    QCOMPARE(form.PageControl1->currentIndex(), 1);
}

// Field names come from their labels through buddies. The progress bar's name follows the crawl
// page or the download count, and the status line's name is the caption without the title.
void TestWindowAids::accessibleNames()
{
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(QAccessible::queryAccessibleInterface(form.Edit2)->text(QAccessible::Name),
             QStringLiteral("Instagram-Account-ID"));
    QCOMPARE(QAccessible::queryAccessibleInterface(form.Edit3)->text(QAccessible::Name),
             QStringLiteral("Access-Token"));
    QCOMPARE(form.Label1->buddy(), form.Edit2);
    QCOMPARE(form.Label2->buddy(), form.Edit3);
    // ShowCrawlProgress(2) names the bar by page; ShowDownloadProgress(3, 60) names it by count
    // out of the total.
    form.Progress().ShowCrawlProgress(2);
    QCOMPARE(QAccessible::queryAccessibleInterface(form.ProgressBar1)->text(QAccessible::Name),
             QStringLiteral("Seite 2"));
    form.Progress().ShowDownloadProgress(3, 60);
    QCOMPARE(QAccessible::queryAccessibleInterface(form.ProgressBar1)->text(QAccessible::Name),
             QStringLiteral("3 von 60"));
    SetCaptionNow(&form, ProgramTitle + QStringLiteral(" Download: 3 / 60"));
    QCOMPARE(QAccessible::queryAccessibleInterface(form.StatusLabel1)->text(QAccessible::Name),
             QStringLiteral("Download: 3 / 60"));
}

// Fills the token field and walks every accessible text of the window. None of them may contain
// the token's distinctive part, and the field's own name must be among them, which shows that the
// walk reached the field.
void TestWindowAids::tokenNeverOnTheAccessibilityBus()
{
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QTRY_VERIFY_WITH_TIMEOUT(!form.TokenReadPending(), 20000);
    const QString token = QStringLiteral("IGQVJ-secret-token-4711");
    form.Edit3->setText(token);
    form.Edit3->setFocus();
    const QStringList texts = test::AccessibleTexts(QAccessible::queryAccessibleInterface(&form));
    QVERIFY(texts.contains(QStringLiteral("Access-Token")));
    for (const QString &text : texts)
        QVERIFY2(!text.contains(QStringLiteral("secret")), qPrintable(text));
}

// Checks each menu: every item that is not a separator has an ampersand letter, and no two items
// of one menu share a letter, compared without case.
void TestWindowAids::everyMenuItemHasALetterOfItsOwn()
{
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    QMap<QString, QList<QAction *>> menus;
    // The window need not be shown; its menus exist once it is built.
    CollectMenus(QStringLiteral("Menüleiste"), form.MainMenu1->actions(), menus);
    // At least the bar, "Programm", "Schnittstelle" and "Hilfe".
    QVERIFY(menus.size() >= 4);
    for (auto menu = menus.cbegin(); menu != menus.cend(); ++menu) {
        QMap<int, QString> itemOf;
        for (const QAction *item : menu.value()) {
            if (item->isSeparator())
                continue;
            // What the menu itself matches a pressed letter with.
            const QKeySequence mnemonic = QKeySequence::mnemonic(item->text());
            const QString where = menu.key() + QStringLiteral(": ") + item->text();
            QVERIFY2(!mnemonic.isEmpty(), qPrintable(where + QStringLiteral(" has no letter")));
            // The first key's code is taken as a UTF-16 unit and uppercased, so &a and &A count as
            // the same letter.
            const int letter = QChar(char16_t(mnemonic[0].key())).toUpper().unicode();
            QVERIFY2(!itemOf.contains(letter),
                     qPrintable(where + QStringLiteral(" shares its letter with ") + itemOf.value(letter)));
            // The item's text is stored under its letter, so a later clash can name it.
            itemOf.insert(letter, item->text());
        }
    }
}

// Opens Programm with Alt+P, presses the letter of Neue Bilder ergänzen in the open menu, and
// expects the action to fire once, the menu to close and the summary box for an empty list.
void TestWindowAids::letterStartsNeueBilderErgaenzen()
{
    test::TempProgramDir dir;
    test::ModalWatcher watcher;
    TForm1 form(InFolder(dir));
    QVERIFY(ShowActiveAndRead(form));
    // An empty list, so every count in the summary is zero.
    form.Memo2->Lines().SetText(QString());
    QSignalSpy triggered(form.NeueBilderErgaenzen1, &QAction::triggered);
    // Alt+P opens "Programm"; its letter in the open menu starts the command, whose summary says so.
    QTest::keyClick(&form, Qt::Key_P, Qt::AltModifier);
    QTRY_VERIFY(form.Programm1->isVisible());
    const QKeySequence letter = QKeySequence::mnemonic(form.NeueBilderErgaenzen1->text());
    QVERIFY(!letter.isEmpty());
    // The letter is sent in lower case, as typed, to the open menu.
    QTest::keyClick(form.Programm1, QChar(char16_t(letter[0].key())).toLower().toLatin1());
    // The command runs through to its summary box; the trigger count is read only after that.
    QTRY_COMPARE(watcher.Texts().size(), 1);
    QCOMPARE(triggered.size(), 1);
    QVERIFY(!form.Programm1->isVisible());
    QCOMPARE(watcher.Texts().front(),
             QStringLiteral("Neue Bilder: 0 gespeichert, 0 schon vorhanden, 0 fehlgeschlagen."));
}

// The bar holds exactly Programm and Hilfe, and Hilfe holds the manual and the about box.
// Triggering the manual when no README is found says so in a box.
void TestWindowAids::helpMenu()
{
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    const QList<QAction *> menus = form.MainMenu1->actions();
    QCOMPARE(menus.size(), 2);
    QCOMPARE(menus[0], form.Programm1->menuAction());
    QCOMPARE(menus[1]->text(), QStringLiteral("&Hilfe"));
    QStringList items;
    for (const QAction *item : menus[1]->menu()->actions())
        items << item->text();
    QCOMPARE(items, (QStringList{QStringLiteral("&Anleitung (englisch)"), QStringLiteral("Über &Kalvuna")}));
    // Neither installed nor beside the test's program: said so.
    QCOMPARE(HelpMenu::ManualPath(), QString());
    test::ModalWatcher watcher;
    // The first Hilfe item is the manual.
    menus[1]->menu()->actions()[0]->trigger();
    QCOMPARE(watcher.Texts(), QStringList{QStringLiteral("Die Anleitung (README.md) ist nicht installiert.")});
}

// The about box shows HelpMenu::AboutText for ProgramDir, which after the window is built is the
// test's folder. It names the program and licence, gives the versions of Qt and the libraries, and
// ends with that folder in native separators.
void TestWindowAids::aboutBox()
{
    test::TempProgramDir dir;
    test::ModalWatcher watcher;
    TForm1 form(InFolder(dir));
    form.show();
    form.findChild<QAction *>(QStringLiteral("UeberKalvuna1"))->trigger();
    QCOMPARE(watcher.Boxes().size(), size_t(1));
    const QString text = watcher.Boxes().front().text;
    QCOMPARE(text, HelpMenu::AboutText(ProgramDir));
    QVERIFY(text.startsWith(QStringLiteral("Kalvuna 0.1b\n")));
    QVERIFY(text.contains(QStringLiteral("GPL-3.0-or-later")));
    // The Qt line must carry the runtime version from qVersion.
    QVERIFY(text.contains(QStringLiteral("\nQt ") + QLatin1String(qVersion()) + u'\n'));
    // Each library line is the name, a space and three dotted numbers, on a line of its own.
    QVERIFY2(text.contains(QRegularExpression(QStringLiteral("\nlibcurl \\d+\\.\\d+\\.\\d+\n"))), qPrintable(text));
    QVERIFY2(text.contains(QRegularExpression(QStringLiteral("\nOpenSSL \\d+\\.\\d+\\.\\d+\n"))), qPrintable(text));
    QVERIFY2(text.contains(QRegularExpression(QStringLiteral("\nexiv2 \\d+\\.\\d+\\.\\d+\n"))), qPrintable(text));
    QVERIFY(text.endsWith(QStringLiteral("Programm-Ordner: ") + QDir::toNativeSeparators(dir.Path())));
}

// The desktop file name and a built-in 48-pixel icon resource give the window an icon without
// relying on the machine's theme.
void TestWindowAids::windowIcon()
{
    test::TempProgramDir dir;
    TForm1 form(InFolder(dir));
    QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("org.kalvuna.Kalvuna"));
    QVERIFY(!form.windowIcon().isNull());
    // Built in: no theme of the test's machine needed.
    QCOMPARE(QIcon(QStringLiteral(":/icons/48/org.kalvuna.Kalvuna.png")).availableSizes(), QList<QSize>{QSize(48, 48)});
    QVERIFY(!form.windowIcon().pixmap(48, 48).isNull());
}

// Columns: whether the save's keyring wait outlasts the 800 ms, whether the command is stopped
// into its closing box, whether the window is active, and the notice body expected (empty for
// none).
void TestWindowAids::noticeAfterALongCommand_data()
{
    QTest::addColumn<bool>("slow");
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QString>("sent");
    const QString saved = QStringLiteral("Gespeichert.");
    const QString open = QStringLiteral("Ob das Access-Token gespeichert wurde, ist noch offen.");
    QTest::newRow("long, behind another window") << true << false << false << saved;
    // An active window gets no notice, however long the command runs.
    QTest::newRow("long, the window active") << true << false << true << QString();
    // The keyring is not frozen, so the save stays under 800 ms and sends nothing.
    QTest::newRow("short, behind another window") << false << false << false << QString();
    // Stopped, it ends with a box, which waits: said when the box opens, and once.
    QTest::newRow("long, ending with a box") << true << true << false << open;
    QTest::newRow("long, ending with a box, the window active") << true << true << true << QString();
}

// Runs Speichern slowly or quickly, with the window active or behind another one, then sends a
// marker notice. The bodies received up to the marker show which notice, if any, the command sent.
void TestWindowAids::noticeAfterALongCommand()
{
    QFETCH(bool, slow);
    QFETCH(bool, stopped);
    QFETCH(bool, active);
    QFETCH(QString, sent);
    test::TempProgramDir dir;
    test::ModalWatcher watcher;
    // "Long" is 800 ms here; the keyring's wait (a second and more) outlasts it, or does not come.
    TForm1 form(InFolder(dir, 800));
    form.show();
    // A second top-level window that can take activation away from the form.
    QWidget other;
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    (active ? static_cast<QWidget &>(form) : other).activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(active ? static_cast<QWidget *>(&form) : &other));
    QTRY_VERIFY_WITH_TIMEOUT(!form.TokenReadPending(), 20000);
    // Bodies from earlier rows are dropped, so only this row's notices count.
    notices_.bodies.clear();
    if (slow) {
        SaveSlowly(form, [&] {
            if (stopped)
                form.Button2->click();
        });
    } else {
        form.Edit2->setText(QStringLiteral("42"));
        form.Edit3->setText(QStringLiteral("quick-token"));
        form.Button2->click();
    }
    // The command is over, so any notice of its own was sent before the marker.
    QVERIFY(!form.Command());
    // A marker after it: the bus keeps the order of one sender's calls.
    SendDesktopNotice(QStringLiteral("marker"));
    QTRY_VERIFY_WITH_TIMEOUT(notices_.bodies.contains(QStringLiteral("marker")), 10000);
    QCOMPARE(notices_.bodies,
             sent.isEmpty() ? QStringList{QStringLiteral("marker")} : (QStringList{sent, QStringLiteral("marker")}));
    // The last icon is the marker's, sent through SendDesktopNotice, and it is the application's
    // desktop name.
    QCOMPARE(notices_.icons.last(), QStringLiteral("org.kalvuna.Kalvuna"));
}

int main(int argc, char *argv[])
{
    // The keyring session is started before QApplication exists; if it cannot start, the run exits
    // with 1 and no test runs.
    test::KeyringSession session;
    if (!session.Start()) {
        qCritical("no private keyring session: %s", qPrintable(session.Error()));
        return 1;
    }
    QApplication app(argc, argv);
    TestWindowAids test(session);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_windowaids.moc"
