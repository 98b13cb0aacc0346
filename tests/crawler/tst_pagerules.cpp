#include "crawler/PageRules.h"
#include "reference/PlainReferences.h"

#include <QtTest>

#include <random>

using kalvuna::LineBuffer;
using namespace Qt::StringLiterals;

namespace {

// Copies every line of the buffer in order, so a whole split can be checked against a QStringList
// in one QCOMPARE.
QStringList LinesOf(const LineBuffer &buffer)
{
    QStringList lines;
    for (qsizetype i = 0; i < buffer.Count(); ++i)
        lines << buffer.Line(i);
    return lines;
}

// Indexes of the lines IsImageLine accepts, as ints so they compare against the QList<int>
// columns.
QList<int> ImageLinesOf(const LineBuffer &buffer)
{
    QList<int> found;
    const qsizetype count = buffer.Count();
    for (qsizetype i = 0; i < count; ++i) {
        if (kalvuna::IsImageLine(buffer.Line(i)))
            found << int(i);
    }
    return found;
}

} // namespace

class TestPageRules : public QObject {
    Q_OBJECT
private slots:
    void workedExample();
    void split_data();
    void split();
    void imageLine_data();
    void imageLine();
    void matchesThePlainReplacements();
};

void TestPageRules::workedExample()
{
    const QString page =
        uR"({"pagination":{"next_url":"https:\/\/H\/v1\/users\/42\/media\/recent?p=9\u0026q=1","next_max_id":"9"},"x":[{"y":"http:\/\/H\/p\/","z":"http:\/\/H\/a_5.jpg","w":"https:\/\/H\/a_7.jpg"},{"w":"http:\/\/H\/b_7.JPG"}]})"_s;
    const LineBuffer split(kalvuna::SplitPage(page));

    const QStringList expected = {
        uR"({"pagination":{"next_url":")"_s,
        u""_s,
        u"https://H/v1/users/42/media/recent?p=9&q=1"_s,
        uR"(":"9"},"x":[{"y":")"_s,
        uR"(http://H/p/","z":")"_s,
        u"http://H/a_5.jpg"_s,
        uR"(","w":")"_s,
        u""_s,
        u"https://H/a_7.jpg"_s,
        uR"("},{"w":")"_s,
        u"http://H/b_7.jpg"_s,
        uR"("}]})"_s,
    };
    QCOMPARE(LinesOf(split), expected);
    QCOMPARE(ImageLinesOf(split), (QList<int>{8, 10}));
    QCOMPARE(kalvuna::NextPageAddress(split), u"https://H/v1/users/42/media/recent?p=9&q=1"_s);
}

void TestPageRules::split_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("split");
    QTest::addColumn<QList<int>>("imageLines");
    QTest::addColumn<QString>("next");

    const QString done = kalvuna::Finished;
    QTest::newRow("empty page") << QString() << QString() << QList<int>{} << done;
    QTest::newRow("last page, no marker")
        << uR"({"meta":{"code":200},"data":[{"u":"http:\/\/H\/a_7.jpg"}]})"_s
        << u"{\"meta\":{\"code\":200},\"data\":[{\"u\":\"\r\nhttp://H/a_7.jpg\r\n\"}]}"_s << QList<int>{1} << done;
    QTest::newRow("next link over http")
        << uR"({"pagination":{"next_url":"http:\/\/H\/n?a=1\u0026b=2","next_max_id":"9"}})"_s
        << u"{\"pagination\":{\"next_url\":\"\r\nhttp://H/n?a=1&b=2\r\n\":\"9\"}}"_s << QList<int>{} << u"\":\"9\"}}"_s;
    QTest::newRow("marker later in line 0")
        << uR"(xx{"pagination":{"next_url":"https:\/\/H\/n","next_max_id":"1"}})"_s
        << u"xx{\"pagination\":{\"next_url\":\"\r\n\r\nhttps://H/n\r\n\":\"1\"}}"_s << QList<int>{} << u"https://H/n"_s;
    QTest::newRow("marker without line 2")
        << uR"({"pagination":{"next_url":")"_s << uR"({"pagination":{"next_url":")"_s << QList<int>{} << QString();
    QTest::newRow("marker in other case")
        << uR"({"PAGINATION":{"NEXT_URL":"https:\/\/H\/n","next_max_id":"1"}})"_s
        << u"{\"PAGINATION\":{\"NEXT_URL\":\"\r\n\r\nhttps://H/n\r\n\":\"1\"}}"_s << QList<int>{} << done;
    QTest::newRow("upper-case HTTPS and .JPG")
        << uR"("u":"HTTPS:\/\/H\/A_8.JPG")"_s << u"\"u\":\"\r\n\r\nhttps://H/A_8.jpg\r\n\""_s << QList<int>{2} << done;
    QTest::newRow("upper-case HTTP") << u"HTTP://H/x"_s << u"\r\nhttp://H/x"_s << QList<int>{} << done;
    QTest::newRow("image name in plain text") << uR"({"caption":"see file_7.jpg now"})"_s
                                              << u"{\"caption\":\"see file_7.jpg\r\n now\"}"_s << QList<int>{0} << done;
    // Escapes match in any case, and replaced text is not scanned again. In the two backslashes
    // and slash, only the second backslash pairs with the slash, which leaves a backslash and
    // slash in the output.
    QTest::newRow("escapes in any case") << uR"(a\u0026b\U0026c\/d\\/e)"_s << uR"(a&b&c/d\/e)"_s << QList<int>{}
                                         << done;
    // Overlap rows: an https inside longer text still gets both breaks, and a pattern right after
    // its own copy is found again.
    QTest::newRow("hhttps") << u"hhttps"_s << u"h\r\n\r\nhttps"_s << QList<int>{} << done;
    QTest::newRow("httphttp") << u"httphttp"_s << u"\r\nhttp\r\nhttp"_s << QList<int>{} << done;
    QTest::newRow(".jpg.jpg") << u".jpg.jpg"_s << u".jpg\r\n.jpg\r\n"_s << QList<int>{} << done;
    QTest::newRow(".jpghttp") << u".jpghttp"_s << u".jpg\r\n\r\nhttp"_s << QList<int>{} << done;
    QTest::newRow("next_max_id in other case")
        << uR"(a","NEXT_MAX_ID":"1")"_s << u"a\r\n\":\"1\""_s << QList<int>{} << done;
    // Letters compare by their upper case, so the long s stands for "S".
    QTest::newRow("long s") << u"http\u017F:"_s << u"\r\n\r\nhttps:"_s << QList<int>{} << done;
    // The next link is read whatever the image lines are; a_5.jpg is split out but is no image
    // size.
    QTest::newRow("no image lines, next page follows")
        << uR"({"pagination":{"next_url":"https:\/\/H\/n","next_max_id":"1"},"d":["http:\/\/H\/a_5.jpg"]})"_s
        << u"{\"pagination\":{\"next_url\":\"\r\n\r\nhttps://H/n\r\n\":\"1\"},\"d\":[\"\r\nhttp://H/a_5.jpg\r\n\"]}"_s
        << QList<int>{} << u"https://H/n"_s;
}

// Each row checks the split text exactly, then builds a LineBuffer from it to test both readers on
// the same lines.
void TestPageRules::split()
{
    QFETCH(QString, page);
    QFETCH(QString, split);
    QFETCH(QList<int>, imageLines);
    QFETCH(QString, next);

    const QString actual = kalvuna::SplitPage(page);
    QCOMPARE(actual, split);
    const LineBuffer buffer(actual);
    QCOMPARE(ImageLinesOf(buffer), imageLines);
    QCOMPARE(kalvuna::NextPageAddress(buffer), next);
}

void TestPageRules::imageLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("image");
    // IsImageLine looks for _7.jpg or _8.jpg anywhere in the line with exact case. Any other
    // digit, an upper-case extension or a missing dot fails, and an empty line is no image.
    QTest::newRow("_7") << u"http://H/a_7.jpg"_s << true;
    QTest::newRow("_8 inside") << u"x_8.jpgy"_s << true;
    QTest::newRow("other size") << u"http://H/a_6.jpg"_s << false;
    QTest::newRow("upper case") << u"http://H/a_7.JPG"_s << false;
    QTest::newRow("no dot") << u"a_7jpg"_s << false;
    QTest::newRow("empty") << QString() << false;
}

void TestPageRules::imageLine()
{
    QFETCH(QString, line);
    QFETCH(bool, image);
    QCOMPARE(kalvuna::IsImageLine(line), image);
}

void TestPageRules::matchesThePlainReplacements()
{
    // Pieces of the patterns in every case, so that matches overlap, start one another and fall
    // near the end of the text.
    const QStringList pieces = {u"h"_s,
                                u"H"_s,
                                u"t"_s,
                                u"T"_s,
                                u"tp"_s,
                                u"P"_s,
                                u"s"_s,
                                u"S"_s,
                                u"\u017F"_s,
                                u"."_s,
                                u"j"_s,
                                u"J"_s,
                                u"g"_s,
                                u"G"_s,
                                u"\\"_s,
                                u"u"_s,
                                u"U"_s,
                                u"0026"_s,
                                u"/"_s,
                                u"\""_s,
                                u","_s,
                                u"next_max_i"_s,
                                u"d"_s,
                                u"D"_s,
                                u"_7"_s,
                                u"x"_s,
                                u"\u00E9"_s,
                                u"http"_s,
                                u".jpg"_s,
                                u"https"_s,
                                u"\",\"next_max_id"_s,
                                u"\\/"_s,
                                u"\u0131"_s,
                                u"I"_s,
                                u"\",\"NEXT_MAX_"_s,
                                u"\\U0026"_s};
    // The fixed seed makes every run build the same 3000 pages, so a failure repeats. Lengths of 0
    // to 120 pieces include the empty page.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<qsizetype> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 120);
    for (int round = 0; round < 3000; ++round) {
        QString page;
        for (int n = length(random); n > 0; --n)
            page += pieces[pick(random)];
        // PlainSplit is the reference the split must equal on every generated page.
        const QString expected = kalvuna::test::PlainSplit(page);
        const QString actual = kalvuna::SplitPage(page);
        if (actual != expected)
            QCOMPARE(actual, expected); // reports the page through the values
    }
}

QTEST_GUILESS_MAIN(TestPageRules)
#include "tst_pagerules.moc"
