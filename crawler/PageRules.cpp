#include "crawler/PageRules.h"

#include <memory>

namespace kalvuna {

namespace {

// QChar::toUpper of every UTF-16 code unit, so that matching costs one lookup per character.
const char16_t *UpperTable()
{
    static const std::unique_ptr<char16_t[]> table = [] {
        auto t = std::make_unique<char16_t[]>(0x10000);
        for (char32_t u = 0; u < 0x10000; ++u)
            t[u] = QChar(static_cast<char16_t>(u)).toUpper().unicode();
        return t;
    }();
    return table.get();
}

// What a match at one position of the page becomes: `consumed` characters are replaced by `text`.
struct Replacement {
    qsizetype consumed = 0;
    QStringView text;
};

// Whether the page matches the upper-case pattern at pos, character by character upper-cased.
bool MatchesAt(const char16_t *upper, QStringView page, qsizetype pos, QStringView pattern)
{
    if (pos + pattern.size() > page.size())
        return false;
    for (qsizetype k = 0; k < pattern.size(); ++k) {
        if (upper[page[pos + k].unicode()] != pattern[k].unicode())
            return false;
    }
    return true;
}

// The pattern's replacement where the page matches it at pos; none elsewhere.
Replacement Match(const char16_t *upper, QStringView page, qsizetype pos, QStringView pattern, QStringView text)
{
    return MatchesAt(upper, page, pos, pattern) ? Replacement{pattern.size(), text} : Replacement{};
}

// The six replacements, in their order: every match of the pattern, ignoring letter case,
// becomes the replacement. Their matches never overlap one another and none creates or breaks a
// match of a later one, so that one pass over the page, trying them at every position, gives
// the same text as six passes one after the other. Only "https" needs care: its "http" was
// already replaced by step 1, so a match of both inserts both line breaks.
Replacement ReplacementAt(const char16_t *upper, QStringView page, qsizetype pos)
{
    switch (upper[page[pos].unicode()]) {
    case u'H':
        if (const Replacement https = Match(upper, page, pos, u"HTTPS", u"\r\n\r\nhttps"); https.consumed)
            return https;
        return Match(upper, page, pos, u"HTTP", u"\r\nhttp");
    case u'.':
        return Match(upper, page, pos, u".JPG", u".jpg\r\n");
    case u'"':
        return Match(upper, page, pos, u"\",\"NEXT_MAX_ID", u"\r\n");
    case u'\\':
        if (const Replacement slash = Match(upper, page, pos, u"\\/", u"/"); slash.consumed)
            return slash;
        return Match(upper, page, pos, u"\\U0026", u"&");
    default:
        return {};
    }
}

} // namespace

QString SplitPage(QStringView pageText)
{
    const char16_t *upper = UpperTable();
    QString result;
    // "https" (5) becomes CR LF CR LF "https" (9), the most per character.
    result.reserve(pageText.size() + pageText.size() / 5 * 4 + 4);
    qsizetype copied = 0; // pageText[copied, pos) is still to be copied unchanged
    for (qsizetype pos = 0; pos < pageText.size();) {
        const Replacement replacement = ReplacementAt(upper, pageText, pos);
        if (replacement.consumed == 0) {
            ++pos;
            continue;
        }
        result.append(pageText.sliced(copied, pos - copied));
        result.append(replacement.text);
        pos += replacement.consumed;
        copied = pos;
    }
    result.append(pageText.sliced(copied));
    return result;
}

bool IsImageLine(QStringView line)
{
    return line.contains(u"_7.jpg") || line.contains(u"_8.jpg");
}

QString NextPageAddress(const LineBuffer &splitPage)
{
    if (splitPage.Line(0).contains(u"{\"pagination\":{\"next_url\":\""))
        return splitPage.Line(2);
    return Finished;
}

} // namespace kalvuna
