/*
 * Walks the marker segments of a JPEG held in memory without decoding the picture. WalkSegments
 * steps marker by marker and records each segment that has a length as a view into the caller's
 * bytes, stopping at the first SOS or EOI. WalkJpegHeader uses it to list the header segments
 * before the first scan, and JpegRunsToItsEnd repeats it across every scan to check that the data
 * reaches its EOI. The segment tests recognise Exif, XMP and IPTC payloads by their leading
 * signatures, and the views that WalkJpegHeader returns are valid only while the caller's bytes
 * live.
 */
#include "platform/media/JpegSegments.h"

#include <algorithm>
#include <cstring>

namespace kalvuna {

namespace {

constexpr uchar Soi = 0xD8;
constexpr uchar Eoi = 0xD9;
constexpr uchar Sos = 0xDA;

// Markers that stand alone, without a length: TEM and the restarts.
bool StandsAlone(uchar marker)
{
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

bool PayloadStartsWith(const JpegSegment &segment, QByteArrayView prefix)
{
    return segment.payload.size() >= prefix.size() &&
           std::memcmp(segment.payload.data(), prefix.data(), size_t(prefix.size())) == 0;
}

// Walks header segments from `i`, appending them to `header` when given, up to the first SOS
// (true, `i` at its 0xFF) or EOI (true, `i` past it, `sawEnd` set); false for anything broken.
bool WalkSegments(const uchar *bytes, qsizetype size, qsizetype &i, JpegHeader *header, bool &sawEnd)
{
    // Counts only segments with a length, so fill bytes and stand-alone markers do not use up
    // MaxJpegHeaderSegments.
    int count = 0;
    while (i + 1 < size) {
        if (bytes[i] != 0xFF)
            return false;
        const uchar marker = bytes[i + 1];
        // Several 0xFF may come before a marker; each extra one is skipped, so FF FF E1 is read as
        // the marker E1.
        if (marker == 0xFF) { // fill byte before a marker
            ++i;
            continue;
        }
        if (marker == Eoi) {
            i += 2;
            sawEnd = true;
            return true;
        }
        if (marker == Sos)
            return true;
        if (StandsAlone(marker)) {
            i += 2;
            continue;
        }
        if (i + 4 > size)
            return false;
        // A big-endian length that counts its own two bytes but not the marker: bytes 00 10 give
        // 16, which is a payload of 14 bytes and a segment size of 18.
        const qsizetype length = (qsizetype(bytes[i + 2]) << 8) | bytes[i + 3];
        if (length < 2 || i + 2 + length > size)
            return false;
        if (++count > MaxJpegHeaderSegments)
            return false;
        if (header) {
            header->segments.push_back(
                {.marker = marker,
                 .offset = i,
                 .size = 2 + length,
                 .payload = QByteArrayView(reinterpret_cast<const char *>(bytes) + i + 4, length - 2)});
        }
        i += 2 + length;
    }
    return false;
}

} // namespace

std::optional<JpegHeader> WalkJpegHeader(QByteArrayView data)
{
    const auto *bytes = reinterpret_cast<const uchar *>(data.data());
    const qsizetype size = data.size();
    if (size < 4 || bytes[0] != 0xFF || bytes[1] != Soi)
        return std::nullopt;
    JpegHeader header;
    qsizetype i = 2;
    bool sawEnd = false;
    // An EOI before any scan means there is no picture.
    if (!WalkSegments(bytes, size, i, &header, sawEnd) || sawEnd)
        return std::nullopt;
    // The SOS itself must be whole, or there is no picture after it.
    if (i + 4 > size || i + 2 + ((qsizetype(bytes[i + 2]) << 8) | bytes[i + 3]) > size)
        return std::nullopt;
    // scanOffset points at the 0xFF of the SOS marker.
    header.scanOffset = i;
    return header;
}

bool JpegRunsToItsEnd(QByteArrayView data)
{
    const auto *bytes = reinterpret_cast<const uchar *>(data.data());
    const qsizetype size = data.size();
    if (size < 4 || bytes[0] != 0xFF || bytes[1] != Soi)
        return false;
    qsizetype i = 2;
    for (;;) {
        bool sawEnd = false;
        if (!WalkSegments(bytes, size, i, nullptr, sawEnd))
            return false;
        if (sawEnd)
            return true;
        // At an SOS: its header, then the coded bytes up to the next real marker.
        if (i + 4 > size)
            return false;
        const qsizetype length = (qsizetype(bytes[i + 2]) << 8) | bytes[i + 3];
        if (length < 2)
            return false;
        // Skips the SOS header; the entropy-coded data follows, and its length is given nowhere.
        i += 2 + length;
        for (;;) {
            if (i >= size)
                return false;
            const auto *ff = static_cast<const uchar *>(std::memchr(bytes + i, 0xFF, size_t(size - i)));
            if (!ff || ff + 1 >= bytes + size)
                return false;
            i = ff - bytes;
            const uchar next = bytes[i + 1];
            // FF 00 is a stuffed data byte and FF D0 to FF D7 are restarts, both inside the scan;
            // any other marker ends it, and WalkSegments carries on from there, which also covers
            // several scans.
            if (next != 0x00 && (next < 0xD0 || next > 0xD7))
                break;
            i += 2;
        }
    }
}

bool IsExifSegment(const JpegSegment &segment)
{
    // The six bytes include two NULs after "Exif".
    return segment.marker == JpegApp1 && PayloadStartsWith(segment, QByteArrayView("Exif\0\0", 6));
}

QByteArrayView XmpSegmentSignature()
{
    static constexpr char Signature[] = "http://ns.adobe.com/xap/1.0/";
    // sizeof includes the terminating NUL, so the NUL is part of the signature that must match.
    return QByteArrayView(Signature, sizeof Signature);
}

bool IsXmpSegment(const JpegSegment &segment)
{
    return segment.marker == JpegApp1 && PayloadStartsWith(segment, XmpSegmentSignature());
}

bool IsIptcSegment(const JpegSegment &segment)
{
    // Fourteen bytes, the trailing NUL included.
    return segment.marker == JpegApp13 && PayloadStartsWith(segment, QByteArrayView("Photoshop 3.0\0", 14));
}

// Only the first XMP segment in the header is returned.
std::optional<QByteArray> FindXmpPacket(QByteArrayView jpeg)
{
    const std::optional<JpegHeader> header = WalkJpegHeader(jpeg);
    if (!header)
        return std::nullopt;
    for (const JpegSegment &segment : header->segments) {
        if (IsXmpSegment(segment))
            return segment.payload.sliced(XmpSegmentSignature().size()).toByteArray();
    }
    return std::nullopt;
}

} // namespace kalvuna
