#include "platform/media/PostFactsEmbedding.h"

#include "platform/media/Exiv2Compat.h"
#include "platform/media/JpegSegments.h"
#include "platform/media/XmpFacts.h"

#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <mutex>

namespace kalvuna {

namespace {

// The IIM limit of Caption-Abstract.
constexpr qsizetype MaxIptcCaptionBytes = 2000;
// A segment's length field counts itself: 65 535 at most.
constexpr qsizetype MaxSegmentPayload = 65533;

std::mutex &NamespaceMutex()
{
    static std::mutex mutex;
    return mutex;
}

void LockNamespaces(void *, bool lock)
{
    if (lock)
        NamespaceMutex().lock();
    else
        NamespaceMutex().unlock();
}

// The XMP toolkit is initialised once, with the lock its namespace registry needs among threads.
// Beyond that, exiv2 is used by one thread at a time: Debian's build is not instrumented, so no
// sanitizer would see a race inside it, and the encoding costs a small part of a download.
std::mutex &Exiv2Mutex()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize(LockNamespaces, nullptr);
        Exiv2::XmpProperties::registerNs(KalvunaXmpNamespace.toString().toStdString(), "kalvuna");
    });
    static std::mutex mutex;
    return mutex;
}

// XML has no place for most control characters, for U+FFFE and U+FFFF, nor for a surrogate
// without its partner. Controls and noncharacters are dropped, as the crawl's own escaping drops
// them; a lone surrogate becomes U+FFFD, as the crawl keeps it.
QString XmlText(QStringView text)
{
    QString kept;
    kept.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isSurrogate()) {
            const bool pair = c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
            if (!pair) {
                kept += QChar::ReplacementCharacter;
            } else if (!IsNoncharacter(QChar::surrogateToUcs4(c, text[i + 1]))) {
                kept += c;
                kept += text[i + 1];
            }
            i += pair ? 1 : 0;
        } else if ((c.category() != QChar::Other_Control || c == u'\t' || c == u'\n' || c == u'\r') &&
                   !IsNoncharacter(c.unicode())) {
            kept += c;
        }
    }
    return kept;
}

// The fields that go into the blocks, each as XML can hold it: the same text for XMP, IPTC and
// Exif.
PostFact XmlFields(const PostFact &fact)
{
    PostFact kept = fact;
    kept.mediumId = XmlText(fact.mediumId);
    kept.permalink = XmlText(fact.permalink);
    kept.albumPosition = XmlText(fact.albumPosition);
    kept.caption = XmlText(fact.caption);
    return kept;
}

std::optional<QDateTime> PostTime(const PostFact &fact)
{
    const std::optional<qint64> ms = fact.TimeMs();
    if (!ms)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(*ms, QTimeZone::utc());
}

bool IsPlainAscii(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
}

QByteArray Segment(uchar marker, QByteArrayView payload)
{
    QByteArray segment;
    segment.reserve(payload.size() + 4);
    const qsizetype length = payload.size() + 2;
    segment.append(char(0xFF)).append(char(marker)).append(char(length >> 8)).append(char(length & 0xFF));
    segment.append(payload);
    return segment;
}

// Both set as values, not parsed from text: a caption that begins with "lang=" stays the caption,
// and an address that begins with "type=" stays the address.
void SetLangAlt(Exiv2::XmpData &xmp, const char *key, const QString &text)
{
    Exiv2::LangAltValue value;
    value.value_["x-default"] = text.toStdString();
    xmp.add(Exiv2::XmpKey(key), &value);
}

void SetText(Exiv2::XmpData &xmp, const char *key, const QString &text)
{
    Exiv2::XmpTextValue value;
    value.value_ = text.toStdString();
    xmp.add(Exiv2::XmpKey(key), &value);
}

// Of fields that XmlFields has made fit for XML.
QByteArray EncodeXmp(const PostFact &fact, bool sidecar)
{
    Exiv2::XmpData xmp;
    if (!fact.caption.isEmpty())
        SetLangAlt(xmp, "Xmp.dc.description", fact.caption);
    if (const std::optional<QDateTime> time = PostTime(fact)) {
        const QString written = time->toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss+00:00"));
        SetText(xmp, "Xmp.photoshop.DateCreated", written);
        // Immich dates a video by its sidecar through these two only; digiKam and darktable read them too.
        SetText(xmp, "Xmp.exif.DateTimeOriginal", written);
        SetText(xmp, "Xmp.xmp.CreateDate", written);
    }
    if (!fact.permalink.isEmpty())
        SetText(xmp, "Xmp.dc.source", fact.permalink);
    if (!fact.mediumId.isEmpty())
        SetText(xmp, "Xmp.dc.identifier", fact.mediumId);
    const qsizetype slash = fact.albumPosition.indexOf(u'/');
    if (slash > 0)
        SetLangAlt(
            xmp, "Xmp.dc.title",
            QStringLiteral("Bild %1 von %2").arg(fact.albumPosition.left(slash), fact.albumPosition.mid(slash + 1)));
    // The export's reels carry the same keyword, so that a photo manager finds them alike.
    if (fact.IsReel()) {
        Exiv2::XmpArrayValue keywords(Exiv2::xmpBag);
        keywords.read("Reel");
        xmp.add(Exiv2::XmpKey("Xmp.dc.subject"), &keywords);
    }
    // Not a keyword: it tells of the service at one crawl, not of the picture.
    if (fact.videoWithheld)
        SetText(xmp, "Xmp.kalvuna.VideoWithheld", QStringLiteral("True"));
    SetText(xmp, "Xmp.xmp.CreatorTool", QString::fromLatin1(CreatorToolName));
    std::string packet;
    const uint16_t flags = Exiv2::XmpParser::useCompactFormat | (sidecar ? Exiv2::XmpParser::omitPacketWrapper : 0);
    if (Exiv2::XmpParser::encode(packet, xmp, flags) != 0)
        return {};
    return QByteArray::fromStdString(packet);
}

QByteArray EncodeExif(const PostFact &fact)
{
    Exiv2::ExifData exif;
    if (!fact.caption.isEmpty() && IsPlainAscii(fact.caption))
        exif["Exif.Image.ImageDescription"] = fact.caption.toStdString();
    if (const std::optional<QDateTime> time = PostTime(fact)) {
        exif["Exif.Photo.DateTimeOriginal"] = time->toString(QStringLiteral("yyyy:MM:dd HH:mm:ss")).toStdString();
        // The service gives UTC.
        exif["Exif.Photo.OffsetTimeOriginal"] = std::string("+00:00");
    }
    if (exif.empty())
        return {};
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::bigEndian, exif);
    if (blob.empty())
        return {};
    return QByteArray("Exif\0\0", 6) + QByteArray(reinterpret_cast<const char *>(blob.data()), qsizetype(blob.size()));
}

// A Photoshop image resource block 0x0404 holding the IPTC records.
QByteArray EncodeIptc(const PostFact &fact)
{
    if (fact.caption.isEmpty())
        return {};
    Exiv2::IptcData iptc;
    // ESC % G: the records are UTF-8.
    iptc["Iptc.Envelope.CharacterSet"] = std::string("\x1b%G");
    iptc["Iptc.Application2.Caption"] = CutUtf8(fact.caption, MaxIptcCaptionBytes).toStdString();
    const Exiv2::DataBuf records = Exiv2::IptcParser::encode(iptc);
    const auto *data = reinterpret_cast<const char *>(exiv2::DataOf(records));
    const qsizetype size = exiv2::SizeOf(records);
    if (size <= 0)
        return {};
    QByteArray block("Photoshop 3.0\0", 14);
    block += "8BIM";
    block.append(char(0x04)).append(char(0x04));
    block.append(char(0)).append(char(0)); // an empty name, padded to even
    block.append(char(size >> 24))
        .append(char((size >> 16) & 0xFF))
        .append(char((size >> 8) & 0xFF))
        .append(char(size & 0xFF));
    block.append(data, size);
    if (size % 2)
        block.append(char(0));
    return block;
}

} // namespace

QByteArray CutUtf8(const QString &text, qsizetype maxBytes)
{
    QByteArray utf8 = text.toUtf8();
    if (utf8.size() <= maxBytes)
        return utf8;
    qsizetype end = maxBytes;
    // Back to the first byte of a character.
    while (end > 0 && (uchar(utf8[end]) & 0xC0) == 0x80)
        --end;
    utf8.truncate(end);
    return utf8;
}

QString Exiv2Version()
{
    return QString::fromStdString(Exiv2::versionString());
}

FactBlocks EncodeFactBlocks(const PostFact &fact)
{
    FactBlocks blocks;
    const PostFact fields = XmlFields(fact);
    const std::lock_guard lock(Exiv2Mutex());
    try {
        const QByteArray exif = EncodeExif(fields);
        const QByteArray xmp = EncodeXmp(fields, false);
        const QByteArray iptc = EncodeIptc(fields);
        if (!exif.isEmpty())
            blocks.exif = Segment(JpegApp1, exif);
        if (!xmp.isEmpty())
            blocks.xmp = Segment(JpegApp1, XmpSegmentSignature().toByteArray() + xmp);
        if (!iptc.isEmpty())
            blocks.iptc = Segment(JpegApp13, iptc);
        // Each must fit its segment's length field; without them the file gets a sidecar.
        for (const QByteArray *block : {&blocks.exif, &blocks.xmp, &blocks.iptc}) {
            if (block->size() - 4 > MaxSegmentPayload)
                return {};
        }
    } catch (const exiv2::Error &) {
        return {};
    } catch (const std::exception &) {
        return {};
    }
    return blocks;
}

QByteArray SidecarXmp(const PostFact &fact)
{
    const PostFact fields = XmlFields(fact);
    const std::lock_guard lock(Exiv2Mutex());
    try {
        return EncodeXmp(fields, true);
    } catch (const exiv2::Error &) {
    } catch (const std::exception &) {}
    return {};
}

bool IsOwnSidecar(QByteArrayView xmp)
{
    // The gallery's bounded reader, never exiv2: another program's sidecar is outside input.
    const std::optional<XmpFacts> facts = ReadXmpFacts(xmp);
    return facts && facts->creatorTool == QLatin1String(CreatorToolName);
}

std::optional<QByteArray> InsertFactBlocks(QByteArrayView jpeg, const FactBlocks &blocks)
{
    if (blocks.xmp.isEmpty() && blocks.exif.isEmpty())
        return std::nullopt;
    const std::optional<JpegHeader> header = WalkJpegHeader(jpeg);
    if (!header)
        return std::nullopt;
    bool hasApp13 = false;
    for (const JpegSegment &segment : header->segments) {
        if (IsExifSegment(segment) || IsXmpSegment(segment))
            return std::nullopt;
        hasApp13 = hasApp13 || segment.marker == JpegApp13;
    }
    // After SOI and the APP0 segments (JFIF, JFXX) that must stay first.
    qsizetype at = 2;
    for (const JpegSegment &segment : header->segments) {
        if (segment.marker != JpegApp0)
            break;
        at = segment.offset + segment.size;
    }
    const QByteArray &iptc = hasApp13 ? QByteArray() : blocks.iptc;
    QByteArray out;
    out.reserve(jpeg.size() + blocks.exif.size() + blocks.xmp.size() + iptc.size());
    out.append(jpeg.first(at)).append(blocks.exif).append(blocks.xmp).append(iptc).append(jpeg.sliced(at));
    return out;
}

qsizetype FactsHeadSize(QByteArrayView received)
{
    const auto *bytes = reinterpret_cast<const uchar *>(received.data());
    if ((received.size() >= 1 && bytes[0] != 0xFF) || (received.size() >= 2 && bytes[1] != 0xD8))
        return -1;
    const std::optional<JpegHeader> header = WalkJpegHeader(received);
    if (!header)
        return 0;
    for (const JpegSegment &segment : header->segments) {
        if (IsExifSegment(segment) || IsXmpSegment(segment))
            return -1;
    }
    // The walk has seen the SOS whole.
    const qsizetype at = header->scanOffset;
    return at + 2 + ((qsizetype(bytes[at + 2]) << 8) | bytes[at + 3]);
}

std::optional<QByteArray> EmbedPostFacts(QByteArrayView jpeg, const PostFact &fact)
{
    // Walked first: a file that gets a sidecar costs no encoding.
    const std::optional<JpegHeader> header = WalkJpegHeader(jpeg);
    if (!header)
        return std::nullopt;
    for (const JpegSegment &segment : header->segments) {
        if (IsExifSegment(segment) || IsXmpSegment(segment))
            return std::nullopt;
    }
    return InsertFactBlocks(jpeg, EncodeFactBlocks(fact));
}

} // namespace kalvuna
