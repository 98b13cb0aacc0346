#include "platform/files/PostFacts.h"
#include "platform/media/JpegSegments.h"
#include "platform/media/PostFactsEmbedding.h"
#include "platform/media/XmpFacts.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace kalvuna;
using namespace Qt::StringLiterals;

// The XMP packets the program writes, a picture's and a sidecar's, read back by the program's own
// reader (the gallery's), by exiftool, by expat (Python's minidom) and by libxml2 (xmllint), on
// which photo managers build: each reads every field whole, as XML can hold it, whatever plane of
// Unicode a caption's characters come from and however long it is.

namespace {

const QString PostTimeWritten = u"2017-08-31T18:10:00+00:00"_s;
// As exiftool prints an XMP date.
const QString PostTimePrinted = u"2017:08:31 18:10:00+00:00"_s;

PostFact FactOf(const QString &caption, const QString &permalink = u"https://www.instagram.com/p/BYaFzk-F7Yp/"_s,
                const QString &mediumId = u"17895695668004550"_s, const QString &time = u"2017-08-31T18:10:00+0000"_s)
{
    return {.address = u"https://cdn.example/p/a.jpg"_s,
            .mediumId = mediumId,
            .kind = MediumKind::Image,
            .postId = u"17841400008460056"_s,
            .time = time,
            .permalink = permalink,
            .albumPosition = u"2/3"_s,
            .caption = caption};
}

QByteArray Segment(uchar marker, const QByteArray &payload)
{
    const qsizetype length = payload.size() + 2;
    return "\xFF"_ba + char(marker) + char(length >> 8) + char(length & 0xFF) + payload;
}

// A JPEG's header with no facts: exiftool reads the blocks, not the picture.
const QByteArray PlainJpeg = "\xFF\xD8"_ba + Segment(0xE0, "JFIF\0\x01\x01\0\0\x01\0\x01\0\0"_ba) +
                             Segment(0xDB, QByteArray(65, '\x01')) + Segment(0xDA, "\x01\x01\x00\x00\x3F\x00"_ba) +
                             "\x12\x34\xFF\x00\x56"_ba + "\xFF\xD9"_ba;

// One code point as UTF-16; QString::fromUcs4 would take a U+FEFF in front for a byte order mark.
QString CodePoint(char32_t c)
{
    if (c <= 0xFFFF)
        return QString(QChar(char16_t(c)));
    const QChar pair[2] = {QChar(QChar::highSurrogate(c)), QChar(QChar::lowSurrogate(c))};
    return QString(pair, 2);
}

// What XML can hold of a field: TAB, LF and CR kept, every other control character and every
// noncharacter dropped, a surrogate without its partner as U+FFFD. A plain model of the writer.
QString XmlKept(QStringView text)
{
    QString kept;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        } else if (QChar::isSurrogate(c))
            c = 0xFFFD;
        const bool control = (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || (c >= 0x7F && c <= 0x9F);
        const bool noncharacter = (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFF) >= 0xFFFE;
        if (!control && !noncharacter)
            kept += CodePoint(c);
    }
    return kept;
}

// The caption's first 2 200 code points (a lone surrogate counts as one), with every control
// character and noncharacter dropped: what a line of tmp/scrape_posts.txt gives back.
QString LineKept(QStringView caption)
{
    QString kept;
    qsizetype points = 0;
    for (qsizetype i = 0; i < caption.size() && points < MaxCaptionCodePoints; ++i, ++points) {
        char32_t c = caption[i].unicode();
        QString unit(caption[i]);
        if (QChar::isHighSurrogate(c) && i + 1 < caption.size() && caption[i + 1].isLowSurrogate()) {
            unit += caption[i + 1];
            c = QChar::surrogateToUcs4(caption[i], caption[i + 1]);
            ++i;
        }
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        const bool noncharacter = (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFF) >= 0xFFFE;
        if ((!control || c == u'\t' || c == u'\n' || c == u'\r') && !noncharacter)
            kept += unit;
    }
    return kept;
}

// IPTC's Caption-Abstract: the UTF-8 of the kept caption, whole characters up to 2 000 bytes.
QByteArray IptcKept(const QString &kept)
{
    QByteArray bytes;
    for (qsizetype i = 0; i < kept.size(); ++i) {
        const qsizetype units = kept[i].isHighSurrogate() ? 2 : 1;
        const QByteArray character = kept.mid(i, units).toUtf8();
        if (bytes.size() + character.size() > 2000)
            break;
        bytes += character;
        i += units - 1;
    }
    return bytes;
}

// The packet inside a JPEG, found by its wrapper, not by the program's header walker.
QByteArray PacketInside(const QByteArray &jpeg)
{
    const qsizetype begin = jpeg.indexOf("<?xpacket begin");
    const QByteArray end = "<?xpacket end=\"w\"?>"_ba;
    const qsizetype at = jpeg.indexOf(end, begin);
    return begin < 0 || at < 0 ? QByteArray() : jpeg.mid(begin, at + end.size() - begin);
}

QString Tool(const QString &name)
{
    const QString tool = QStandardPaths::findExecutable(name);
    if (tool.isEmpty())
        qFatal("%s is missing (scripts/install-deps.sh installs it)", qPrintable(name));
    return tool;
}

// Each file as written: <name>.jpg, the picture with its facts, and <name>.xmp, its sidecar, both
// of one fact; and <name>.jpg.xml, the packet cut out of the picture, for the XML parsers.
class Packets {
public:
    bool Ready() const { return dir_.isValid(); }

    // False when the program would store the fact's picture without its facts, or has no sidecar.
    bool Write(const QString &name, const PostFact &fact)
    {
        const std::optional<QByteArray> jpeg = EmbedPostFacts(PlainJpeg, fact);
        const QByteArray sidecar = SidecarXmp(fact);
        if (!jpeg || sidecar.isEmpty())
            return false;
        Put(name + u".jpg"_s, *jpeg);
        Put(name + u".jpg.xml"_s, PacketInside(*jpeg));
        Put(name + u".xmp"_s, sidecar);
        const std::optional<QByteArray> packet = FindXmpPacket(*jpeg);
        own_.insert(name + u".jpg"_s, packet ? ReadXmpFacts(*packet) : std::nullopt);
        own_.insert(name + u".xmp"_s, ReadXmpFacts(sidecar));
        return true;
    }

    // What the program's own reader found, by the file's name; nullopt when it refused the packet.
    std::optional<XmpFacts> Own(const QString &file) const { return own_.value(file); }

    // What exiftool found, by file name and tag (a tag missing in the file is no entry): one run
    // over the whole folder, each value written out raw (-b) into a file of its own.
    QHash<QString, QHash<QString, QByteArray>> ExifTool() const
    {
        const QString out = dir_.path() + u"/exiftool"_s;
        if (!QDir().mkpath(out))
            return {};
        QProcess process;
        process.start(Tool(u"exiftool"_s), {u"-q"_s,
                                            u"-b"_s,
                                            u"-charset"_s,
                                            u"iptc=UTF8"_s,
                                            u"-ext"_s,
                                            u"jpg"_s,
                                            u"-ext"_s,
                                            u"xmp"_s,
                                            u"-W"_s,
                                            out + u"/%f.%e=%t"_s,
                                            u"-XMP-dc:Description"_s,
                                            u"-XMP-dc:Source"_s,
                                            u"-XMP-dc:Identifier"_s,
                                            u"-XMP-exif:DateTimeOriginal"_s,
                                            u"-XMP-xmp:CreateDate"_s,
                                            u"-XMP-photoshop:DateCreated"_s,
                                            u"-IPTC:Caption-Abstract"_s,
                                            u"-IFD0:ImageDescription"_s,
                                            u"-Warning"_s,
                                            dir_.path()});
        process.waitForFinished(120'000);
        QHash<QString, QHash<QString, QByteArray>> found;
        for (const QString &name : QDir(out).entryList(QDir::Files)) {
            const qsizetype equals = name.lastIndexOf(u'=');
            QFile file(out + u'/' + name);
            if (file.open(QIODevice::ReadOnly))
                found[name.left(equals)].insert(name.mid(equals + 1), file.readAll());
        }
        return found;
    }

    // What expat found in each sidecar and each picture's packet, by the file's name (the picture's
    // for its packet); an entry "error" where it refused the XML.
    QHash<QString, QVariantMap> Expat() const
    {
        static const QString script = uR"(
import json, os, sys, xml.dom.minidom
RDF = 'http://www.w3.org/1999/02/22-rdf-syntax-ns#'
DC = 'http://purl.org/dc/elements/1.1/'
found = {}
for name in sorted(os.listdir(sys.argv[1])):
    if not (name.endswith('.xmp') or name.endswith('.jpg.xml')):
        continue
    key = name[:-4] if name.endswith('.xml') else name
    try:
        doc = xml.dom.minidom.parse(os.path.join(sys.argv[1], name))
    except Exception as error:
        found[key] = {'error': str(error)}
        continue
    description = doc.getElementsByTagNameNS(RDF, 'Description')[0]
    caption = ''.join(node.data for alt in description.getElementsByTagNameNS(DC, 'description')
                      for li in alt.getElementsByTagNameNS(RDF, 'li') for node in li.childNodes
                      if node.nodeType == node.TEXT_NODE)
    found[key] = {
        'caption': caption,
        'source': description.getAttributeNS(DC, 'source'),
        'identifier': description.getAttributeNS(DC, 'identifier'),
        'dateTimeOriginal': description.getAttributeNS('http://ns.adobe.com/exif/1.0/', 'DateTimeOriginal'),
        'createDate': description.getAttributeNS('http://ns.adobe.com/xap/1.0/', 'CreateDate'),
    }
print(json.dumps(found))
)"_s;
        QProcess process;
        process.start(Tool(u"python3"_s), {u"-c"_s, script, dir_.path()});
        process.waitForFinished(120'000);
        QHash<QString, QVariantMap> found;
        const QJsonObject object = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
        for (auto each = object.begin(); each != object.end(); ++each)
            found.insert(each.key(), each->toObject().toVariantMap());
        return found;
    }

    // What libxml2 says of every packet: nothing, when each is well-formed XML.
    QString Xmllint() const
    {
        QStringList files;
        for (const QString &name : QDir(dir_.path()).entryList({u"*.xmp"_s, u"*.jpg.xml"_s}, QDir::Files))
            files << dir_.path() + u'/' + name;
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(Tool(u"xmllint"_s), QStringList{u"--noout"_s} + files);
        process.waitForFinished(120'000);
        const QString said = QString::fromUtf8(process.readAll());
        return process.exitCode() == 0 && said.isEmpty() ? QString() : said.left(2000);
    }

private:
    void Put(const QString &name, const QByteArray &bytes)
    {
        QFile file(dir_.path() + u'/' + name);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(name));
    }

    QTemporaryDir dir_;
    QHash<QString, std::optional<XmpFacts>> own_;
};

// A random caption's pieces: what a caption may hold, and what must never reach XML.
QString Piece(QRandomGenerator &random)
{
    static const QStringList specials = {
        u"<"_s,          u">"_s,         u"&"_s,        u"\""_s,     u"'"_s,     u"="_s,   u"=\""_s, u"xmlns"_s,
        u" xmlns:a='"_s, u"&amp;"_s,     u"&#xFFFE;"_s, u"]]>"_s,    u"<!--"_s,  u"-->"_s, u"<?"_s,  u"?>"_s,
        u"lang="_s,      u"type=Alt "_s, u"\r\n"_s,     u"\r"_s,     u"\n"_s,    u"\t"_s,  u" "_s,   u"\u00A0"_s,
        u"\u2028"_s,     u"\uFEFF"_s,    u"\u200D"_s,   u"\uFE0F"_s, u"\u0301"_s};
    const auto one = CodePoint;
    switch (random.bounded(10)) {
    case 0:
        return one(char32_t(random.bounded(0x20, 0x7F)));
    case 1:
        return specials.at(random.bounded(int(specials.size())));
    case 2: { // controls
        const char32_t c = char32_t(random.bounded(0x41));
        return one(c < 0x20 ? c : 0x7F + (c - 0x20));
    }
    case 3: { // noncharacters of every plane, and those of U+FDD0 to U+FDEF
        if (random.bounded(2))
            return one(char32_t(0xFDD0 + random.bounded(0x20)));
        return one(char32_t(random.bounded(17)) << 16 | (0xFFFE + random.bounded(2)));
    }
    case 4: // a surrogate alone, high or low
        return QString(QChar(char16_t(0xD800 + random.bounded(0x800))));
    case 5: { // the first plane, but for the surrogates
        const char32_t c = char32_t(random.bounded(0x20, 0xF800));
        return one(c >= 0xD800 ? c + 0x800 : c);
    }
    case 6: // the other sixteen planes, their private use too
        return one(char32_t(random.bounded(0x10000, 0x110000)));
    case 7:
        return u"👩‍👩‍👧"_s;
    case 8:
        return one(char32_t(random.bounded(0xFFF0, 0x10000)));
    default:
        return one(char32_t(random.bounded(0xA0, 0x800)));
    }
}

// The first n code points of a text, a lone surrogate counting as one.
QString FirstCodePoints(const QString &text, qsizetype n)
{
    qsizetype units = 0;
    for (qsizetype points = 0; units < text.size() && points < n; ++points)
        units += text[units].isHighSurrogate() && units + 1 < text.size() && text[units + 1].isLowSurrogate() ? 2 : 1;
    return text.left(units);
}

qsizetype CodePoints(const QString &text)
{
    qsizetype points = 0;
    for (qsizetype i = 0; i < text.size(); ++i, ++points)
        i += text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate() ? 1 : 0;
    return points;
}

// A random caption of exactly n code points.
QString CaptionOf(QRandomGenerator &random, qsizetype n)
{
    QString caption;
    while (CodePoints(caption) <= n)
        for (int i = 0; i < 64; ++i)
            caption += Piece(random);
    return FirstCodePoints(caption, n);
}

// A random caption whose kept characters are n bytes of UTF-8.
QString CaptionOfBytes(QRandomGenerator &random, qsizetype n)
{
    QString caption;
    // Pieces are counted alone; a lone surrogate that pairs with the next piece's makes the whole
    // shorter, never longer. No piece is longer than 18 bytes.
    for (qsizetype bytes = 0; bytes < n - 20;) {
        const QString piece = Piece(random);
        caption += piece;
        bytes += XmlKept(piece).toUtf8().size();
    }
    return caption + QString(n - XmlKept(caption).toUtf8().size(), u'a');
}

} // namespace

class TestXmpPackets : public QObject {
    Q_OBJECT
private slots:
    void datesForPhotoManagers_data();
    void datesForPhotoManagers();
    void fieldsXmlCannotHold_data();
    void fieldsXmlCannotHold();
    void randomCaptions();
};

void TestXmpPackets::datesForPhotoManagers_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("written");
    QTest::newRow("the picture's packet") << u"post.jpg"_s << u"2017-08-31T18:10:00+0000"_s << PostTimeWritten;
    QTest::newRow("the sidecar") << u"post.xmp"_s << u"2017-08-31T18:10:00+0000"_s << PostTimeWritten;
    QTest::newRow("the sidecar, a time of another zone in UTC")
        << u"post.xmp"_s << u"2017-09-01T01:10:00+0700"_s << PostTimeWritten;
    QTest::newRow("the picture, a time that is none") << u"post.jpg"_s << u"gestern"_s << QString();
    QTest::newRow("the sidecar, a time that is none") << u"post.xmp"_s << u"gestern"_s << QString();
}

// Immich dates a video by its sidecar only through exif:DateTimeOriginal, xmp:CreateDate and a few
// others the program does not write; each of them, and photoshop:DateCreated, is the post's time.
void TestXmpPackets::datesForPhotoManagers()
{
    QFETCH(QString, file);
    QFETCH(QString, time);
    QFETCH(QString, written);
    Packets packets;
    QVERIFY(packets.Ready());
    QVERIFY(packets.Write(u"post"_s, FactOf(u"Am Strand"_s, u"https://www.instagram.com/p/Cx1/"_s, u"42"_s, time)));

    const std::optional<XmpFacts> own = packets.Own(file);
    QVERIFY(own);
    QCOMPARE(own->dateTimeOriginal, written);
    QCOMPARE(own->createDate, written);
    QCOMPARE(own->created, written);
    const QHash<QString, QByteArray> tool = packets.ExifTool().value(file);
    const QByteArray printed = written.isEmpty() ? QByteArray() : PostTimePrinted.toUtf8();
    QCOMPARE(tool.value(u"DateTimeOriginal"_s), printed);
    QCOMPARE(tool.value(u"CreateDate"_s), printed);
    QCOMPARE(tool.value(u"DateCreated"_s), printed);
    QVERIFY2(!tool.contains(u"Warning"_s), tool.value(u"Warning"_s).constData());
    const QVariantMap expat = packets.Expat().value(file);
    QCOMPARE(expat.value(u"dateTimeOriginal"_s).toString(), written);
    QCOMPARE(expat.value(u"createDate"_s).toString(), written);
}

void TestXmpPackets::fieldsXmlCannotHold_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("permalink");
    QTest::addColumn<QString>("captionRead");
    QTest::addColumn<QString>("permalinkRead");
    const QString permalink = u"https://www.instagram.com/p/Cx1/"_s;
    const auto one = CodePoint;
    QTest::newRow("U+FFFE") << u"a\uFFFEb"_s << permalink << u"ab"_s << permalink;
    QTest::newRow("U+FFFF") << u"a\uFFFFb"_s << permalink << u"ab"_s << permalink;
    QTest::newRow("U+FDD0 and U+FDEF") << u"\uFDD0a\uFDEF"_s << permalink << u"a"_s << permalink;
    QTest::newRow("the last two of planes 1 and 16")
        << one(0x1FFFE) + u"a"_s + one(0x1FFFF) + one(0x10FFFE) + one(0x10FFFF) << permalink << u"a"_s << permalink;
    QTest::newRow("their neighbours stay") << u"\uFDCF\uFDF0\uFFFD"_s + one(0x1FFFD) + one(0x20000) << permalink
                                           << u"\uFDCF\uFDF0\uFFFD"_s + one(0x1FFFD) + one(0x20000) << permalink;
    QTest::newRow("a caption of noncharacters alone") << u"\uFFFE\uFFFF"_s << permalink << QString() << permalink;
    QTest::newRow("in the address") << u"a"_s << u"https://x/\uFFFEp/"_s << u"a"_s << u"https://x/p/"_s;
    QTest::newRow("a lone high surrogate")
        << u"a"_s + QChar(0xD83D) + u"b"_s << permalink << u"a\uFFFDb"_s << permalink;
    QTest::newRow("a lone low surrogate at the end")
        << u"a"_s + QChar(0xDE00) << permalink << u"a\uFFFD"_s << permalink;
    QTest::newRow("two high surrogates, then a low one")
        << QString(QChar(0xD83D)) + QChar(0xD83D) + QChar(0xDE00) << permalink << u"\uFFFD😀"_s << permalink;
    QTest::newRow("controls but TAB, CR and LF dropped")
        << u"a\u0001\tb\r\nc\u007F\u0085"_s << permalink << u"a\tb\r\nc"_s << permalink;
    // An '=' or an "xmlns" in a text is no attribute: the reader's bounds count none of them.
    QTest::newRow("600 '='") << QString(600, u'=') << permalink << QString(600, u'=') << permalink;
    QTest::newRow("440 \"xmlns\"") << u"xmlns"_s.repeated(440) << permalink << u"xmlns"_s.repeated(440) << permalink;
    QTest::newRow("600 '=' in the address")
        << u"a"_s << permalink + QString(600, u'=') << u"a"_s << permalink + QString(600, u'=');
    // Set as a value: exiv2 would take what follows "type=" as the kind of an array, or fail.
    QTest::newRow("an address that begins with type=") << u"a"_s << u"type=Bag x"_s << u"a"_s << u"type=Bag x"_s;
    QTest::newRow("a caption that begins with type=") << u"type=Seq x"_s << permalink << u"type=Seq x"_s << permalink;
}

void TestXmpPackets::fieldsXmlCannotHold()
{
    QFETCH(QString, caption);
    QFETCH(QString, permalink);
    QFETCH(QString, captionRead);
    QFETCH(QString, permalinkRead);
    Packets packets;
    QVERIFY(packets.Ready());
    QVERIFY(packets.Write(u"post"_s, FactOf(caption, permalink)));

    const QString lint = packets.Xmllint();
    QVERIFY2(lint.isEmpty(), qPrintable(lint));
    // expat reads characters of each of these kinds in randomCaptions, all in one run.
    const QHash<QString, QHash<QString, QByteArray>> tool = packets.ExifTool();
    for (const QString &file : {u"post.jpg"_s, u"post.xmp"_s}) {
        const std::optional<XmpFacts> own = packets.Own(file);
        QVERIFY2(own, qPrintable(file));
        QCOMPARE(own->caption, captionRead);
        QCOMPARE(own->source, permalinkRead);
        QCOMPARE(own->identifier, u"17895695668004550"_s);
        QCOMPARE(QString::fromUtf8(tool.value(file).value(u"Description"_s)), captionRead);
        QCOMPARE(QString::fromUtf8(tool.value(file).value(u"Source"_s)), permalinkRead);
        QVERIFY2(!tool.value(file).contains(u"Warning"_s), tool.value(file).value(u"Warning"_s).constData());
    }
    QCOMPARE(tool.value(u"post.jpg"_s).value(u"Caption-Abstract"_s), IptcKept(captionRead));
}

// Random captions of every plane, with controls, noncharacters, lone surrogates and XML's own
// characters, some at the bounds of their length: each comes back whole, as XML can hold it, from
// every reader, out of the picture and out of the sidecar; and the facts' line gives it back cut.
void TestXmpPackets::randomCaptions()
{
    QRandomGenerator random(20170831);
    constexpr int Cases = 300;
    Packets packets;
    QVERIFY(packets.Ready());
    QHash<QString, PostFact> facts;
    for (int n = 0; n < Cases; ++n) {
        QString caption;
        switch (n % 6) {
        case 0: // about the service's limit of 2 200 code points, the bound of a caption's line
            caption = CaptionOf(random, MaxCaptionCodePoints - 1 + n / 6 % 3);
            break;
        case 1: // about IPTC's 2 000 bytes, of characters of every width
            caption = CaptionOfBytes(random, 1999 + n / 6 % 3);
            break;
        case 2: // many '=' and "xmlns", beyond the reader's bounds on attributes
            while (caption.size() < 2000)
                caption += random.bounded(3) ? u"="_s : (random.bounded(2) ? u"xmlns"_s : Piece(random));
            break;
        default:
            caption = CaptionOf(random, random.bounded(n % 6 == 3 ? 2300 : 60));
        }
        QString permalink = u"https://www.instagram.com/p/"_s;
        for (int i = random.bounded(8); i > 0; --i)
            permalink += Piece(random);
        const QString name = u"case%1"_s.arg(n, 3, 10, QChar(u'0'));
        const PostFact fact = FactOf(caption, permalink, QString::number(17000000000000000 + n));
        QVERIFY2(packets.Write(name, fact), qPrintable(name));
        facts.insert(name, fact);

        const std::optional<PostFact> line = ParseFactLine(QStringView(FormatFactLine(fact)).chopped(2));
        QVERIFY(line);
        QCOMPARE(line->caption, LineKept(caption));
    }

    const QString lint = packets.Xmllint();
    QVERIFY2(lint.isEmpty(), qPrintable(lint));
    const QHash<QString, QHash<QString, QByteArray>> tool = packets.ExifTool();
    const QHash<QString, QVariantMap> expat = packets.Expat();
    for (auto each = facts.cbegin(); each != facts.cend(); ++each) {
        const QString caption = XmlKept(each->caption);
        const QString source = XmlKept(each->permalink);
        for (const QString &file : {each.key() + u".jpg"_s, each.key() + u".xmp"_s}) {
            const std::optional<XmpFacts> own = packets.Own(file);
            QVERIFY2(own, qPrintable(file));
            QCOMPARE(own->caption, caption);
            QCOMPARE(own->source, source);
            QCOMPARE(own->identifier, each->mediumId);
            QCOMPARE(own->dateTimeOriginal, PostTimeWritten);
            const QHash<QString, QByteArray> read = tool.value(file);
            QCOMPARE(QString::fromUtf8(read.value(u"Description"_s)), caption);
            QCOMPARE(QString::fromUtf8(read.value(u"Source"_s)), source);
            QCOMPARE(read.value(u"CreateDate"_s), PostTimePrinted.toUtf8());
            QVERIFY2(!read.contains(u"Warning"_s),
                     qPrintable(file + u": "_s + QString::fromUtf8(read.value(u"Warning"_s))));
            const QVariantMap parsed = expat.value(file);
            QVERIFY2(!parsed.contains(u"error"_s), qPrintable(file + u": "_s + parsed.value(u"error"_s).toString()));
            QCOMPARE(parsed.value(u"caption"_s).toString(), caption);
            QCOMPARE(parsed.value(u"source"_s).toString(), source);
        }
        const QHash<QString, QByteArray> jpeg = tool.value(each.key() + u".jpg"_s);
        QCOMPARE(jpeg.value(u"Caption-Abstract"_s), IptcKept(caption));
        const bool ascii = std::all_of(caption.cbegin(), caption.cend(), [](QChar c) { return c.unicode() < 0x80; });
        QCOMPARE(jpeg.value(u"ImageDescription"_s), ascii ? caption.toUtf8() : QByteArray());
    }
}

QTEST_GUILESS_MAIN(TestXmpPackets)
#include "tst_xmppackets.moc"
