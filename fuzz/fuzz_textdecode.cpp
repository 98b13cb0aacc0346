// Text decoding by byte-order mark, and the first lines of a file read in pieces, against a plain
// decoding and against the lines of the whole decoded text.
#include "fuzz/FuzzInput.h"
#include "platform/files/TextFile.h"
#include "reference/PlainReferences.h"

#include <cstdint>

using kalvuna::fuzz::Require;

namespace {

QString PlainUtf16(QByteArrayView bytes, bool bigEndian)
{
    QString text;
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        text += QChar(bigEndian ? first << 8 | second : second << 8 | first);
    }
    if (bytes.size() % 2 != 0)
        text += QChar::ReplacementCharacter;
    return text;
}

// UTF-8 with every character kept: fromUtf8 would drop a mark at the start of its input.
QString PlainUtf8(QByteArrayView bytes)
{
    return QString::fromUtf8("x" + bytes.toByteArray()).mid(1);
}

// FF FE, then FE FF, then EF BB BF; the mark skipped, and only the mark; otherwise UTF-8.
QString PlainDecode(const QByteArray &bytes)
{
    if (bytes.startsWith("\xFF\xFE"))
        return PlainUtf16(QByteArrayView(bytes).sliced(2), false);
    if (bytes.startsWith("\xFE\xFF"))
        return PlainUtf16(QByteArrayView(bytes).sliced(2), true);
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return PlainUtf8(QByteArrayView(bytes).sliced(3));
    return PlainUtf8(bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const int lineCount = input.ConsumeIntegralInRange(0, 4);
    const int maxChars = input.ConsumeIntegralInRange(0, 8);
    const int pieceSeed = input.ConsumeIntegral<uint8_t>();
    const std::string rest = input.ConsumeRemainingBytesAsString();
    const QByteArray bytes(rest.data(), qsizetype(rest.size()));

    Require(kalvuna::DecodeText(bytes) == PlainDecode(bytes), "DecodeText");

    // Pieces of one to eight bytes, so that marks, CR LF pairs, UTF-16 units and UTF-8 sequences
    // fall across their edges.
    kalvuna::LeadingLines lines(lineCount, maxChars);
    for (qsizetype at = 0, k = 0; at < bytes.size(); ++k) {
        const qsizetype piece = std::min<qsizetype>(1 + (pieceSeed >> (k % 4) * 2 & 7), bytes.size() - at);
        if (!lines.Feed(QByteArrayView(bytes).sliced(at, piece)))
            break;
        at += piece;
    }
    Require(lines.Finish() == kalvuna::test::PlainLeadingLines(bytes, lineCount, maxChars), "LeadingLines");
    return 0;
}
