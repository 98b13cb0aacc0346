#pragma once

#include "platform/LineBuffer.h"
#include "platform/files/TextFile.h"

#include <QString>
#include <QStringList>

#include <algorithm>

// The page splitting, the duplicate removal and the reading of a file's first lines written the
// plain way, one step at a time, to hold the program's own against (in the tests and in the fuzz
// targets).
namespace kalvuna::test {

// Every occurrence of `find`, compared one upper-cased character at a time, replaced from left to
// right; the inserted text is not searched again.
inline QString PlainReplace(const QString &text, const QString &find, const QString &replace)
{
    QString out;
    qsizetype i = 0;
    while (i < text.size()) {
        bool match = i + find.size() <= text.size();
        for (qsizetype k = 0; match && k < find.size(); ++k)
            match = text[i + k].toUpper() == find[k].toUpper();
        if (match) {
            out += replace;
            i += find.size();
        } else {
            out += text[i];
            ++i;
        }
    }
    return out;
}

// The six replacements of the page splitting, one pass each, in their order.
inline QString PlainSplit(QString text)
{
    text = PlainReplace(text, QStringLiteral("http"), QStringLiteral("\r\nhttp"));
    text = PlainReplace(text, QStringLiteral(".jpg"), QStringLiteral(".jpg\r\n"));
    text = PlainReplace(text, QStringLiteral("\",\"next_max_id"), QStringLiteral("\r\n"));
    text = PlainReplace(text, QStringLiteral("https"), QStringLiteral("\r\nhttps"));
    text = PlainReplace(text, QStringLiteral("\\u0026"), QStringLiteral("&"));
    text = PlainReplace(text, QStringLiteral("\\/"), QStringLiteral("/"));
    return text;
}

// Every pair compared, later equal lines deleted: the behaviour the hashed version must match.
inline void PairwiseRemoveDuplicates(LineBuffer &lines)
{
    const qsizetype n = lines.Count();
    if (n < 2)
        return;
    for (qsizetype i = 0; i <= n - 2; ++i) {
        const qsizetype c = lines.Count();
        for (qsizetype j = c - 1; j >= i + 1; --j) {
            // Line(i) == Line(j), without copying the lines.
            if (lines.FullLine(i).left(LineBuffer::MaxLineLength) == lines.FullLine(j).left(LineBuffer::MaxLineLength))
                lines.Delete(j);
        }
    }
}

// The first lines of a file as reading it whole gives them: decoded, every lone CR and lone LF
// made a CR LF, the lines cut.
inline QStringList PlainLeadingLines(const QByteArray &bytes, qsizetype lineCount, qsizetype maxChars)
{
    const LineBuffer buffer(LineBuffer::NormalizeLineBreaks(DecodeText(bytes)));
    QStringList lines;
    for (qsizetype i = 0; i < std::min(lineCount, buffer.Count()); ++i)
        lines << buffer.FullLine(i).left(maxChars).toString();
    return lines;
}

} // namespace kalvuna::test
