#include "crawler/RemoveDuplicates.h"

#include <QHashFunctions>
#include <QStringView>

#include <bit>
#include <cstring>
#include <vector>

namespace kalvuna {

namespace {

// Ends the update even when the work fails.
class UpdateScope {
public:
    explicit UpdateScope(LineBuffer &lines) : lines_(lines) { lines_.BeginUpdate(); }
    ~UpdateScope() { lines_.EndUpdate(); }
    UpdateScope(const UpdateScope &) = delete;
    UpdateScope &operator=(const UpdateScope &) = delete;

private:
    LineBuffer &lines_;
};

// The kept lines, by their compare key (the line cut as LineBuffer::Line cuts it), in an open
// addressing table of one word per slot. Keys point into the compacted text, which is never
// overwritten once written. The per-process hash seed keeps a crafted list from piling its lines
// onto one probe chain.
class KeptLines {
public:
    explicit KeptLines(qsizetype lineCount)
        : slots_(std::bit_ceil(static_cast<std::size_t>(lineCount) * 2)), mask_(slots_.size() - 1),
          seed_(qGlobalQHashSeed())
    {}

    // Remembers `key`, which is kept at `keptAt` of `text`, unless an equal key is kept already.
    bool Insert(QStringView key, qsizetype keptAt, const QChar *text)
    {
        const std::size_t hash = qHash(key, seed_);
        // Length and a few hash bits that the slot index does not use rule out most keys unread.
        const quint64 check = (Mix(hash) >> 53 << LengthBits) | static_cast<quint64>(key.size());
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            quint64 &slot = slots_[i];
            if (slot == 0) {
                slot = (static_cast<quint64>(keptAt) + 1) << PositionShift | check;
                return true;
            }
            if ((slot & CheckMask) == check && QStringView(text + (slot >> PositionShift) - 1, key.size()) == key)
                return false;
        }
    }

private:
    // A slot: the kept position plus one (0 marks an empty slot; 40 bits reach far beyond any
    // text in memory), then 11 hash bits, then the key's length (at most 4096, 13 bits).
    static constexpr int LengthBits = 13;
    static constexpr int PositionShift = 24;
    static constexpr quint64 CheckMask = (quint64(1) << PositionShift) - 1;
    static_assert(LineBuffer::MaxLineLength < (1 << LengthBits));

    static quint64 Mix(std::size_t hash) { return static_cast<quint64>(hash) * 0x9E3779B97F4A7C15u; }

    std::vector<quint64> slots_;
    std::size_t mask_;
    std::size_t seed_;
};

} // namespace

void RemoveDuplicates(LineBuffer &lines)
{
    const qsizetype n = lines.Count();
    if (n < 2)
        return;
    UpdateScope update(lines);
    // Made before the text leaves the buffer, so that running out of memory leaves the list whole.
    KeptLines kept(n);

    // The text is compacted in place: every kept line moves forward with its own CR LF, so the
    // result is what deleting the later copies line by line leaves, an unended last line included.
    QString text = lines.Text();
    lines.Clear();
    QChar *data = nullptr;
    try {
        data = text.data(); // copies only when someone else shares the text
    } catch (...) {
        lines.SetText(text);
        throw;
    }
    const QStringView all(data, text.size());
    qsizetype write = 0;
    for (qsizetype start = 0; start < all.size();) {
        const qsizetype lineBreak = LineBuffer::NextBreak(all, start);
        const qsizetype next = lineBreak < 0 ? all.size() : lineBreak + 2;
        const qsizetype keyLength =
            std::min((lineBreak < 0 ? all.size() : lineBreak) - start, LineBuffer::MaxLineLength);
        // Every line lies at or after `write`, so moving it forward never overwrites one unread.
        if (kept.Insert(all.mid(start, keyLength), write, data)) {
            if (write != start)
                std::memmove(data + write, data + start, sizeof(QChar) * (next - start));
            write += next - start;
        }
        start = next;
    }
    text.truncate(write);
    lines.SetText(text);
}

} // namespace kalvuna
