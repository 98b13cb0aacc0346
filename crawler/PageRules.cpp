#include "crawler/PageRules.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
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

// One replacement of the split: every match of `find`, ignoring letter case, becomes `replace`.
class Replacement {
public:
    Replacement(QStringView find, QStringView replace)
        : replace_(replace.utf16(), static_cast<std::size_t>(replace.size()))
    {
        const char16_t *table = UpperTable();
        for (const QChar c : find)
            upper_.push_back(table[c.unicode()]);
        // Candidates are found eight at a time by the first character and one other, chosen
        // from the back among those that at most two code units upper-case to.
        const std::u16string first = UnitsWithUpper(upper_.front());
        for (std::size_t k = upper_.size() - 1; k >= 1 && !vector_; --k) {
            const std::u16string other = UnitsWithUpper(upper_[k]);
            if (first.size() <= 2 && other.size() <= 2) {
                anchor_ = static_cast<qsizetype>(k);
                firstUnits_ = {first.front(), first.back()};
                anchorUnits_ = {other.front(), other.back()};
                vector_ = true;
            }
        }
    }

    // Room that Apply may need for an input of n characters.
    qsizetype Bound(qsizetype n) const
    {
        const auto m = static_cast<qsizetype>(upper_.size());
        const auto growth = static_cast<qsizetype>(replace_.size()) - m;
        return growth <= 0 ? n : n + (n / m) * growth;
    }

    // Writes the replaced text of in[0, n) to out, which has room for Bound(n); returns its length.
    qsizetype Apply(const char16_t *in, qsizetype n, char16_t *out) const
    {
        const auto m = static_cast<qsizetype>(upper_.size());
        char16_t *dst = out;
        qsizetype copied = 0; // everything before has been written; also where the next match may start
        auto take = [&](qsizetype pos) {
            dst = std::copy(in + copied, in + pos, dst);
            dst = std::copy(replace_.begin(), replace_.end(), dst);
            copied = pos + m;
        };
        qsizetype scanned = 0;
#if defined(__SSE2__)
        if (vector_) {
            const __m128i f0 = _mm_set1_epi16(static_cast<short>(firstUnits_[0]));
            const __m128i f1 = _mm_set1_epi16(static_cast<short>(firstUnits_[1]));
            const __m128i a0 = _mm_set1_epi16(static_cast<short>(anchorUnits_[0]));
            const __m128i a1 = _mm_set1_epi16(static_cast<short>(anchorUnits_[1]));
            for (qsizetype block = 0; block + 7 + m <= n; block += 8) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + block));
                const __m128i y =
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + block + anchor_));
                const __m128i hit =
                    _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi16(x, f0), _mm_cmpeq_epi16(x, f1)),
                                  _mm_or_si128(_mm_cmpeq_epi16(y, a0), _mm_cmpeq_epi16(y, a1)));
                auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)) & 0x5555u;
                while (mask != 0) {
                    const qsizetype pos = block + (std::countr_zero(mask) >> 1);
                    mask &= mask - 1;
                    if (pos >= copied && Matches(in + pos))
                        take(pos);
                }
                scanned = block + 8;
            }
        }
#endif
        for (qsizetype pos = std::max(scanned, copied); pos + m <= n;) {
            if (Matches(in + pos)) {
                take(pos);
                pos += m;
            } else {
                ++pos;
            }
        }
        dst = std::copy(in + copied, in + n, dst);
        return dst - out;
    }

private:
    bool Matches(const char16_t *at) const
    {
        const char16_t *table = UpperTable();
        for (std::size_t k = 0; k < upper_.size(); ++k) {
            if (table[at[k]] != upper_[k])
                return false;
        }
        return true;
    }

    std::u16string upper_;
    std::u16string replace_;
    qsizetype anchor_ = 0;
    std::array<char16_t, 2> firstUnits_{};
    std::array<char16_t, 2> anchorUnits_{};
    bool vector_ = false;
};

const std::array<Replacement, 6> &SplitSteps()
{
    static const std::array<Replacement, 6> steps = {
        Replacement(u"http", u"\r\nhttp"),
        Replacement(u".jpg", u".jpg\r\n"),
        Replacement(u"\",\"next_max_id", u"\r\n"),
        Replacement(u"https", u"\r\nhttps"),
        Replacement(u"\\u0026", u"&"),
        Replacement(u"\\/", u"/"),
    };
    return steps;
}

// Room for one step's output; its old content is dropped when it must grow.
struct StepBuffer {
    std::unique_ptr<char16_t[]> data;
    qsizetype capacity = 0;

    char16_t *Room(qsizetype size)
    {
        if (size > capacity || !data) {
            data.reset(new char16_t[static_cast<std::size_t>(std::max<qsizetype>(size, 1))]);
            capacity = size;
        }
        return data.get();
    }
};

// Above this the scratch space is given back after the page instead of kept for the next one.
constexpr qsizetype KeptScratchCapacity = qsizetype(8) << 20;

char16_t *Room(QString &text, qsizetype size)
{
    if (size > text.capacity()) {
        // A fresh block: growing in place would copy the content that is no longer needed.
        text = QString();
        text.reserve(size);
    }
    text.resize(size);
    return reinterpret_cast<char16_t *>(text.data());
}

} // namespace

QString SplitPage(QStringView pageText)
{
    // The steps alternate between a scratch buffer and the result, so that every page needs one
    // new block of memory (the result) once the scratch has grown to the size of the pages.
    thread_local StepBuffer scratch;
    const auto &steps = SplitSteps();
    QString result;
    const char16_t *in = pageText.utf16();
    qsizetype n = pageText.size();
    for (std::size_t s = 0; s < steps.size(); ++s) {
        const qsizetype bound = steps[s].Bound(n);
        // The result's first step reserves for the later ones too: one block for every page.
        if (s == 1)
            result.reserve(steps[3].Bound(bound));
        char16_t *out = s % 2 == 0 ? scratch.Room(bound) : Room(result, bound);
        n = steps[s].Apply(in, n, out);
        in = out;
    }
    result.resize(n);
    if (scratch.capacity > KeptScratchCapacity)
        scratch = StepBuffer();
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
