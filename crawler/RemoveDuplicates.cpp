#include "crawler/RemoveDuplicates.h"

#include <QSet>
#include <QStringView>

namespace kalvuna {

namespace {

// Ends the update even when building the new text fails.
class UpdateScope {
public:
    explicit UpdateScope(LineBuffer &lines) : lines_(lines) { lines_.BeginUpdate(); }
    ~UpdateScope() { lines_.EndUpdate(); }
    UpdateScope(const UpdateScope &) = delete;
    UpdateScope &operator=(const UpdateScope &) = delete;

private:
    LineBuffer &lines_;
};

} // namespace

void RemoveDuplicates(LineBuffer &lines)
{
    const qsizetype n = lines.Count();
    if (n < 2)
        return;
    UpdateScope update(lines);

    // The views below point into this text; holding it keeps them valid until SetText.
    const QString text = lines.Text();
    const bool lastLineEnds = text.endsWith(u"\r\n");
    QSet<QStringView> seen;
    seen.reserve(n);
    QString kept;
    kept.reserve(text.size());
    bool removed = false;
    for (qsizetype i = 0; i < n; ++i) {
        const QStringView line = lines.FullLine(i);
        const qsizetype before = seen.size();
        seen.insert(line.left(LineBuffer::MaxLineLength));
        if (seen.size() == before) {
            removed = true;
            continue;
        }
        kept.append(line);
        // Deleting lines leaves every remaining break in place; only an unended last line has none.
        if (i + 1 < n || lastLineEnds)
            kept.append(u"\r\n");
    }
    if (removed)
        lines.SetText(kept);
}

} // namespace kalvuna
