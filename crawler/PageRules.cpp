#include "crawler/PageRules.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The code units whose upper case is `upper` ("s" has three: s, S and the long s).
std::u16string UnitsWithUpper(char16_t upper)
{
    const char16_t *table = UpperTable();
    std::u16string units;
    for (char32_t u = 0; u < 0x10000; ++u) {
        if (table[u] == upper)
            units.push_back(static_cast<char16_t>(u));
    }
    return units;
}

// The six replacements, in their order: every match of the pattern, ignoring letter case,
// becomes the replacement. Their matches never overlap one another and none creates or breaks a
// match of a later one, so that one pass over the page, trying them at every position, gives
// the same text as six passes one after the other. Only "https" needs care: its "http" was
// already replaced by step 1, so a match of both inserts both line breaks.
constexpr char16_t Http[] = u"HTTP";
constexpr char16_t Jpg[] = u".JPG";
constexpr char16_t NextMaxId[] = u"\",\"NEXT_MAX_ID";
constexpr char16_t Amp[] = u"\\U0026";
constexpr char16_t Slash[] = u"\\/";

template <std::size_t N> constexpr qsizetype Length(const char16_t (&)[N])
{
    return static_cast<qsizetype>(N - 1);
}

// Whether in[pos...] matches the upper-case pattern, character by character upper-cased.
template <std::size_t N>
bool MatchesAt(const char16_t *table, const char16_t *in, qsizetype pos, qsizetype n, const char16_t (&upper)[N])
{
    constexpr auto m = static_cast<qsizetype>(N - 1);
    if (pos + m > n)
        return false;
    for (qsizetype k = 0; k < m; ++k) {
        if (table[in[pos + k]] != upper[k])
            return false;
    }
    return true;
}

// Room for the split text: "https" (5) becomes CR LF CR LF "https" (9), the most per character;
// eight more for the copies that write a block at a time.
qsizetype Bound(qsizetype n)
{
    return n + (n / 5) * 4 + 4 + 8;
}

// The code units that can start a match: upper-cased they are 'H', '.', '"' or '\'.
bool IsStart(const char16_t *table, char16_t c)
{
    const char16_t u = table[c];
    return u == u'H' || u == u'.' || u == u'"' || u == u'\\';
}

// Tries every candidate of a block in order; `mask` has two bits per code unit, the lower one
// set for a candidate. A candidate that an earlier match has consumed is skipped.
template <typename Try>
inline __attribute__((always_inline)) void TryCandidates(unsigned mask, qsizetype block, const qsizetype &copied, Try &tryAt)
{
    while (mask != 0) {
        const qsizetype candidate = block + (std::countr_zero(mask) >> 1);
        mask &= mask - 1;
        if (candidate >= copied)
            tryAt(candidate);
    }
}

#if defined(__x86_64__)
// The candidate scan sixteen at a time, for processors that have AVX2 (chosen at run time);
// returns where the scan stopped. The same first characters as the eight-wide scan.
template <typename Try>
__attribute__((target("avx2"))) qsizetype ScanAvx2(const char16_t *in, qsizetype n, const qsizetype &copied, Try &tryAt)
{
    const __m256i h = _mm256_set1_epi16(u'h'), bigH = _mm256_set1_epi16(u'H');
    const __m256i t = _mm256_set1_epi16(u't'), bigT = _mm256_set1_epi16(u'T');
    const __m256i dot = _mm256_set1_epi16(u'.'), j = _mm256_set1_epi16(u'j'), bigJ = _mm256_set1_epi16(u'J');
    const __m256i quote = _mm256_set1_epi16(u'"'), comma = _mm256_set1_epi16(u',');
    const __m256i backslash = _mm256_set1_epi16(u'\\'), slash = _mm256_set1_epi16(u'/');
    const __m256i u = _mm256_set1_epi16(u'u'), bigU = _mm256_set1_epi16(u'U');
    qsizetype pos = 0;
    for (qsizetype block = 0; block + 18 <= n; block += 16) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + block));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + block + 1));
        const __m256i z = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + block + 2));
        const __m256i http = _mm256_and_si256(_mm256_or_si256(_mm256_cmpeq_epi16(x, h), _mm256_cmpeq_epi16(x, bigH)),
                                              _mm256_or_si256(_mm256_cmpeq_epi16(y, t), _mm256_cmpeq_epi16(y, bigT)));
        const __m256i jpg = _mm256_and_si256(_mm256_cmpeq_epi16(x, dot),
                                             _mm256_or_si256(_mm256_cmpeq_epi16(y, j), _mm256_cmpeq_epi16(y, bigJ)));
        // '","' rather than '",', which ends nearly every value in the JSON.
        const __m256i next = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi16(x, quote), _mm256_cmpeq_epi16(y, comma)),
                                              _mm256_cmpeq_epi16(z, quote));
        const __m256i escape = _mm256_and_si256(
            _mm256_cmpeq_epi16(x, backslash),
            _mm256_or_si256(_mm256_cmpeq_epi16(y, slash), _mm256_or_si256(_mm256_cmpeq_epi16(y, u), _mm256_cmpeq_epi16(y, bigU))));
        const __m256i hit = _mm256_or_si256(_mm256_or_si256(http, jpg), _mm256_or_si256(next, escape));
        TryCandidates(static_cast<unsigned>(_mm256_movemask_epi8(hit)) & 0x55555555u, block, copied, tryAt);
        pos = block + 16;
    }
    return pos;
}
#endif

} // namespace

QString SplitPage(QStringView pageText)
{
    const char16_t *table = UpperTable();
    const char16_t *in = pageText.utf16();
    const qsizetype n = pageText.size();
    QString result;
    result.resize(Bound(n));
    char16_t *const out = reinterpret_cast<char16_t *>(result.data());
    char16_t *dst = out;
    qsizetype copied = 0; // in[copied, pos) is still to be copied unchanged
    // Copies the unchanged text before pos, then writes the replacement for what pos starts.
    auto put = [&](qsizetype pos, qsizetype consumed, const auto &replacement) __attribute__((always_inline)) {
        const qsizetype run = pos - copied;
#if defined(__SSE2__)
        // Runs between matches are short: eight at a time, writing past the run into room that
        // the next writes cover again (Bound keeps that room at the end).
        if (pos + 8 <= n) {
            for (qsizetype k = 0; k < run; k += 8) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + k),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + copied + k)));
            }
            dst += run;
        } else
#endif
        {
            dst = std::copy(in + copied, in + pos, dst);
        }
        constexpr auto size = std::extent_v<std::remove_cvref_t<decltype(replacement)>> - 1;
        for (std::size_t k = 0; k < size; ++k)
            dst[k] = replacement[k];
        dst += size;
        copied = pos + consumed;
    };
    // Tries the replacements at pos, a position that can start one; returns whether one matched.
    auto tryAt = [&](qsizetype pos) __attribute__((always_inline)) {
        // The API escapes every "/": by far the most frequent match.
        if (in[pos] == u'\\' && pos + 1 < n && in[pos + 1] == u'/') {
            put(pos, Length(Slash), u"/");
            return true;
        }
        switch (table[in[pos]]) {
        case u'H':
            if (MatchesAt(table, in, pos, n, Http)) {
                if (pos + 4 < n && table[in[pos + 4]] == u'S')
                    put(pos, 5, u"\r\n\r\nhttps");
                else
                    put(pos, 4, u"\r\nhttp");
                return true;
            }
            return false;
        case u'.':
            if (MatchesAt(table, in, pos, n, Jpg)) {
                put(pos, Length(Jpg), u".jpg\r\n");
                return true;
            }
            return false;
        case u'"':
            if (MatchesAt(table, in, pos, n, NextMaxId)) {
                put(pos, Length(NextMaxId), u"\r\n");
                return true;
            }
            return false;
        case u'\\':
            if (MatchesAt(table, in, pos, n, Slash)) {
                put(pos, Length(Slash), u"/");
                return true;
            }
            if (MatchesAt(table, in, pos, n, Amp)) {
                put(pos, Length(Amp), u"&");
                return true;
            }
            return false;
        default:
            return false;
        }
    };

    qsizetype pos = 0;
#if defined(__SSE2__)
    // Candidates eight at a time, by their first two characters (three for '","'). Only these code
    // units upper-case to the patterns' first two characters (checked once against the table).
    static const bool asciiPairs = [] {
        for (const char16_t upper : {u'H', u'T', u'J', u'U'}) {
            if (UnitsWithUpper(upper).size() != 2)
                return false;
        }
        return true;
    }();
    if (asciiPairs) {
#if defined(__x86_64__)
        static const bool avx2 = __builtin_cpu_supports("avx2");
        if (avx2)
            pos = ScanAvx2(in, n, copied, tryAt);
#endif
        auto eq = [](__m128i v, char16_t c) { return _mm_cmpeq_epi16(v, _mm_set1_epi16(static_cast<short>(c))); };
        auto either = [&](__m128i v, char16_t a, char16_t b) { return _mm_or_si128(eq(v, a), eq(v, b)); };
        for (qsizetype block = pos; block + 10 <= n; block += 8) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + block));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + block + 1));
            const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + block + 2));
            const __m128i http = _mm_and_si128(either(x, u'h', u'H'), either(y, u't', u'T'));
            const __m128i jpg = _mm_and_si128(eq(x, u'.'), either(y, u'j', u'J'));
            const __m128i next = _mm_and_si128(_mm_and_si128(eq(x, u'"'), eq(y, u',')), eq(z, u'"'));
            const __m128i escape = _mm_and_si128(eq(x, u'\\'), _mm_or_si128(eq(y, u'/'), either(y, u'u', u'U')));
            const __m128i hit = _mm_or_si128(_mm_or_si128(http, jpg), _mm_or_si128(next, escape));
            TryCandidates(static_cast<unsigned>(_mm_movemask_epi8(hit)) & 0x5555u, block, copied, tryAt);
            pos = block + 8;
        }
    }
#endif
    for (pos = std::max(pos, copied); pos < n; ++pos) {
        if (pos >= copied && IsStart(table, in[pos]))
            tryAt(pos);
    }
    dst = std::copy(in + copied, in + n, dst);
    result.resize(dst - out);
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
