#pragma once

#include <QString>
#include <QStringView>
#include <cstdint>
#include <vector>

namespace kalvuna {

// A text whose lines are separated by CR LF. Only the pair breaks a line; a lone CR or LF is an
// ordinary character. Lines are indexed lazily, so that Append is amortized O(1) and Line(i) O(1).
class LineBuffer {
public:
    static constexpr qsizetype MaxLineLength = 4096;

    LineBuffer() = default;
    explicit LineBuffer(const QString &text);

    QString Text() const { return text_; }
    const QString &TextRef() const { return text_; }
    void SetText(const QString &text);

    // Number of lines; a last empty line is not counted.
    qsizetype Count() const;
    // Line i without its break, cut to MaxLineLength characters; empty at or beyond Count().
    QString Line(qsizetype i) const;
    // Line i whole, without the cut (for callers that must see every character).
    QStringView FullLine(qsizetype i) const;

    void Append(QStringView s);
    void Delete(qsizetype i);
    void Clear();

    // Text files by the program's conventions; both throw Failure.
    void SaveToFile(const QString &path) const;
    void LoadFromFile(const QString &path);

    // Nestable; while an update is begun a visible buffer does not repaint.
    void BeginUpdate() { ++updateCount_; }
    void EndUpdate();
    bool IsUpdating() const { return updateCount_ > 0; }

    // Grows with every change of the text, so that a view can tell when to redraw.
    std::uint64_t Revision() const { return revision_; }
    // Grows with every change but Append: while it stays, the text has only grown at its end.
    std::uint64_t RewriteRevision() const { return rewriteRevision_; }
    // The text's length right after that change; the characters after it were all appended since.
    qsizetype LengthAtRewrite() const { return lengthAtRewrite_; }

    // Every lone CR and every lone LF becomes CR LF.
    static QString NormalizeLineBreaks(QStringView text);
    // Where the next CR LF at or after `from` starts, or -1: the one scan for line breaks.
    static qsizetype NextBreak(QStringView text, qsizetype from);

private:
    void EnsureIndex() const;
    void IndexFrom(qsizetype from) const;
    bool EndsWithBreak() const;
    qsizetype PieceEnd(qsizetype piece) const;
    void Changed() { ++revision_; }
    void Rewritten()
    {
        ++rewriteRevision_;
        lengthAtRewrite_ = text_.size();
        Changed();
    }

    QString text_;
    // Start offset of each CR LF separated piece of text_; valid only when indexed_ is set.
    mutable std::vector<qsizetype> starts_;
    mutable bool indexed_ = false;
    int updateCount_ = 0;
    std::uint64_t revision_ = 0;
    std::uint64_t rewriteRevision_ = 0;
    qsizetype lengthAtRewrite_ = 0;
};

} // namespace kalvuna
