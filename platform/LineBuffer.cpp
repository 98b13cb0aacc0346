/*
 * Keeps the text as one string plus a lazily built table of where each CR LF separated piece
 * starts. Reading calls EnsureIndex, which scans the whole text once. Append extends the table by
 * rescanning only from the last piece. SetText and Clear drop the table, Delete adjusts it in
 * place, and all three raise the rewrite revision. A text ending in CR LF has an empty last piece
 * that Count leaves out.
 */
#include "platform/LineBuffer.h"

#include "platform/files/TextFile.h"

namespace kalvuna {

namespace {
constexpr QChar Cr = u'\r';
constexpr QChar Lf = u'\n';
const QString CrLf = QStringLiteral("\r\n");
} // namespace

LineBuffer::LineBuffer(const QString &text) : text_(text)
{}

void LineBuffer::SetText(const QString &text)
{
    text_ = text;
    indexed_ = false;
    Rewritten();
}

bool LineBuffer::EndsWithBreak() const
{
    return text_.endsWith(CrLf);
}

qsizetype LineBuffer::NextBreak(QStringView text, qsizetype from)
{
    for (;;) {
        const qsizetype cr = text.indexOf(Cr, from);
        // A CR that is the last character cannot start a pair, so the search ends there.
        if (cr < 0 || cr + 1 >= text.size())
            return -1;
        if (text[cr + 1] == Lf)
            return cr;
        // A lone CR: search again just past it, so "\r\r\n" finds the pair at offset 1.
        from = cr + 1;
    }
}

void LineBuffer::IndexFrom(qsizetype from) const
{
    // `from` is the start of the last known piece; scan it and everything after.
    for (qsizetype at = NextBreak(text_, from); at >= 0; at = NextBreak(text_, at + 2))
        starts_.push_back(at + 2);
}

void LineBuffer::EnsureIndex() const
{
    if (indexed_)
        return;
    starts_.clear();
    starts_.push_back(0);
    IndexFrom(0);
    indexed_ = true;
}

qsizetype LineBuffer::Count() const
{
    if (text_.isEmpty())
        return 0;
    EnsureIndex();
    const auto pieces = static_cast<qsizetype>(starts_.size());
    // Example: "a\r\nb\r\n" gives starts 0, 3, 6, three pieces with the last one empty, so Count
    // is 2.
    return EndsWithBreak() ? pieces - 1 : pieces;
}

qsizetype LineBuffer::PieceEnd(qsizetype piece) const
{
    // A piece ends where its CR LF begins, two characters before the next piece starts; the last
    // piece runs to the end of the text.
    return piece + 1 < static_cast<qsizetype>(starts_.size()) ? starts_[piece + 1] - 2 : text_.size();
}

QStringView LineBuffer::FullLine(qsizetype i) const
{
    if (i < 0 || i >= Count())
        return {};
    const qsizetype start = starts_[i];
    return QStringView(text_).mid(start, PieceEnd(i) - start);
}

QString LineBuffer::Line(qsizetype i) const
{
    return FullLine(i).left(MaxLineLength).toString();
}

void LineBuffer::Append(QStringView s)
{
    // When the text is empty or ends in a break, s fills the empty last piece and gets its own
    // break; otherwise the break goes in front of s.
    if (text_.isEmpty() || EndsWithBreak()) {
        const qsizetype from = text_.size();
        text_.append(s);
        text_.append(CrLf);
        if (indexed_) {
            // The piece that started at `from` was the empty one after the last break.
            IndexFrom(from);
        }
    } else {
        // Rescanning from the last piece's start finds the new break and any CR LF inside s.
        const qsizetype from = indexed_ ? starts_.back() : 0;
        text_.append(CrLf);
        text_.append(s);
        if (indexed_)
            IndexFrom(from);
    }
    Changed();
}

void LineBuffer::Delete(qsizetype i)
{
    // Count builds the index that starts_ below relies on.
    if (i < 0 || i >= Count())
        return;
    const qsizetype start = starts_[i];
    const qsizetype end = PieceEnd(i);
    // Deleting the last line when no break follows it leaves its start as the empty piece after
    // the previous break, so Count drops by one with starts_ unchanged.
    const bool hasBreak = i + 1 < static_cast<qsizetype>(starts_.size());
    text_.remove(start, end - start + (hasBreak ? 2 : 0));
    if (hasBreak) {
        const qsizetype removed = end - start + 2;
        starts_.erase(starts_.begin() + i);
        // Later pieces move left by the removed length; deleting "ab" from "ab\r\ncd" removes 4,
        // and start 4 becomes 0.
        for (auto it = starts_.begin() + i; it != starts_.end(); ++it)
            *it -= removed;
    }
    Rewritten();
}

void LineBuffer::Clear()
{
    text_.clear();
    starts_.clear();
    indexed_ = false;
    Rewritten();
}

void LineBuffer::EndUpdate()
{
    if (updateCount_ > 0)
        --updateCount_;
    // The revision grows on every call, even when the count is already zero.
    Changed();
}

QString LineBuffer::NormalizeLineBreaks(QStringView text)
{
    QString out;
    out.reserve(text.size() + text.size() / 16);
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c == Cr) {
            out.append(CrLf);
            // An existing CR LF stays one break: its LF is skipped, so "a\rb\nc\r\n" becomes
            // "a\r\nb\r\nc\r\n".
            if (i + 1 < n && text[i + 1] == Lf)
                ++i;
        } else if (c == Lf) {
            out.append(CrLf);
        } else {
            out.append(c);
        }
    }
    return out;
}

void LineBuffer::SaveToFile(const QString &path) const
{
    WriteTextFile(path, text_);
}

void LineBuffer::LoadFromFile(const QString &path)
{
    SetText(NormalizeLineBreaks(ReadTextFile(path)));
}

} // namespace kalvuna
