#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <vector>

namespace kalvuna {

// The application markers the program reads and writes: APP0 (JFIF), APP1 (Exif and XMP) and
// APP13 (Photoshop's IPTC block).
inline constexpr uchar JpegApp0 = 0xE0;
inline constexpr uchar JpegApp1 = 0xE1;
inline constexpr uchar JpegApp13 = 0xED;

// One marker segment of a JPEG's header, as it stands in the file.
struct JpegSegment {
    uchar marker = 0;
    // Of the segment's 0xFF; the segment runs for 2 + the length field's bytes.
    qsizetype offset = 0;
    qsizetype size = 0;
    // What follows the length field.
    QByteArrayView payload;
};

// The header of a JPEG: the segments between SOI and the first SOS, and where that SOS begins
// (from there on, the compressed picture).
struct JpegHeader {
    std::vector<JpegSegment> segments;
    qsizetype scanOffset = 0;
};

// No header of a real picture has more; a file that claims more is refused rather than walked.
inline constexpr int MaxJpegHeaderSegments = 4096;

// Walks the markers from SOI to the first SOS, bounded by the data; nullopt for what is no JPEG,
// is cut short before its first scan, has a segment whose length runs past the end or below 2,
// or more than MaxJpegHeaderSegments segments. Never reads outside `data`.
std::optional<JpegHeader> WalkJpegHeader(QByteArrayView data);

// True when the JPEG data runs to its end-of-image marker: the header's segments, then each
// scan's coded bytes up to the next marker that is no stuffed byte and no restart. A decoder fills
// a file that was cut short with grey and reports nothing, so this is looked at on the bytes.
bool JpegRunsToItsEnd(QByteArrayView data);

// APP1 with "Exif\0\0", APP1 with the XMP namespace, APP13 with "Photoshop 3.0\0".
bool IsExifSegment(const JpegSegment &segment);
bool IsXmpSegment(const JpegSegment &segment);
bool IsIptcSegment(const JpegSegment &segment);

// The identifier that opens an XMP APP1 segment, its NUL included.
QByteArrayView XmpSegmentSignature();

// The XMP packet of the first XMP segment of a JPEG's header; nullopt when there is none or the
// file's header cannot be walked.
std::optional<QByteArray> FindXmpPacket(QByteArrayView jpeg);

} // namespace kalvuna
