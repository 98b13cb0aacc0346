/*
 * Reads and writes the crawl's post facts as a text file of TAB-separated lines, each ended by CR
 * LF, and keeps them in memory by address. FormatFactLine escapes each field and writes an
 * eight-field line, plus an optional three-field extras line. Parse splits the text into lines and
 * tries each first as a fact, then as extras; any other line is dropped. Extras go onto the fact
 * already stored under the same address, so their line must follow that fact's line. ApplyTime
 * turns a fact's time into milliseconds and sets a file's modification time from it.
 */
#include "platform/files/PostFacts.h"

#include "platform/Failure.h"
#include "platform/files/ProgramFolderEntries.h"
#include "platform/files/TextFile.h"

#include <QDateTime>
#include <QFile>
#include <QList>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>

namespace kalvuna {

QString MediumKindName(MediumKind kind)
{
    switch (kind) {
    case MediumKind::Image:
        return QStringLiteral("IMAGE");
    case MediumKind::Still:
        return QStringLiteral("STILL");
    case MediumKind::Video:
        return QStringLiteral("VIDEO");
    }
    // Reached only for a value outside the three enumerators; the empty name is rejected by
    // MediumKindFromName, so ParseFactLine would drop such a line.
    return {};
}

std::optional<MediumKind> MediumKindFromName(QStringView name)
{
    if (name == u"IMAGE")
        return MediumKind::Image;
    if (name == u"STILL")
        return MediumKind::Still;
    if (name == u"VIDEO")
        return MediumKind::Video;
    return std::nullopt;
}

std::optional<qint64> PostFact::TimeMs() const
{
    // A time that cannot be read gives nullopt, so ApplyTime leaves the file's own time in place.
    const QDateTime parsed = QDateTime::fromString(time, Qt::ISODate);
    if (!parsed.isValid())
        return std::nullopt;
    return parsed.toMSecsSinceEpoch();
}

QString EscapeFactField(QStringView field)
{
    QString out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const QChar c = field[i];
        switch (c.unicode()) {
        case u'\t':
            out += QStringLiteral("\\t");
            break;
        case u'\r':
            out += QStringLiteral("\\r");
            break;
        case u'\n':
            out += QStringLiteral("\\n");
            break;
        case u'\\':
            out += QStringLiteral("\\\\");
            break;
        default: {
            // A noncharacter past the first plane is a surrogate pair; a lone surrogate stays as it
            // is, for the file's encoder to replace.
            const bool pair = c.isHighSurrogate() && i + 1 < field.size() && field[i + 1].isLowSurrogate();
            // A pair is judged by its whole code point: U+1FFFF comes as D83F DFFF, and
            // IsNoncharacter catches it because its low 16 bits are FFFF.
            const char32_t codePoint = pair ? QChar::surrogateToUcs4(c, field[i + 1]) : c.unicode();
            // A high surrogate's category is Surrogate, so a pair is judged only as a
            // noncharacter; a lone surrogate passes both tests and is kept. Other controls, such
            // as U+0007, are dropped.
            if (c.category() != QChar::Other_Control && !IsNoncharacter(codePoint))
                out += field.sliced(i, pair ? 2 : 1);
            // Skips the low surrogate whether the pair was kept or dropped.
            i += pair ? 1 : 0;
        }
        }
    }
    return out;
}

QString UnescapeFactField(QStringView field)
{
    QString out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const QChar c = field[i];
        // A backslash as the last unit is copied as itself.
        if (c != u'\\' || i + 1 == field.size()) {
            out += c;
            continue;
        }
        const QChar next = field[i + 1];
        switch (next.unicode()) {
        case u't':
            out += u'\t';
            break;
        case u'r':
            out += u'\r';
            break;
        case u'n':
            out += u'\n';
            break;
        case u'\\':
            out += u'\\';
            break;
        default:
            out += c;
            out += next;
        }
        // Skips the escape's second character, so the file text backslash, backslash, n gives a
        // backslash followed by n, not a newline.
        ++i;
    }
    return out;
}

QString CutCaption(QStringView caption)
{
    qsizetype units = 0;
    // Counts a surrogate pair as one point and a lone surrogate as one, so 2200 emoji of two units
    // each keep 4400 units.
    for (qsizetype points = 0; units < caption.size() && points < MaxCaptionCodePoints; ++points) {
        const bool pair =
            caption[units].isHighSurrogate() && units + 1 < caption.size() && caption[units + 1].isLowSurrogate();
        units += pair ? 2 : 1;
    }
    return caption.left(units).toString();
}

QString FormatFactLine(const PostFact &fact)
{
    // The caption is cut before it is escaped, so the limit counts its own code points, not the
    // escapes that may lengthen it.
    const QStringList fields = {
        EscapeFactField(fact.address),       EscapeFactField(fact.mediumId),
        MediumKindName(fact.kind),           EscapeFactField(fact.postId),
        EscapeFactField(fact.time),          EscapeFactField(fact.permalink),
        EscapeFactField(fact.albumPosition), EscapeFactField(CutCaption(fact.caption)),
    };
    // Escaping has replaced every TAB inside a field, so the reader splits this line into exactly
    // eight fields.
    QString line = fields.join(u'\t') + QStringLiteral("\r\n");
    // A withheld video with no product type still gets this line, with an empty middle field.
    if (!fact.productType.isEmpty() || fact.videoWithheld)
        line += EscapeFactField(fact.address) + u'\t' + EscapeFactField(fact.productType) + u'\t' +
                (fact.videoWithheld ? QStringLiteral("NO_VIDEO") : QString()) + QStringLiteral("\r\n");
    return line;
}

std::optional<PostFact> ParseFactLine(QStringView line)
{
    const QList<QStringView> fields = line.split(u'\t');
    // An extras line has three fields and fails here, so Parse then tries it as extras.
    if (fields.size() != 8 || fields[0].isEmpty())
        return std::nullopt;
    const std::optional<MediumKind> kind = MediumKindFromName(fields[2]);
    if (!kind)
        return std::nullopt;
    return PostFact{
        .address = UnescapeFactField(fields[0]),
        .mediumId = UnescapeFactField(fields[1]),
        .kind = *kind,
        .postId = UnescapeFactField(fields[3]),
        .time = UnescapeFactField(fields[4]),
        .permalink = UnescapeFactField(fields[5]),
        .albumPosition = UnescapeFactField(fields[6]),
        .caption = UnescapeFactField(fields[7]),
    };
}

std::optional<FactExtras> ParseFactExtrasLine(QStringView line)
{
    const QList<QStringView> fields = line.split(u'\t');
    // The third field must be empty or exactly NO_VIDEO; anything else drops the line.
    if (fields.size() != 3 || fields[0].isEmpty() || (!fields[2].isEmpty() && fields[2] != u"NO_VIDEO"))
        return std::nullopt;
    return FactExtras{
        .address = UnescapeFactField(fields[0]),
        .productType = UnescapeFactField(fields[1]),
        .videoWithheld = !fields[2].isEmpty(),
    };
}

PostFacts PostFacts::Parse(const QString &text)
{
    PostFacts facts;
    // A lone CR or LF stays inside its line. Empty text splits into one empty piece, which
    // removeLast drops, so no lines are parsed.
    QList<QStringView> lines = QStringView(text).split(QStringLiteral("\r\n"));
    // What follows the last CR LF is a line cut short by a kill.
    lines.removeLast();
    for (QStringView line : lines) {
        if (std::optional<PostFact> fact = ParseFactLine(line))
            facts.Add(std::move(*fact));
        else if (const std::optional<FactExtras> extras = ParseFactExtrasLine(line))
            facts.AddExtras(*extras);
    }
    return facts;
}

PostFacts PostFacts::Load(const QString &programDir)
{
    try {
        // Catches the Failure thrown when the file is missing, cannot be read, or exceeds MaxBytes
        // (256 MiB).
        return Parse(DecodeText(ReadFileBytes(programDir + entries::PostFacts(), MaxBytes)));
    } catch (const Failure &) {
        // Without its facts a picture is stored as a plain download: nothing is lost.
        return {};
    }
}

void PostFacts::Add(PostFact fact)
{
    // QHash::insert would replace the earlier fact, hence the test.
    if (!byAddress_.contains(fact.address)) {
        // The key is copied first so that it does not refer into the fact being moved.
        const QString address = fact.address;
        byAddress_.insert(address, std::move(fact));
    }
}

void PostFacts::AddExtras(const FactExtras &extras)
{
    const auto found = byAddress_.find(extras.address);
    // Extras whose fact has not been read yet are dropped.
    if (found == byAddress_.end())
        return;
    found->productType = extras.productType;
    found->videoWithheld = extras.videoWithheld;
}

const PostFact *PostFacts::Find(const QString &address) const
{
    const auto found = byAddress_.constFind(address);
    // The pointer points into the hash and holds only while the hash is unchanged.
    return found == byAddress_.cend() ? nullptr : &*found;
}

bool PostFacts::ApplyTime(const QString &address, const QString &filePath) const
{
    const PostFact *fact = Find(address);
    if (!fact)
        return false;
    const std::optional<qint64> ms = fact->TimeMs();
    return ms && SetFileTimeMs(filePath, *ms);
}

bool SetFileTimeMs(const QString &filePath, qint64 ms)
{
    // Floor division, so that a time before 1970 keeps its milliseconds in range.
    const qint64 seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    // The first entry is the access time, left unchanged by UTIME_OMIT; the second is the
    // modification time.
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(seconds), long((ms - seconds * 1000) * 1'000'000)}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(filePath).constData(), times, 0) == 0;
}

} // namespace kalvuna
