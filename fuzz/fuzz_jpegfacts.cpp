// The JPEG header walker and the insertion of a post's facts over hostile files: never a read
// outside the input, and what the insertion gives walks again, holds the facts once, and keeps
// every byte that came, the compressed picture from the first SOS on too.
#include "fuzz/FuzzInput.h"
#include "platform/files/PostFacts.h"
#include "platform/media/JpegSegments.h"
#include "platform/media/PostFactsEmbedding.h"

#include <cstdint>

using kalvuna::fuzz::Require;

namespace {

// Encoded once: exiv2 only ever sees the program's own fields, never the input.
const kalvuna::FactBlocks &Blocks()
{
    static const kalvuna::FactBlocks blocks = kalvuna::EncodeFactBlocks({
        .address = QStringLiteral("https://cdn.example/p/a.jpg"),
        .mediumId = QStringLiteral("17895695668004550"),
        .kind = kalvuna::MediumKind::Image,
        .postId = QStringLiteral("17841400008460056"),
        .time = QStringLiteral("2017-08-31T18:10:00+0000"),
        .permalink = QStringLiteral("https://www.instagram.com/p/BYaFzk-F7Yp/"),
        .albumPosition = QStringLiteral("2/3"),
        .caption = QStringLiteral("Grüße 🌧️\nzweite Zeile"),
    });
    return blocks;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const kalvuna::FactBlocks &blocks = Blocks();
    Require(!blocks.exif.isEmpty() && !blocks.xmp.isEmpty() && !blocks.iptc.isEmpty(), "blocks");
    const QByteArray jpeg = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));

    const std::optional<kalvuna::JpegHeader> header = kalvuna::WalkJpegHeader(jpeg);
    kalvuna::JpegRunsToItsEnd(jpeg);
    kalvuna::FindXmpPacket(jpeg);
    const std::optional<QByteArray> stored = kalvuna::InsertFactBlocks(jpeg, blocks);
    if (!header) {
        Require(!stored, "a file the walker refuses gets no facts");
        return 0;
    }
    bool hadFacts = false;
    bool hadApp13 = false;
    for (const kalvuna::JpegSegment &segment : header->segments) {
        Require(segment.offset >= 2 && segment.offset + segment.size <= header->scanOffset,
                "segment inside the header");
        hadFacts = hadFacts || kalvuna::IsExifSegment(segment) || kalvuna::IsXmpSegment(segment);
        hadApp13 = hadApp13 || segment.marker == 0xED;
    }
    Require(stored.has_value() == !hadFacts, "facts inserted exactly where none were");
    if (!stored)
        return 0;
    const qsizetype added = blocks.exif.size() + blocks.xmp.size() + (hadApp13 ? 0 : blocks.iptc.size());
    Require(stored->size() == jpeg.size() + added, "only the blocks are added");
    const std::optional<kalvuna::JpegHeader> again = kalvuna::WalkJpegHeader(*stored);
    Require(again.has_value(), "the stored file walks");
    Require(stored->sliced(again->scanOffset) == jpeg.sliced(header->scanOffset),
            "the picture from the first SOS on stays");
    int exif = 0;
    int xmp = 0;
    for (const kalvuna::JpegSegment &segment : again->segments) {
        exif += kalvuna::IsExifSegment(segment);
        xmp += kalvuna::IsXmpSegment(segment);
    }
    Require(exif == 1 && xmp == 1, "the facts once");
    return 0;
}
