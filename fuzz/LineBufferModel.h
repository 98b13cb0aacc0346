/*
 * Models the line buffer on a plain string broken by CR LF. Each query splits text at every CR LF,
 * and a trailing CR LF ends the last line rather than starting an empty one. Append, Delete and
 * NormalizeLineBreaks edit the string directly, so the fuzzer can compare the real buffer's text
 * and lines with it.
 */
#pragma once

#include "platform/LineBuffer.h"

#include <QString>
#include <QStringList>

namespace kalvuna::fuzz {

// The line buffer as its rules read, on a plain text: every operation splits the text anew.
class LineBufferModel {
public:
    QString text;

    qsizetype Count() const
    {
        if (text.isEmpty())
            return 0;
        const qsizetype pieces = Pieces().size();
        // For example, "a\r\nb\r\n" splits into a, b and an empty piece, which makes two lines.
        return text.endsWith(CrLf()) ? pieces - 1 : pieces;
    }

    // Every line, without its break and uncut.
    QStringList Lines() const { return Pieces().mid(0, Count()); }

    void Append(const QString &s)
    {
        if (text.isEmpty() || text.endsWith(CrLf()))
            text += s + CrLf();
        else
            text += CrLf() + s;
    }

    void Delete(qsizetype i)
    {
        if (i < 0 || i >= Count())
            return;
        const QStringList pieces = Pieces();
        qsizetype start = 0;
        for (qsizetype k = 0; k < i; ++k)
            start += pieces[k].size() + 2;
        const bool lastPiece = i + 1 == pieces.size();
        text.remove(start, pieces[i].size() + (lastPiece ? 0 : 2));
    }

    static QString NormalizeLineBreaks(QString s)
    {
        s.replace(CrLf(), QStringLiteral("\n"));
        s.replace(u'\r', u'\n');
        s.replace(QStringLiteral("\n"), CrLf());
        return s;
    }

private:
    static QString CrLf() { return QStringLiteral("\r\n"); }
    QStringList Pieces() const { return text.split(CrLf()); }
};

} // namespace kalvuna::fuzz
