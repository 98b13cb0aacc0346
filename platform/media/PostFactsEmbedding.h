#pragma once

#include "platform/files/PostFacts.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kalvuna {

// The marker segments that carry a post's facts in a JPEG's header, each whole (marker, length,
// payload), as exiv2's encoders made them from the program's own fields; exiv2 never parses a
// downloaded file. An empty one is left out. No field holds a control character other than TAB, CR
// and LF, a noncharacter or a lone surrogate (that one becomes U+FFFD).
struct FactBlocks {
    QByteArray exif; // APP1 "Exif": ImageDescription (plain ASCII captions only), DateTimeOriginal, OffsetTimeOriginal
    // APP1 XMP: dc:description, the post's time as photoshop:DateCreated, exif:DateTimeOriginal and
    // xmp:CreateDate, dc:source, dc:identifier, dc:title; dc:subject "Reel" for a reel's medium, and
    // kalvuna:VideoWithheld "True" on a still whose video the service withheld
    QByteArray xmp;
    QByteArray iptc; // APP13 "Photoshop 3.0": the coded character set UTF-8, Caption-Abstract
};

// What the program writes as xmp:CreatorTool, by which the clean-up knows a sidecar as its own.
inline constexpr char CreatorToolName[] = "Kalvuna";

// The version of the exiv2 library the program runs with, for the about box.
QString Exiv2Version();

// Encodes the blocks of a fact; safe on any thread.
FactBlocks EncodeFactBlocks(const PostFact &fact);

// The XMP packet of a sidecar (img_<n>.mp4.xmp, img_<n>.jpg.xmp): the same fields, and
// xmp:CreatorTool "Kalvuna". Empty when it could not be made.
QByteArray SidecarXmp(const PostFact &fact);

// Whether a sidecar's bytes are one this program wrote (xmp:CreatorTool "Kalvuna").
bool IsOwnSidecar(QByteArrayView xmp);

// The JPEG with the blocks inserted after SOI and the APP0 segments that follow it; every byte of
// the file stays as it was, the compressed picture from the first SOS on too. An existing APP13
// is kept and the IPTC block left out. nullopt when the header walker refuses the file, or it
// already holds Exif or XMP, or a block is too large for a segment: the file is then stored as it
// came, with a sidecar.
std::optional<QByteArray> InsertFactBlocks(QByteArrayView jpeg, const FactBlocks &blocks);

// EncodeFactBlocks, then InsertFactBlocks.
std::optional<QByteArray> EmbedPostFacts(QByteArrayView jpeg, const PostFact &fact);

// Of the first bytes of a JPEG received so far, how many EmbedPostFacts needs: the header through
// its first SOS segment, what follows stays as it came. 0 while they hold less (or a broken
// header, which only the whole file tells); -1 when the file will not take the facts: no JPEG,
// or one with Exif or XMP already.
qsizetype FactsHeadSize(QByteArrayView received);

// The caption's UTF-8 cut to at most maxBytes, never inside a character.
QByteArray CutUtf8(const QString &text, qsizetype maxBytes);

} // namespace kalvuna
