#pragma once

#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace kalvuna {

// The fields of an XMP packet that this program writes into its pictures and sidecars.
struct XmpFacts {
    QString caption;          // dc:description, its x-default entry
    QString created;          // photoshop:DateCreated, as written
    QString dateTimeOriginal; // exif:DateTimeOriginal, as written
    QString createDate;       // xmp:CreateDate, as written
    QString source;           // dc:source, the post's address
    QString identifier;       // dc:identifier, the medium's id
    QString title;            // dc:title, "Bild k von n" for a picture of an album
    QString creatorTool;      // xmp:CreatorTool
    QStringList keywords;     // dc:subject, each entry of its rdf:Bag: "Reel" for a reel's media
    QString videoWithheld;    // kalvuna:VideoWithheld, "True" on a still whose video the service withheld
};

// The namespace of the program's own property, kalvuna:VideoWithheld.
inline constexpr QStringView KalvunaXmpNamespace = u"urn:kalvuna:xmp:1.0/";

// A packet inside a JPEG is at most 64 KiB; a sidecar that another program has filled with its
// own edits may be larger, but not this large.
inline constexpr qsizetype MaxXmpPacketSize = 1 << 20;
// Elements nested deeper than this are refused; the program's own packets nest five deep.
inline constexpr int MaxXmpDepth = 64;
// Qt's reader compares each attribute of an element with every other one, and looks each prefix
// up through every namespace declared around it: a packet with more attributes on one element, or
// more namespace declarations in all, than these is refused before it is parsed (200 000
// attributes on one element take minutes). The program's own packets have a dozen of each, and
// what their values and texts hold counts for neither.
inline constexpr int MaxXmpAttributes = 512;
inline constexpr int MaxXmpNamespaces = 512;

// Reads the fields from an XMP packet (or a whole .xmp file) with Qt's XML reader. A property may
// stand as an attribute of rdf:Description or as an element inside it, its value plain or in an
// rdf:Alt, rdf:Bag or rdf:Seq (the x-default entry, or else the first; every entry for
// dc:subject). nullopt for what is no
// well-formed XML, is larger than MaxXmpPacketSize, nests deeper than MaxXmpDepth, passes
// MaxXmpAttributes or MaxXmpNamespaces, or declares a DTD (entities are never expanded). What
// follows the packet's root element is not looked at.
std::optional<XmpFacts> ReadXmpFacts(QByteArrayView packet);

// The time of an XMP date ("2024-05-01T12:34:56+00:00", "…Z", without seconds, or a date alone);
// an invalid QDateTime for anything else. A time without a zone is local time.
QDateTime XmpDateTime(QStringView text);

} // namespace kalvuna
