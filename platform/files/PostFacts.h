#pragma once

#include <QHash>
#include <QString>
#include <QStringView>

#include <optional>

namespace kalvuna {

// What a listed address is: a picture, a video's still, or the video itself.
enum class MediumKind { Image, Still, Video };

QString MediumKindName(MediumKind kind); // "IMAGE", "STILL", "VIDEO"
std::optional<MediumKind> MediumKindFromName(QStringView name);

// The facts of the post that one line of the list comes from, as the Graph crawl found them.
struct PostFact {
    QString address;
    QString mediumId;
    MediumKind kind = MediumKind::Image;
    // The post's id; an album child's is its album's.
    QString postId;
    // As the service sent it: "2017-08-31T18:10:00+0000".
    QString time;
    QString permalink;
    // "k/n" for an album child, counting the album's media; empty otherwise.
    QString albumPosition;
    QString caption;
    // The post's media_product_type as the service sent it ("FEED", "REELS", ...); empty when unknown.
    QString productType = QString();
    // A still whose video the service left without media_url (as it does for licensed music).
    bool videoWithheld = false;

    bool IsReel() const { return productType == QLatin1String("REELS"); }

    // The time in ms since 1970 (UTC); nullopt when it cannot be read.
    std::optional<qint64> TimeMs() const;
};

// The service's own limit for a caption, in code points.
inline constexpr qsizetype MaxCaptionCodePoints = 2200;

// U+FDD0 to U+FDEF and the last two code points of every plane (U+FFFE, U+1FFFF, …), which
// Unicode keeps for a program's own use, never for text that is exchanged; XML has no place for
// U+FFFE and U+FFFF.
constexpr bool IsNoncharacter(char32_t codePoint)
{
    return (codePoint >= 0xFDD0 && codePoint <= 0xFDEF) || (codePoint & 0xFFFE) == 0xFFFE;
}

// One field as it stands in the file: TAB, CR, LF and backslash as \t, \r, \n, \\; every other
// character of category Cc dropped, and every noncharacter; format characters (the joiners inside
// emoji) kept.
QString EscapeFactField(QStringView field);
// The reverse; an unknown escape or a lone backslash at the end stands for itself.
QString UnescapeFactField(QStringView field);
// The caption cut at MaxCaptionCodePoints, never inside a surrogate pair.
QString CutCaption(QStringView caption);

// The eight fields separated by TABs, then CR LF; the caption cut as above. A fact with a product
// type or a withheld video gets a second line of three fields: the address, the product type and
// "NO_VIDEO" or nothing. A reader of eight fields alone passes that line over and keeps the first.
QString FormatFactLine(const PostFact &fact);
// One line of eight fields without its CR LF; nullopt when it has not eight fields, no address or
// an unknown kind.
std::optional<PostFact> ParseFactLine(QStringView line);

// The second line of a fact, without its CR LF; nullopt for any other line.
struct FactExtras {
    QString address;
    QString productType = QString();
    bool videoWithheld = false;
};
std::optional<FactExtras> ParseFactExtrasLine(QStringView line);

// The facts of one crawl, by address: kept by the window beside its list, and written to
// tmp/scrape_posts.txt for the commands that run without it.
class PostFacts {
public:
    // Reads tmp/scrape_posts.txt; a missing file, one that cannot be read, or one larger than
    // MaxBytes gives no facts. A last line without CR LF (torn by a kill) is passed over. The
    // extras of an address go to its fact read before them.
    static PostFacts Load(const QString &programDir);
    static PostFacts Parse(const QString &text);

    // The first fact of an address stays: a list keeps the first of a repeated address too.
    void Add(PostFact fact);
    void Clear() { byAddress_.clear(); }
    const PostFact *Find(const QString &address) const;
    void AddExtras(const FactExtras &extras);
    bool IsEmpty() const { return byAddress_.isEmpty(); }
    qsizetype Size() const { return byAddress_.size(); }

    // Sets the file's modification time to the post's time of exactly this address; false when
    // the address has none, or the time could not be set (the file then keeps its own).
    bool ApplyTime(const QString &address, const QString &filePath) const;

    static constexpr qint64 MaxBytes = qint64(256) << 20;

private:
    QHash<QString, PostFact> byAddress_;
};

// Sets a file's modification time to ms since 1970 (UTC); false when it could not be set.
bool SetFileTimeMs(const QString &filePath, qint64 ms);

} // namespace kalvuna
