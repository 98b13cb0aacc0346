/*
 * Checks LineBuffer, a text split into lines only at CR LF pairs, for counting, reading single
 * lines, appending, deleting, turning every line-break style into CR LF, saving and loading files,
 * and nesting update brackets. Several tests read Count or Line before changing the buffer. They
 * then compare with a freshly built buffer, so the line index kept after a change must match one
 * built from the resulting text.
 */
#include "platform/LineBuffer.h"
#include "tests/support/TempProgramDir.h"

#include <QtTest>

using kalvuna::LineBuffer;

namespace {
const QString CrLf = QStringLiteral("\r\n");
}

class TestLineBuffer : public QObject {
    Q_OBJECT
private slots:
    void count_data();
    void count();
    void line_data();
    void line();
    void lineIsCutTo4096();
    void append_data();
    void append();
    void appendKeepsIndexInStep();
    void deleteLine_data();
    void deleteLine();
    void normalizeLineBreaks_data();
    void normalizeLineBreaks();
    void saveAndLoad();
    void saveEmptyGivesEmptyFile();
    void updatesNest();
};

void TestLineBuffer::count_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count");
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("a") << "a" << 1;
    // A final CR LF ends the last line without opening another, so "a" counts as one line with or
    // without it.
    QTest::newRow("a CRLF") << "a\r\n" << 1;
    // The second CR LF after "a" closes an empty line, giving two.
    QTest::newRow("a CRLF CRLF") << "a\r\n\r\n" << 2;
    QTest::newRow("CRLF alone") << "\r\n" << 1;
    QTest::newRow("lone CR and LF are characters") << "a\rb\nc" << 1;
    // Of CR CR LF only the last pair breaks; the first CR stays inside line one.
    QTest::newRow("CR CR LF") << "a\r\r\nb" << 2;
    QTest::newRow("LF CR is no break") << "a\n\rb" << 1;
    QTest::newRow("three lines, last open") << "a\r\nb\r\nc" << 3;
}

void TestLineBuffer::count()
{
    QFETCH(QString, text);
    QFETCH(int, count);
    QCOMPARE(LineBuffer(text).Count(), count);
}

void TestLineBuffer::line_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("line");
    QTest::newRow("first") << "a\r\nb\r\n" << 0 << "a";
    QTest::newRow("second") << "a\r\nb\r\n" << 1 << "b";
    // Any index outside 0 to Count-1, including Count itself and negatives, reads as an empty
    // string.
    QTest::newRow("at count") << "a\r\nb\r\n" << 2 << "";
    QTest::newRow("beyond count") << "a\r\nb" << 7 << "";
    QTest::newRow("negative") << "a" << -1 << "";
    QTest::newRow("empty middle line") << "a\r\n\r\nc" << 1 << "";
    QTest::newRow("last line without break") << "a\r\nbc" << 1 << "bc";
    QTest::newRow("lone CR kept") << "x\ry\r\nz" << 0 << "x\ry";
    QTest::newRow("CR before the break kept") << "x\r\r\nz" << 0 << "x\r";
    QTest::newRow("LF after the break kept") << "x\r\n\nz" << 1 << "\nz";
}

void TestLineBuffer::line()
{
    QFETCH(QString, text);
    QFETCH(int, index);
    QFETCH(QString, line);
    QCOMPARE(LineBuffer(text).Line(index), line);
}

void TestLineBuffer::lineIsCutTo4096()
{
    const QString longLine = QString(5000, u'x') + u'y';
    LineBuffer buffer(QStringLiteral("a\r\n") + longLine + CrLf);
    // Line gives the first 4096 characters of the 5001-character line, dropping the final "y",
    // while FullLine's view holds all 5001.
    QCOMPARE(buffer.Line(1), QString(4096, u'x'));
    QCOMPARE(buffer.FullLine(1).toString(), longLine);
    QCOMPARE(buffer.Count(), 2);
    // The cut is only on reading: the text keeps every character.
    QVERIFY(buffer.Text().contains(longLine));
}

void TestLineBuffer::append_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("appended");
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("count");
    QTest::newRow("to empty") << ""
                              << "a"
                              << "a\r\n"
                              << 1;
    QTest::newRow("after a break") << "a\r\n"
                                   << "b"
                                   << "a\r\nb\r\n"
                                   << 2;
    // The rows expect this: on text without a final break, Append puts CR LF before the new line
    // and none after. Text that is empty or ends in a break gets the line followed by CR LF.
    QTest::newRow("to a text without final break") << "a"
                                                   << "b"
                                                   << "a\r\nb" << 2;
    // A lone CR is no break, so appending after it adds a full CR LF next to it, giving CR CR LF.
    QTest::newRow("after a lone CR") << "a\r"
                                     << "b"
                                     << "a\r\r\nb" << 2;
    QTest::newRow("empty line") << "a\r\n"
                                << ""
                                << "a\r\n\r\n"
                                << 2;
    // Breaks inside the appended string stay, so this single Append adds two lines.
    QTest::newRow("a line holding a break") << ""
                                            << "x\r\ny"
                                            << "x\r\ny\r\n"
                                            << 2;
}

void TestLineBuffer::append()
{
    QFETCH(QString, before);
    QFETCH(QString, appended);
    QFETCH(QString, after);
    QFETCH(int, count);
    LineBuffer buffer(before);
    buffer.Count(); // indexed before the append, so the index must follow it
    buffer.Append(appended);
    QCOMPARE(buffer.Text(), after);
    QCOMPARE(buffer.Count(), count);
    QCOMPARE(LineBuffer(after).Count(), count);
}

void TestLineBuffer::appendKeepsIndexInStep()
{
    LineBuffer buffer;
    for (int i = 0; i < 1000; ++i) {
        buffer.Append(QString::number(i));
        if (i % 97 == 0)
            QCOMPARE(buffer.Line(i / 2), QString::number(i / 2));
    }
    QCOMPARE(buffer.Count(), 1000);
    QCOMPARE(buffer.Line(999), QStringLiteral("999"));
    // Each append after the first lands on text ending in CR LF, so the text keeps ending in a
    // break.
    QVERIFY(buffer.Text().endsWith(QStringLiteral("998\r\n999\r\n")));
}

void TestLineBuffer::deleteLine_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("after");
    QTest::newRow("first") << "a\r\nb\r\nc\r\n" << 0 << "b\r\nc\r\n";
    QTest::newRow("middle") << "a\r\nb\r\nc\r\n" << 1 << "a\r\nc\r\n";
    QTest::newRow("last with break") << "a\r\nb\r\n" << 1 << "a\r\n";
    // Deleting a last line that has no break of its own leaves the break of the line before it.
    QTest::newRow("last without break") << "a\r\nb" << 1 << "a\r\n";
    QTest::newRow("only line without break") << "a" << 0 << "";
    QTest::newRow("beyond the end") << "a\r\nb" << 2 << "a\r\nb";
    QTest::newRow("negative") << "a\r\n" << -1 << "a\r\n";
    QTest::newRow("line with lone CR") << "x\ry\r\nz" << 0 << "z";
}

void TestLineBuffer::deleteLine()
{
    QFETCH(QString, before);
    QFETCH(int, index);
    QFETCH(QString, after);
    LineBuffer buffer(before);
    buffer.Delete(index);
    QCOMPARE(buffer.Text(), after);
    // The index after a delete agrees with a fresh one.
    const LineBuffer fresh(after);
    QCOMPARE(buffer.Count(), fresh.Count());
    // The loop runs up to Count inclusive, so the empty read past the end is compared too.
    for (qsizetype i = 0; i <= fresh.Count(); ++i)
        QCOMPARE(buffer.Line(i), fresh.Line(i));
}

void TestLineBuffer::normalizeLineBreaks_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("normalized");
    QTest::newRow("CRLF stays") << "a\r\nb"
                                << "a\r\nb";
    QTest::newRow("LF") << "a\nb\n"
                        << "a\r\nb\r\n";
    QTest::newRow("CR") << "a\rb"
                        << "a\r\nb";
    // LF and CR each become a break of their own while CR LF stays one break. In the mixed row, CR
    // CR LF therefore becomes two breaks.
    QTest::newRow("LF CR is two breaks") << "a\n\rb"
                                         << "a\r\n\r\nb";
    QTest::newRow("mixed") << "1\r\n2\n3\r4\r\r\n5"
                           << "1\r\n2\r\n3\r\n4\r\n\r\n5";
}

void TestLineBuffer::normalizeLineBreaks()
{
    QFETCH(QString, text);
    QFETCH(QString, normalized);
    QCOMPARE(LineBuffer::NormalizeLineBreaks(text), normalized);
}

void TestLineBuffer::saveAndLoad()
{
    kalvuna::test::TempProgramDir dir;
    LineBuffer buffer(QStringLiteral("eins\r\nzwei\rdrei\nvier ä€😀"));
    buffer.SaveToFile(dir.File("out.txt"));
    // Written exactly: nothing added at the end, lone CR and LF as they are, UTF-8 without a mark.
    QCOMPARE(dir.Read("out.txt"), QByteArray("eins\r\nzwei\rdrei\nvier \xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"));

    // The buffer starts with other text, which loading must replace. Loading also turns the lone
    // CR and LF into CR LF, giving four lines.
    LineBuffer loaded(QStringLiteral("old\r\n"));
    loaded.LoadFromFile(dir.File("out.txt"));
    QCOMPARE(loaded.Text(), QStringLiteral("eins\r\nzwei\r\ndrei\r\nvier ä€😀"));
    QCOMPARE(loaded.Count(), 4);
}

void TestLineBuffer::saveEmptyGivesEmptyFile()
{
    kalvuna::test::TempProgramDir dir;
    // The file already holds text, so saving an empty buffer must truncate it rather than skip
    // writing.
    dir.Write("out.txt", "left over");
    LineBuffer().SaveToFile(dir.File("out.txt"));
    QVERIFY(dir.Exists("out.txt"));
    QCOMPARE(dir.Read("out.txt"), QByteArray());
}

void TestLineBuffer::updatesNest()
{
    LineBuffer buffer;
    QVERIFY(!buffer.IsUpdating());
    buffer.BeginUpdate();
    // Two begins need two ends: after one EndUpdate the buffer still counts as updating.
    buffer.BeginUpdate();
    buffer.EndUpdate();
    QVERIFY(buffer.IsUpdating());
    // An Append made while updating is in the text after the last EndUpdate.
    buffer.Append(QStringLiteral("a"));
    buffer.EndUpdate();
    QVERIFY(!buffer.IsUpdating());
    QCOMPARE(buffer.Text(), QStringLiteral("a\r\n"));
}

QTEST_GUILESS_MAIN(TestLineBuffer)
#include "tst_linebuffer.moc"
