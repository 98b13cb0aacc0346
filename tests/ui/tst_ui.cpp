/*
 * Qt Test cases for the program's UI helpers: the title taken from an executable path, the final
 * period added to error text, message boxes, the handler that turns an escaping exception into an
 * error box, the Memo that shows a LineBuffer, and a collapsing panel. Modal boxes are checked
 * either by a test::ModalWatcher made before the box opens or by a zero-delay timer that runs
 * inside the box's own event loop and accepts it. Memo tests change the text through Lines() and
 * then wait with QTRY macros, because the display follows the buffer later, not in the same call.
 * CommandScope and BeginUpdate/EndUpdate hold that update back.
 */
#include "platform/Failure.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/Pictures.h"
#include "ui/Command.h"
#include "ui/Controls.h"
#include "ui/Dialogs.h"
#include "ui/Fonts.h"

#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolButton>
#include <QtTest>

using namespace kalvuna;

// Each slot with a matching _data slot runs once per row that the _data slot adds, and reads that
// row's columns with QFETCH.
class TestUi : public QObject {
    Q_OBJECT
private slots:
    void applicationTitle_data();
    void applicationTitle();
    void errorBoxText_data();
    void errorBoxText();
    void messageBox();
    void boxDrawsTheTopsOfItsFirstLine_data();
    void boxDrawsTheTopsOfItsFirstLine();
    void errorBoxFromEscapingFailure_data();
    void errorBoxFromEscapingFailure();
    void handlerWithoutFailureShowsNothing();

    void memoDisplayRoundTrip_data();
    void memoDisplayRoundTrip();
    void memoShowsLoneBreaksAsCharacters();
    void memoTypingEndsLinesWithCrLf();
    void memoPasteEndsLinesWithCrLf();
    void memoRedrawsAfterTheCommand();
    void memoWaitsForEndUpdate();
    void memoFollowsAppendsDuringACommand();
    void memoScrollBars();
    void panelCollapses();
};

// One line against two, with marks above capitals and a descender below, so that both the top and
// the bottom of the first line are measured.
void TestUi::boxDrawsTheTopsOfItsFirstLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("Öffnen") << "Öffnen";
    QTest::newRow("capitals with dots and a descender") << "Ärger über Üblichgj";
    QTest::newRow("two lines") << "Öffnen\nÄnderung";
}

void TestUi::boxDrawsTheTopsOfItsFirstLine()
{
    QFETCH(QString, text);
    // The reference label and the box's label must draw with the same font for their ink-row
    // counts to be comparable.
    UseProgramFontEverywhere();
    // The same text in a label with room to spare above and below: all of its glyphs' rows.
    QLabel plain(text);
    // Twenty pixels more than the size hint keep every glyph row inside the grabbed image.
    plain.setFixedSize(plain.sizeHint() + QSize(20, 20));
    plain.setAlignment(Qt::AlignCenter);
    const int wanted = test::InkRows(plain.grab().toImage());
    // Without this, a blank rendering in both labels would give 0 == 0 and pass.
    QVERIFY(wanted > 0);

    // Stays -1 if the timer finds no box or no label, so the final QCOMPARE fails instead of
    // passing.
    int drawn = -1;
    // ShowMessageBox blocks in the box's modal loop, and a zero timer fires inside that loop.
    // Accepting the box is what lets ShowMessageBox return; a failing QVERIFY only leaves the
    // lambda.
    QTimer::singleShot(0, this, [&drawn] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        // "qt_msgbox_label" is the object name QMessageBox gives its text label.
        auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
        QVERIFY(label);
        drawn = test::InkRows(label->grab().toImage());
        box->accept();
    });
    ShowMessageBox(nullptr, text);
    QCOMPARE(drawn, wanted);
}

// The base name is cut at its first dot, and dots in directories are ignored. The first letter
// keeps its case and the rest is lowered, Unicode letters included: "/a.b/PRO.gram.exe" gives
// "Pro".
void TestUi::applicationTitle_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "/opt/x/kalvuna"
                           << "kalvuna";
    QTest::newRow("capital first stays") << "/opt/x/Kalvuna.exe"
                                         << "Kalvuna";
    QTest::newRow("rest lowered") << "/opt/x/KALVUNA"
                                  << "Kalvuna";
    QTest::newRow("cut before the first dot") << "/a.b/PRO.gram.exe"
                                              << "Pro";
    QTest::newRow("one letter") << "/bin/K.x"
                                << "K";
    QTest::newRow("umlaut lowered") << "C:/ÄÖÜ"
                                    << "Äöü";
}

void TestUi::applicationTitle()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(ApplicationTitleFor(path), title);
}

// The row names follow code-point order. A final character above '.', such as '/', a digit or a
// letter, gets a period. A final '.' or one below it, such as '!', ',' or '"', leaves the text as
// it is, and empty text stays empty.
void TestUi::errorBoxText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    QTest::newRow("letter gets a period") << "Permission denied"
                                          << "Permission denied.";
    QTest::newRow("period stays") << "Fertig."
                                  << "Fertig.";
    QTest::newRow("after the period in order") << "a/"
                                               << "a/.";
    QTest::newRow("before the period in order") << "Fehler!"
                                                << "Fehler!";
    QTest::newRow("comma sorts before") << "a,"
                                        << "a,";
    QTest::newRow("closing quote sorts before") << "Datei \"x\""
                                                << "Datei \"x\"";
    QTest::newRow("digit") << "Fehler 4"
                           << "Fehler 4.";
    QTest::newRow("empty") << ""
                           << "";
}

void TestUi::errorBoxText()
{
    QFETCH(QString, message);
    QFETCH(QString, text);
    QCOMPARE(WithFinalPeriod(message), text);
}

void TestUi::messageBox()
{
    // Shown so the box opens over a visible parent window.
    QWidget parent;
    parent.show();
    test::ModalWatcher watcher;
    ShowMessageBox(&parent, QStringLiteral("Error while downloading Memo2"));
    // The watcher must exist before ShowMessageBox is called, so it records the box that opens
    // during the call.
    QCOMPARE(watcher.Boxes().size(), size_t(1));
    const test::SeenBox &box = watcher.Boxes().front();
    QCOMPARE(box.title, ApplicationTitle());
    QCOMPARE(box.text, QStringLiteral("Error while downloading Memo2"));
    // A plain message box has no icon; the error box from RunHandler is expected to show Critical
    // instead.
    QCOMPARE(box.icon, QMessageBox::NoIcon);
    QCOMPARE(box.buttons, QStringList{QStringLiteral("OK")});
    QVERIFY(box.modal);
}

// kind picks what the handler throws: 0 a Failure, 1 a std::exception, 2 something that is
// neither.
void TestUi::errorBoxFromEscapingFailure_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("Failure") << 0 << "Datei \"/x/account.txt\" kann nicht erstellt werden. Permission denied.";
    // The expected texts pass through the same period rule: "kaputt" becomes "kaputt.".
    QTest::newRow("std::exception") << 1 << "kaputt.";
    QTest::newRow("anything else") << 2 << "Unbekannter Fehler.";
}

void TestUi::errorBoxFromEscapingFailure()
{
    QFETCH(int, kind);
    QFETCH(QString, text);
    QWidget parent;
    parent.show();
    test::ModalWatcher watcher;
    // Should anything escape, QtTest would fail the row.
    RunHandler(&parent, [&] {
        if (kind == 0)
            throw Failure(QStringLiteral("Datei \"/x/account.txt\" kann nicht erstellt werden. Permission denied"));
        if (kind == 1)
            throw std::runtime_error("kaputt");
        // An int, which is neither a Failure nor a std::exception, reaches the catch-all path and
        // its fixed text.
        throw 42;
    });
    QCOMPARE(watcher.Boxes().size(), size_t(1));
    const test::SeenBox &box = watcher.Boxes().front();
    QCOMPARE(box.title, ApplicationTitle());
    QCOMPARE(box.text, text);
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons, QStringList{QStringLiteral("OK")});
}

void TestUi::handlerWithoutFailureShowsNothing()
{
    test::ModalWatcher watcher;
    int runs = 0;
    RunHandler(nullptr, [&] { ++runs; });
    // Gives any box that would be opened through the event loop, rather than at once, its chance
    // to appear.
    QCoreApplication::processEvents();
    QCOMPARE(runs, 1);
    QVERIFY(watcher.Boxes().empty());
}

// The cases cover lone CR and LF, a CR directly before CRLF, empty lines, and no final break, so
// every break form must survive display and read-back unchanged.
void TestUi::memoDisplayRoundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("lines") << "Memo2\r\n";
    QTest::newRow("no final break") << "a\r\nb";
    QTest::newRow("lone CR and LF") << "a\rb\nc\r\n\n\r";
    QTest::newRow("CR before break") << "a\r\r\n";
    QTest::newRow("empty lines") << "\r\n\r\n";
    QTest::newRow("tab and nbsp") << "a\tb\u00A0c";
}

void TestUi::memoDisplayRoundTrip()
{
    QFETCH(QString, text);
    Memo memo;
    memo.show();
    memo.Lines().SetText(text);
    // QTextDocument keeps blocks apart with U+2029 in toRawText, so the '\n' of the display form
    // is mapped to it before comparing.
    QTRY_COMPARE(memo.document()->toRawText(), Memo::ToDisplay(text).replace(u'\n', QChar::ParagraphSeparator));
    // Read back from what the display holds, as after an edit by the user.
    QTextCursor cursor(memo.document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QStringLiteral("x"));
    cursor.deletePreviousChar();
    QCOMPARE(memo.Lines().Text(), text);
}

void TestUi::memoShowsLoneBreaksAsCharacters()
{
    Memo memo;
    memo.show();
    // Only CRLF starts a new block. A lone CR is shown as U+240D and a lone LF as U+240A, so this
    // text gives two blocks.
    memo.Lines().SetText(QStringLiteral("a\rb\r\nc\nd"));
    QTRY_COMPARE(memo.document()->blockCount(), 2);
    QCOMPARE(memo.document()->firstBlock().text(), QStringLiteral("a\u240Db"));
    QCOMPARE(memo.document()->lastBlock().text(), QStringLiteral("c\u240Ad"));
}

void TestUi::memoTypingEndsLinesWithCrLf()
{
    Memo memo;
    memo.show();
    memo.Lines().Clear();
    // Waits until Clear has reached the display, so the typed keys are not overwritten by a later
    // refresh.
    QTRY_VERIFY(memo.toPlainText().isEmpty());
    QTest::keyClicks(&memo, QStringLiteral("http://h/a_7.jpg"));
    QTest::keyClick(&memo, Qt::Key_Return);
    QTest::keyClicks(&memo, QStringLiteral("zwei"));
    // Return in the display reads back as CRLF, and no trailing break follows the last typed line,
    // so Count() is 2.
    QCOMPARE(memo.Lines().Text(), QStringLiteral("http://h/a_7.jpg\r\nzwei"));
    QCOMPARE(memo.Lines().Count(), 2);
}

void TestUi::memoPasteEndsLinesWithCrLf()
{
    Memo memo;
    memo.show();
    memo.Lines().Clear();
    QTRY_VERIFY(memo.toPlainText().isEmpty());
    // Mixed LF, CRLF and lone CR in the clipboard. Unlike SetText, which keeps lone breaks as
    // characters, paste turns every one into CRLF.
    QGuiApplication::clipboard()->setText(QStringLiteral("eins\nzwei\r\ndrei\rvier"));
    memo.paste();
    QCOMPARE(memo.Lines().Text(), QStringLiteral("eins\r\nzwei\r\ndrei\r\nvier"));
}

void TestUi::memoRedrawsAfterTheCommand()
{
    Memo memo;
    memo.show();
    {
        // The outermost CommandScope signals started when it is made and ended when it is
        // destroyed. The memo is expected to hold the new text until then.
        CommandScope command;
        memo.Lines().SetText(QStringLiteral("neu\r\n"));
        // Processing events and waiting 80 ms gives any timer-driven refresh a chance, so the
        // still-empty display shows the update really is held.
        QCoreApplication::processEvents();
        QTest::qWait(80);
        // While the command runs the display keeps its old content.
        QCOMPARE(memo.toPlainText(), QString());
    }
    // Shown as the command ends, not later.
    QCOMPARE(memo.toPlainText(), QStringLiteral("neu\n"));
}

// Like a command, but at buffer level. After EndUpdate the display only has to catch up eventually
// (QTRY), not at once.
void TestUi::memoWaitsForEndUpdate()
{
    Memo memo;
    memo.show();
    LineBuffer &lines = memo.Lines();
    lines.BeginUpdate();
    lines.Append(QStringLiteral("a"));
    QTest::qWait(80);
    QCOMPARE(memo.toPlainText(), QString());
    lines.EndUpdate();
    QTRY_COMPARE(memo.toPlainText(), QStringLiteral("a\n"));
}

void TestUi::memoFollowsAppendsDuringACommand()
{
    Memo memo;
    memo.resize(200, 120);
    // Turns wrapping off, so each line takes one row and the vertical scroll range grows with the
    // line count.
    memo.ShowBothScrollBars();
    memo.Lines().SetText(QStringLiteral("alt\r\n"));
    memo.show();
    QTRY_COMPARE(memo.toPlainText(), QStringLiteral("alt\n"));
    // Each change of the document: where, how much went, how much came.
    QList<QList<int>> changes;
    // contentsChange reports the position, the characters removed and the characters added of each
    // edit.
    connect(memo.document(), &QTextDocument::contentsChange, &memo, [&](int at, int removed, int added) {
        changes.append({at, removed, added});
    });
    {
        CommandScope command;
        LineBuffer &lines = memo.Lines();
        lines.Clear();
        QTRY_COMPARE(memo.toPlainText(), QString());
        // Cleared after the Clear has shown, so what is recorded from here on comes from the
        // appends.
        changes.clear();
        for (int i = 0; i < 40; ++i)
            lines.Append(QStringLiteral("zeile %1").arg(i));
        QTRY_COMPARE(memo.toPlainText(), Memo::ToDisplay(lines.Text()));
        // Scrolled to the end, which shows the last line.
        QCOMPARE(memo.verticalScrollBar()->value(), memo.verticalScrollBar()->maximum());
        // With 40 lines in 120 pixels the bar must have a range, or the value == maximum check
        // above would prove nothing.
        QVERIFY(memo.verticalScrollBar()->maximum() > 0);
        lines.Append(QStringLiteral("a\rb"));
        lines.Append(QStringLiteral("c\nd"));
        QTRY_COMPARE(memo.toPlainText(), Memo::ToDisplay(lines.Text()));
        // A page of many lines is shown in steps, each a short pause of the event loop.
        const qsizetype before = changes.size();
        // 20 000 appends during one command. The display must reach them within 10 s, in at least
        // two separate changes.
        for (int i = 0; i < 20'000; ++i)
            lines.Append(QStringLiteral("viel %1").arg(i));
        QTRY_COMPARE_WITH_TIMEOUT(memo.toPlainText(), Memo::ToDisplay(lines.Text()), 10'000);
        QVERIFY2(changes.size() - before >= 2, qPrintable(QString::number(changes.size() - before)));
        // Only added at the end, never set as a whole.
        for (const QList<int> &change : changes)
            QVERIFY2(change[1] == 0 || (change[0] == 0 && change[1] == change[2]),
                     qPrintable(QString::number(change[1])));
        // A line taken out is shown when the command ends, not before.
        lines.Delete(0);
        // Two follow intervals give the follow timer at least one run. The first line still shown
        // proves that deletes, unlike appends, wait for the end of the command.
        QTest::qWait(2 * Memo::FollowIntervalMs);
        QVERIFY(memo.toPlainText().startsWith(QStringLiteral("zeile 0\n")));
    }
    // Once the scope closes, the display matches the buffer exactly, with the first line gone.
    QCOMPARE(memo.toPlainText(), Memo::ToDisplay(memo.Lines().Text()));
    QVERIFY(memo.toPlainText().startsWith(QStringLiteral("zeile 1\n")));
}

void TestUi::memoScrollBars()
{
    Memo memo;
    memo.resize(200, 120);
    // A single 400-character line with no spaces, shown 200 pixels wide.
    memo.Lines().SetText(QString(400, u'x'));
    memo.show();
    // The width must be real before wrapping into several layout lines can be checked.
    QVERIFY(QTest::qWaitForWindowExposed(&memo));
    QTRY_COMPARE(memo.toPlainText().size(), 400);
    // Wrapped at first: the one line takes several rows, and nothing scrolls sideways.
    QTRY_VERIFY(memo.document()->firstBlock().layout()->lineCount() > 1);
    QVERIFY(!memo.horizontalScrollBar()->isVisible());

    memo.ShowBothScrollBars();
    // After ShowBothScrollBars the line is no longer wrapped, which is what makes the horizontal
    // bar appear with a range.
    QTRY_COMPARE(memo.document()->firstBlock().layout()->lineCount(), 1);
    QVERIFY(memo.horizontalScrollBar()->isVisible());
    QVERIFY(memo.horizontalScrollBar()->maximum() > 0);
    // Shown although one line is far from filling the height.
    QVERIFY(memo.verticalScrollBar()->isVisible());
}

void TestUi::panelCollapses()
{
    // 225 is the expanded height; collapsed, the panel shrinks to its header's size hint.
    CategoryPanel panel(QStringLiteral("Einstellungen"), 225);
    panel.show();
    QCOMPARE(panel.height(), 225);
    QTest::mouseClick(panel.Header(), Qt::LeftButton);
    QVERIFY(panel.IsCollapsed());
    QVERIFY(!panel.Content()->isVisible());
    QCOMPARE(panel.height(), panel.Header()->sizeHint().height());
    // A second click on the header restores both the content and the full 225 height.
    QTest::mouseClick(panel.Header(), Qt::LeftButton);
    QVERIFY(!panel.IsCollapsed());
    QVERIFY(panel.Content()->isVisible());
    QCOMPARE(panel.height(), 225);
}

// QTEST_MAIN creates the QApplication and runs every private slot. The .moc include is needed
// because the Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(TestUi)
#include "tst_ui.moc"
