/*
 * Tests the post facts file. EscapeFactField and UnescapeFactField keep a field free of the tab
 * and line separators, CutCaption shortens captions by code point, and FormatFactLine and
 * ParseFactLine write and read one fact as a tab-separated line. PostFacts::Parse and Load gather
 * those lines into a lookup by address. They take an optional second line with a product type and
 * a withheld-video flag, which counts only right after its own fact. ApplyTime sets a file's
 * modification time from a fact's time.
 */
#include "platform/files/PostFacts.h"
#include "platform/files/ProgramFolderEntries.h"
#include "tests/support/TempProgramDir.h"

#include <QtTest>

#include <algorithm>

using namespace kalvuna;
using namespace Qt::StringLiterals;

namespace {

// Every field is filled, and the caption holds a tab, CR LF, a backslash and an emoji with
// joiners, so a round trip passes through every escape.
PostFact SampleFact()
{
    return {.address = u"https://cdn.example/a_8.jpg"_s,
            .mediumId = u"1790"_s,
            .kind = MediumKind::Still,
            .postId = u"1789"_s,
            .time = u"2017-08-31T18:10:00+0000"_s,
            .permalink = u"https://www.instagram.com/p/Abc/"_s,
            .albumPosition = u"2/3"_s,
            .caption = u"Grüße\taus\r\nKöln \\ 👩‍👩‍👧"_s};
}

} // namespace

class TestPostFacts : public QObject {
    Q_OBJECT
private slots:
    void EscapesField_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("written");
        QTest::newRow("plain") << u"Köln"_s << u"Köln"_s;
        // Tab, CR, LF and backslash each become a backslash pair, so a written field never holds a
        // separator.
        QTest::newRow("tab, CR, LF, backslash") << u"a\tb\rc\nd\\e"_s << u"a\\tb\\rc\\nd\\\\e"_s;
        // Other control characters, U+0085 among them, are dropped rather than escaped.
        QTest::newRow("other controls dropped") << u"a\u0001b\u007Fc\u0085d"_s << u"abcd"_s;
        // XML has no place for them: a picture's facts would be no XML.
        QTest::newRow("noncharacters dropped") << u"a\uFFFEb\uFFFFc\uFDD0d\uFDEFe"_s + QChar(0xD83F) + QChar(0xDFFE) +
                                                      u"f"_s + QChar(0xDBFF) + QChar(0xDFFF)
                                               << u"abcdef"_s;
        // The code points right beside each noncharacter range, and U+FFFD, are kept, so the
        // removal stops exactly at the range bounds.
        QTest::newRow("beside the noncharacters") << u"\uFDCF\uFDF0\uFFFD"_s + QChar(0xD83F) + QChar(0xDFFD)
                                                  << u"\uFDCF\uFDF0\uFFFD"_s + QChar(0xD83F) + QChar(0xDFFD);
        // The file's encoder replaces it.
        QTest::newRow("a lone surrogate stays") << u"a"_s + QChar(0xD83D) + u"b"_s << u"a"_s + QChar(0xD83D) + u"b"_s;
        // The joiners inside an emoji are format characters, not controls.
        QTest::newRow("joiners stay") << u"👩‍👩‍👧\u200E"_s << u"👩‍👩‍👧\u200E"_s;
        // A literal backslash is doubled, so the two characters backslash and t can never be read
        // back as a tab.
        QTest::newRow("a backslash before t stays itself") << u"\\t"_s << u"\\\\t"_s;
    }
    void EscapesField()
    {
        QFETCH(QString, field);
        QFETCH(QString, written);
        QCOMPARE(EscapeFactField(field), written);
        // Whatever the row, the escaped text holds no tab, CR or LF.
        QVERIFY(!written.contains(u'\t') && !written.contains(u'\r') && !written.contains(u'\n'));
    }

    void UnescapesWhatItDoesNotKnowAsItself()
    {
        // An unknown escape such as \x, and a lone trailing backslash, are kept as written rather
        // than refused.
        QCOMPARE(UnescapeFactField(u"a\\xb\\"_s), u"a\\xb\\"_s);
        // A doubled backslash followed by t unescapes to one backslash and t, not to a tab.
        QCOMPARE(UnescapeFactField(u"\\\\t"_s), u"\\t"_s);
    }

    void CutsCaptionAtCodePoints_data()
    {
        QTest::addColumn<QString>("caption");
        QTest::addColumn<qsizetype>("units");
        QTest::newRow("short") << u"kurz"_s << qsizetype(4);
        // The cut counts code points: 2 300 letters of one unit each come back as
        // MaxCaptionCodePoints units.
        QTest::newRow("2 300 letters") << QString(2300, u'x') << MaxCaptionCodePoints;
        // 2 199 letters, then emoji of two units each: the 2 200th code point is the first emoji, whole.
        QTest::newRow("emoji at the cut") << QString(2199, u'x') + u"😀😀"_s << MaxCaptionCodePoints + 1;
        // Emoji of two units each come back as twice MaxCaptionCodePoints units, so the cut never
        // lands between the halves of a pair.
        QTest::newRow("all emoji") << QString(u"😀"_s).repeated(2300) << 2 * MaxCaptionCodePoints;
    }
    void CutsCaptionAtCodePoints()
    {
        QFETCH(QString, caption);
        QFETCH(qsizetype, units);
        const QString cut = CutCaption(caption);
        QCOMPARE(cut.size(), units);
        // In every row the last unit is no high surrogate left without its low half.
        QVERIFY(!cut.back().isHighSurrogate());
    }

    void LineRoundTrips()
    {
        const PostFact fact = SampleFact();
        const QString line = FormatFactLine(fact);
        // A formatted line ends in CR LF and has eight fields, hence seven tabs; the escaped
        // caption adds none.
        QVERIFY(line.endsWith(u"\r\n"_s));
        QCOMPARE(line.count(u'\t'), 7);
        // ParseFactLine takes the line without its CR LF.
        const std::optional<PostFact> read = ParseFactLine(QStringView(line).chopped(2));
        QVERIFY(read);
        QCOMPARE(read->address, fact.address);
        QCOMPARE(read->mediumId, fact.mediumId);
        QCOMPARE(read->kind, fact.kind);
        QCOMPARE(read->postId, fact.postId);
        QCOMPARE(read->time, fact.time);
        QCOMPARE(read->permalink, fact.permalink);
        QCOMPARE(read->albumPosition, fact.albumPosition);
        QCOMPARE(read->caption, fact.caption);
        // TimeMs turns the time field, offset included, into milliseconds since the epoch.
        QCOMPARE(read->TimeMs(), std::optional<qint64>(1504203000000));
    }

    // A reel's facts take a second line, which a reader of the eight fields alone (every Kalvuna
    // before) passes over, keeping the first; a file without it reads as before.
    void ProductTypeTakesALineOlderReadersPassOver_data()
    {
        QTest::addColumn<QString>("productType");
        QTest::addColumn<bool>("withheld");
        QTest::addColumn<int>("lines");
        // Only the row with no type and no withheld video writes a single line. A withheld video
        // alone still takes the second line, and a type with a TAB is escaped so that line keeps
        // its shape.
        QTest::newRow("an older file") << QString() << false << 1;
        QTest::newRow("a reel") << u"REELS"_s << false << 2;
        QTest::newRow("a reel without its video") << u"REELS"_s << true << 2;
        QTest::newRow("a video without type or video") << QString() << true << 2;
        QTest::newRow("a type with a TAB") << u"FE\tED"_s << false << 2;
    }
    void ProductTypeTakesALineOlderReadersPassOver()
    {
        QFETCH(QString, productType);
        QFETCH(bool, withheld);
        QFETCH(int, lines);
        PostFact fact = SampleFact();
        fact.productType = productType;
        fact.videoWithheld = withheld;
        const QString text = FormatFactLine(fact);
        QList<QStringView> written = QStringView(text).split(u"\r\n"_s);
        // Every line ends in CR LF, so splitting leaves an empty last piece.
        QCOMPARE(written.takeLast(), QStringView());
        QCOMPARE(written.size(), lines);
        // The older reader: eight fields or nothing.
        QCOMPARE(std::count_if(written.begin(), written.end(), [](QStringView line) { return line.count(u'\t') == 7; }),
                 1);
        // The first line alone parses as a full fact, caption and album position intact, as an
        // older reader sees it.
        const std::optional<PostFact> older = ParseFactLine(written[0]);
        QVERIFY(older);
        QCOMPARE(older->caption, fact.caption);
        QCOMPARE(older->albumPosition, fact.albumPosition);
        // ParseFactLine never takes the second line for a fact.
        for (qsizetype i = 1; i < written.size(); ++i)
            QVERIFY(!ParseFactLine(written[i]));

        // PostFacts::Parse joins both lines into one fact, so the count stays 1 and the type and
        // flag come back.
        const PostFacts facts = PostFacts::Parse(text);
        QCOMPARE(facts.Size(), 1);
        const PostFact *read = facts.Find(fact.address);
        QVERIFY(read);
        QCOMPARE(read->productType, productType);
        QCOMPARE(read->videoWithheld, withheld);
        // In these rows IsReel holds exactly when the type read is REELS.
        QCOMPARE(read->IsReel(), productType == u"REELS"_s);
        QCOMPARE(read->caption, fact.caption);
    }

    // The second line belongs to the fact read before it: alone, torn or garbled it adds nothing.
    void ProductTypeLineWithoutItsFact_data()
    {
        QTest::addColumn<QString>("text");
        const QString plain = FormatFactLine(SampleFact());
        const QString address = SampleFact().address;
        // Each row has the plain fact plus a second line that must be ignored: before its fact,
        // naming another address, without its CR LF, with an unknown flag, or with a fourth field.
        QTest::newRow("before its fact") << address + u"\tREELS\tNO_VIDEO\r\n"_s + plain;
        QTest::newRow("of another address") << plain + u"https://cdn.example/x.jpg\tREELS\tNO_VIDEO\r\n"_s;
        QTest::newRow("torn") << plain + address + u"\tREELS\tNO_VIDEO"_s;
        QTest::newRow("an unknown flag") << plain + address + u"\tREELS\tNO_AUDIO\r\n"_s;
        QTest::newRow("four fields") << plain + address + u"\tREELS\tNO_VIDEO\t\r\n"_s;
    }
    void ProductTypeLineWithoutItsFact()
    {
        QFETCH(QString, text);
        const PostFacts facts = PostFacts::Parse(text);
        QCOMPARE(facts.Size(), 1);
        const PostFact *read = facts.Find(SampleFact().address);
        QVERIFY(read);
        // The fact itself still loads, with no type and no withheld flag.
        QCOMPARE(read->productType, QString());
        QVERIFY(!read->videoWithheld);
    }

    void RefusesBrokenLines_data()
    {
        QTest::addColumn<QString>("line");
        // A line is refused unless it has exactly eight fields, a non-empty address and a kind the
        // parser knows; REEL is not one.
        QTest::newRow("seven fields") << u"a\t1\tIMAGE\t1\tt\tp\t"_s;
        QTest::newRow("nine fields") << u"a\t1\tIMAGE\t1\tt\tp\t\tc\tx"_s;
        QTest::newRow("no address") << u"\t1\tIMAGE\t1\tt\tp\t\tc"_s;
        QTest::newRow("unknown kind") << u"a\t1\tREEL\t1\tt\tp\t\tc"_s;
    }
    void RefusesBrokenLines()
    {
        QFETCH(QString, line);
        QVERIFY(!ParseFactLine(line));
    }

    void LoadsFileSkippingTornLastLine()
    {
        test::TempProgramDir dir;
        PostFact first = SampleFact();
        PostFact again = first;
        again.caption = u"später"_s;
        PostFact torn = first;
        torn.address = u"https://cdn.example/b_8.jpg"_s;
        // There are three lines: a fact, a repeat under the same address with another caption, and
        // a third without its CR LF, as a write cut short leaves it.
        const QString text = FormatFactLine(first) + FormatFactLine(again) + FormatFactLine(torn).chopped(2);
        QVERIFY(QDir().mkpath(dir.File(entries::Tmp())));
        dir.Write(entries::PostFacts(), text.toUtf8());

        const PostFacts facts = PostFacts::Load(dir.Path());
        // Only one fact counts, because the repeat is passed over and the torn line is dropped.
        QCOMPARE(facts.Size(), 1);
        QVERIFY(facts.Find(first.address));
        // The first fact of a repeated address stays, as a list keeps its first line.
        QCOMPARE(facts.Find(first.address)->caption, first.caption);
        QVERIFY(!facts.Find(torn.address));
        // A folder without a facts file loads as empty rather than failing.
        QVERIFY(PostFacts::Load(dir.Path() + u"missing/"_s).IsEmpty());
    }

    void AppliesPostTime()
    {
        test::TempProgramDir dir;
        dir.Write(u"img_0.jpg"_s, "jpeg");
        const QString path = dir.File(u"img_0.jpg"_s);
        PostFacts facts;
        PostFact fact = SampleFact();
        facts.Add(fact);
        // ApplyTime sets the file's modification time to the fact's time and reports true.
        QVERIFY(facts.ApplyTime(fact.address, path));
        QCOMPARE(QFileInfo(path).lastModified().toMSecsSinceEpoch(), 1504203000000);
        // An address with no fact reports false, as does a fact whose time does not parse, below.
        QVERIFY(!facts.ApplyTime(u"https://cdn.example/other.jpg"_s, path));
        fact.address = u"https://cdn.example/undated.jpg"_s;
        fact.time = u"gestern"_s;
        facts.Add(fact);
        QVERIFY(!facts.ApplyTime(fact.address, path));
    }
};

QTEST_GUILESS_MAIN(TestPostFacts)
#include "tst_postfacts.moc"
