/*
 * Reads an XMP packet in two passes. WithinBounds first counts attributes and namespace
 * declarations on the raw bytes, and rejects the packet before Qt's reader ever sees it.
 * ReadXmpFacts then walks the XML with a stack of Roles, one per open element. Each property
 * element it recognises gets a Reading, and Take stores the first value found for each property in
 * the table. XmpDateTime stands apart and turns one of the stored date texts into a QDateTime.
 */
#include "platform/media/XmpFacts.h"

#include <QXmlStreamReader>

#include <array>
#include <vector>

namespace kalvuna {

namespace {

constexpr QStringView RdfNs = u"http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr QStringView DcNs = u"http://purl.org/dc/elements/1.1/";
constexpr QStringView PhotoshopNs = u"http://ns.adobe.com/photoshop/1.0/";
constexpr QStringView XmpNs = u"http://ns.adobe.com/xap/1.0/";
constexpr QStringView ExifNs = u"http://ns.adobe.com/exif/1.0/";
constexpr QStringView XmlNs = u"http://www.w3.org/XML/1998/namespace";
constexpr QStringView KalvunaNs = KalvunaXmpNamespace;

// bit is a distinct power of two, so the caller's `taken` mask records which properties already
// hold a value. Either field or items may be null: dc:subject fills only the list.
struct Property {
    unsigned bit;
    QStringView ns;
    QStringView name;
    QString XmpFacts::*field;
    // Where every entry of an array goes as well.
    QStringList XmpFacts::*items = nullptr;
};

// A function-local static, built once. Its ten bits, 1 through 512, all fit in an unsigned.
const std::array<Property, 10> &Properties()
{
    static const std::array<Property, 10> properties{{
        {1, DcNs, u"description", &XmpFacts::caption},
        {2, PhotoshopNs, u"DateCreated", &XmpFacts::created},
        {4, DcNs, u"source", &XmpFacts::source},
        {8, DcNs, u"identifier", &XmpFacts::identifier},
        {16, DcNs, u"title", &XmpFacts::title},
        {32, XmpNs, u"CreatorTool", &XmpFacts::creatorTool},
        {64, ExifNs, u"DateTimeOriginal", &XmpFacts::dateTimeOriginal},
        {128, XmpNs, u"CreateDate", &XmpFacts::createDate},
        {256, KalvunaNs, u"VideoWithheld", &XmpFacts::videoWithheld},
        {512, DcNs, u"subject", nullptr, &XmpFacts::keywords},
    }};
    return properties;
}

// A linear search on the namespace URI and the local name, so the prefix a packet uses does not
// matter. Returns nullptr for any property outside the table.
const Property *PropertyOf(QStringView ns, QStringView name)
{
    for (const Property &property : Properties())
        if (property.ns == ns && property.name == name)
            return &property;
    return nullptr;
}

// What an open element is to the reader.
enum class Role { Other, Rdf, Description, Wanted, Item };

// The value of one wanted property element while it is read.
struct Reading {
    const Property *property = nullptr;
    // The stack size when the property element opened, which is its own index. Its direct text
    // sits at depth + 1, and its rdf:li entries at depth + 2, under rdf:Alt, rdf:Bag or rdf:Seq.
    int depth = 0;
    QString text;
    bool hasItems = false;
    QString firstItem;
    QStringList items;
    bool hasDefault = false;
    QString defaultItem;
    // Of the rdf:li being read.
    QString item;
    bool itemIsDefault = false;
};

// The first value found stands, as in a packet with several rdf:Description elements.
void Take(XmpFacts &facts, unsigned &taken, const Property &property, QString value, QStringList items = {})
{
    // Only the first value found for each property counts; any later one is ignored.
    if (taken & property.bit)
        return;
    taken |= property.bit;
    // A plain value with no entries becomes a one-entry list, so dc:subject="Reel" gives {"Reel"}.
    // An empty value gives an empty list.
    if (property.items)
        facts.*property.items = items.isEmpty() && !value.isEmpty() ? QStringList{value} : std::move(items);
    if (property.field)
        facts.*property.field = std::move(value);
}

qsizetype EndOf(QByteArrayView packet, qsizetype from, QByteArrayView end)
{
    const qsizetype found = packet.indexOf(end, from);
    // When the terminator is missing, the result is the packet's size. The caller's indexOf from
    // there finds nothing and returns -1, which ends the walk.
    return found < 0 ? packet.size() : found + end.size();
}

// Walks the markup as XML does, so that only attributes count: each is one '=' outside the quoted
// values of a tag, a namespace declaration one "xmlns" there. Text, comments, CDATA sections and
// processing instructions (the packet's wrapper) hold neither, whatever characters they hold.
bool WithinBounds(QByteArrayView packet)
{
    int namespaces = 0;
    qsizetype i = packet.indexOf('<');
    while (i >= 0 && i < packet.size()) {
        const QByteArrayView markup = packet.sliced(i);
        if (markup.startsWith("<!--")) {
            i = packet.indexOf('<', EndOf(packet, i + 4, "-->"));
            continue;
        }
        if (markup.startsWith("<![CDATA[")) {
            i = packet.indexOf('<', EndOf(packet, i + 9, "]]>"));
            continue;
        }
        if (markup.startsWith("<?")) {
            i = packet.indexOf('<', EndOf(packet, i + 2, "?>"));
            continue;
        }
        // A tag, or a declaration of a DTD (which the reader refuses): up to its '>', or to a '<'
        // where the reader stops with an error or, for a DTD, the next declaration begins.
        int attributes = 0;
        char quote = 0;
        for (++i; i < packet.size(); ++i) {
            const char c = packet[i];
            // A '<' ends the scan of a tag even inside quotes. The outer loop then reads it as new
            // markup.
            if (c == '<')
                break;
            if (quote) {
                quote = c == quote ? 0 : quote;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                // Jumps to the next '<', or to -1 when none follows, which ends the outer loop.
                i = packet.indexOf('<', i);
                break;
            } else if (c == '=' && ++attributes > MaxXmpAttributes) {
                return false;
            } else if (c == 'x' && packet.sliced(i).startsWith("xmlns") && ++namespaces > MaxXmpNamespaces) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

std::optional<XmpFacts> ReadXmpFacts(QByteArrayView packet)
{
    // Both bounds are checked before Qt parses anything.
    if (packet.size() > MaxXmpPacketSize || !WithinBounds(packet))
        return std::nullopt;
    QXmlStreamReader reader(packet.toByteArray());
    XmpFacts facts;
    unsigned taken = 0;
    std::vector<Role> open;
    std::optional<Reading> reading;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        // Refusing a DTD or an entity reference means no entity is ever expanded.
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
            return std::nullopt;
        case QXmlStreamReader::StartElement: {
            // open holds one Role per open element, so a 65th nested element is refused.
            if (open.size() >= size_t(MaxXmpDepth))
                return std::nullopt;
            const QStringView ns = reader.namespaceUri();
            const QStringView name = reader.name();
            const Role parent = open.empty() ? Role::Other : open.back();
            Role role = Role::Other;
            // rdf:RDF is recognised at any depth, for example inside an enclosing wrapper element.
            if (ns == RdfNs && name == u"RDF") {
                role = Role::Rdf;
            } else if (parent == Role::Rdf && ns == RdfNs && name == u"Description") {
                role = Role::Description;
                for (const QXmlStreamAttribute &attribute : reader.attributes())
                    if (const Property *property = PropertyOf(attribute.namespaceUri(), attribute.name()))
                        Take(facts, taken, *property, attribute.value().toString());
            } else if (parent == Role::Description) {
                if (const Property *property = PropertyOf(ns, name)) {
                    role = Role::Wanted;
                    reading.emplace();
                    reading->property = property;
                    reading->depth = int(open.size());
                }
            } else if (reading && ns == RdfNs && name == u"li" && int(open.size()) == reading->depth + 2) {
                role = Role::Item;
                reading->item.clear();
                reading->itemIsDefault =
                    reader.attributes().value(XmlNs.toString(), QStringLiteral("lang")) == u"x-default";
            }
            open.push_back(role);
            break;
        }
        case QXmlStreamReader::Characters:
            // Whitespace between the property element and its array also lands in text. That does
            // no harm, since entries take precedence over text when any exist.
            if (reading && !open.empty() && open.back() == Role::Item)
                reading->item += reader.text();
            else if (reading && int(open.size()) == reading->depth + 1)
                reading->text += reader.text();
            break;
        case QXmlStreamReader::EndElement: {
            const Role role = open.back();
            open.pop_back();
            if (role == Role::Item && reading) {
                // firstItem is set only by the first rdf:li.
                if (!reading->hasItems)
                    reading->firstItem = reading->item;
                if (reading->property->items)
                    reading->items.append(reading->item);
                if (reading->itemIsDefault && !reading->hasDefault)
                    reading->defaultItem = reading->item;
                reading->hasDefault = reading->hasDefault || reading->itemIsDefault;
                reading->hasItems = true;
            } else if (role == Role::Wanted && reading) {
                // The value is the x-default entry, else the first entry, else the direct text.
                // For an Alt holding "A" (de) and then "B" (x-default), the result is "B".
                Take(facts, taken, *reading->property,
                     reading->hasDefault ? reading->defaultItem
                     : reading->hasItems ? reading->firstItem
                                         : reading->text,
                     std::move(reading->items));
                reading.reset();
            }
            // The packet's trailer and padding after the root are not looked at.
            if (open.empty())
                return facts;
            break;
        }
        default:
            break;
        }
    }
    // Input that ends before its root element closes reaches this point with an error.
    if (reader.hasError())
        return std::nullopt;
    return facts;
}

QDateTime XmpDateTime(QStringView text)
{
    // Any text longer than 40 characters is rejected before parsing.
    if (text.size() > 40)
        return {};
    QDateTime time = QDateTime::fromString(text.toString(), Qt::ISODateWithMs);
    if (!time.isValid()) {
        // A date with no time becomes midnight. With no zone given, it is local time.
        const QDate date = QDate::fromString(text.toString(), Qt::ISODate);
        if (date.isValid())
            time = QDateTime(date, QTime(0, 0));
    }
    return time;
}

} // namespace kalvuna
