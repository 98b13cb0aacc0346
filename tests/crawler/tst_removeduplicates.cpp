/*
 * Tests RemoveDuplicates on a LineBuffer. It keeps the first occurrence of each line in its place
 * and compares lines case-sensitively, by their first LineBuffer::MaxLineLength characters only.
 * It also leaves the buffer's update nesting as it found it. Fixed rows state the rules, each also
 * checked against the reference PairwiseRemoveDuplicates. Randomized rounds compare the two on
 * mixed pools, and a prefix ladder probes the length cut.
 */
#include "crawler/RemoveDuplicates.h"
#include "reference/PlainReferences.h"

#include <QtTest>

#include <random>

using kalvuna::LineBuffer;
using namespace Qt::StringLiterals;

namespace {

// Builds length copies of fill followed by tail, to make lines just at or past the cut.
QString Long(QChar fill, qsizetype length, const QString &tail)
{
    return QString(length, fill) + tail;
}

} // namespace

class TestRemoveDuplicates : public QObject {
    Q_OBJECT
private slots:
    void cases_data();
    void cases();
    void matchesPairwise();
    void prefixLines();
    void keepsUpdateNesting();
};

void TestRemoveDuplicates::cases_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    const qsizetype cut = LineBuffer::MaxLineLength;
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("one line, no break") << u"a"_s << u"a"_s;
    QTest::newRow("one empty line") << u"\r\n"_s << u"\r\n"_s;
    QTest::newRow("no repeats") << u"a\r\nb\r\nc"_s << u"a\r\nb\r\nc"_s;
    // First places win: b, a and c keep their order, and each later copy goes with its line break.
    QTest::newRow("repeats keep first places") << u"b\r\na\r\nb\r\nc\r\na\r\nb\r\n"_s << u"b\r\na\r\nc\r\n"_s;
    // When the dropped copy is the unended last line, the result ends on the break of the line
    // kept before it; a kept unended last line stays unended.
    QTest::newRow("unended last line removed") << u"a\r\nb\r\na"_s << u"a\r\nb\r\n"_s;
    QTest::newRow("unended last line kept") << u"a\r\na\r\nb"_s << u"a\r\nb"_s;
    QTest::newRow("empty lines") << u"\r\nx\r\n\r\n\r\n"_s << u"\r\nx\r\n"_s;
    QTest::newRow("letter case counts") << u"a\r\nA\r\na\r\n"_s << u"a\r\nA\r\n"_s;
    // Only CR followed by LF ends a line, so a\r and \na are lines of their own, distinct from a.
    QTest::newRow("lone CR and LF are characters") << u"a\r\r\na\r\n\na\r\na\r\n"_s << u"a\r\r\na\r\n\na\r\n"_s;
    // Both lines are 4096 x's followed by a different digit, so they agree in every compared
    // character and the second goes.
    QTest::newRow("equal in the first 4096 characters")
        << Long(u'x', cut, u"1"_s) + u"\r\n"_s + Long(u'x', cut, u"2"_s) + u"\r\n"_s
        << Long(u'x', cut, u"1"_s) + u"\r\n"_s;
    // The second line starts with y, so it differs inside the cut and both lines stay.
    QTest::newRow("long lines that differ early") << Long(u'x', cut, u"1"_s) + u"\r\ny"_s + Long(u'x', cut, u"1"_s)
                                                  << Long(u'x', cut, u"1"_s) + u"\r\ny"_s + Long(u'x', cut, u"1"_s);
}

void TestRemoveDuplicates::cases()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);

    // RemoveDuplicates and the pairwise reference must each give the expected text, and
    // RemoveDuplicates must leave no update open.
    LineBuffer lines(text);
    kalvuna::RemoveDuplicates(lines);
    QCOMPARE(lines.Text(), expected);
    QVERIFY(!lines.IsUpdating());

    LineBuffer reference(text);
    kalvuna::test::PairwiseRemoveDuplicates(reference);
    QCOMPARE(reference.Text(), expected);
}

void TestRemoveDuplicates::matchesPairwise()
{
    const qsizetype cut = LineBuffer::MaxLineLength;
    const QStringList pool = {
        QString(),
        u"a"_s,
        u"A"_s,
        u"b\r"_s,
        u"\nb"_s,
        u"http://H/a_7.jpg"_s,
        u"http://H/b_8.jpg"_s,
        Long(u'z', cut - 1, u"!"_s),
        Long(u'z', cut, u"1"_s),
        Long(u'z', cut, u"2"_s),
        Long(u'z', cut + 900, u"3"_s),
    };
    std::mt19937 random(4096);
    for (int round = 0; round < 400; ++round) {
        // Small pools give many repeats, large counts show the order after many deletions.
        const qsizetype values = std::uniform_int_distribution<qsizetype>(1, pool.size())(random);
        std::uniform_int_distribution<qsizetype> pick(0, values - 1);
        // Round 0 runs up to 1500 lines, the others up to 40; values limits picks to a prefix of
        // the pool.
        const int count = std::uniform_int_distribution<int>(0, round == 0 ? 1500 : 40)(random);
        QStringList lines;
        for (int k = 0; k < count; ++k)
            lines << pool[pick(random)];
        QString text = lines.join(u"\r\n"_s);
        // About half the texts end with a break, covering both ended and unended last lines.
        if (random() % 2 == 0 && !text.isEmpty())
            text += u"\r\n"_s;

        LineBuffer hashed(text);
        LineBuffer reference(text);
        kalvuna::RemoveDuplicates(hashed);
        kalvuna::test::PairwiseRemoveDuplicates(reference);
        if (hashed.Text() != reference.Text()) {
            qDebug() << "round" << round << "lines" << count;
            QCOMPARE(hashed.Text(), reference.Text());
        }
        QCOMPARE(hashed.Count(), reference.Count());
    }
}

void TestRemoveDuplicates::prefixLines()
{
    // Every line a prefix of the next, up and down again: only the lengths tell most of them
    // apart, and beyond the cut all of them equal the line of exactly 4096 characters.
    const qsizetype cut = LineBuffer::MaxLineLength;
    // x holds the cut plus 50 characters. The ladder appends every prefix from empty up to all of
    // x, then back down.
    const QString x(cut + 50, u'x');
    LineBuffer lines;
    for (qsizetype length = 0; length <= x.size(); ++length)
        lines.Append(QStringView(x).left(length));
    for (qsizetype length = x.size(); length >= 0; --length)
        lines.Append(QStringView(x).left(length));
    // Only lengths 0 through the cut survive: every longer prefix equals the cut-long one in the
    // compared part, and the descending half repeats earlier lines.
    LineBuffer expected;
    for (qsizetype length = 0; length <= cut; ++length)
        expected.Append(QStringView(x).left(length));

    kalvuna::RemoveDuplicates(lines);
    QCOMPARE(lines.Count(), expected.Count());
    for (qsizetype i = 0; i < expected.Count(); ++i) {
        // Sizes are compared on a mismatch, so a failure reports two numbers instead of lines
        // thousands of characters long.
        if (lines.FullLine(i) != expected.FullLine(i))
            QCOMPARE(lines.FullLine(i).size(), expected.FullLine(i).size());
    }
    QVERIFY(lines.Text() == expected.Text());
}

void TestRemoveDuplicates::keepsUpdateNesting()
{
    // With an update opened outside, RemoveDuplicates must leave it open yet still raise Revision;
    // only the outer EndUpdate closes it.
    LineBuffer lines(u"a\r\na\r\n"_s);
    lines.BeginUpdate();
    const auto revision = lines.Revision();
    kalvuna::RemoveDuplicates(lines);
    QVERIFY(lines.IsUpdating());
    QVERIFY(lines.Revision() > revision);
    lines.EndUpdate();
    QVERIFY(!lines.IsUpdating());
    QCOMPARE(lines.Text(), u"a\r\n"_s);
}

QTEST_GUILESS_MAIN(TestRemoveDuplicates)
#include "tst_removeduplicates.moc"
