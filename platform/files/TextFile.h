#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kalvuna {

// Writes text in the system's 8-bit code page (UTF-8 here) without a byte-order mark. The file is
// created or emptied and held under an exclusive advisory lock while it is written; a missing
// folder is not created. Throws Failure "Datei "<path>" kann nicht erstellt werden. <reason>".
void WriteTextFile(const QString &path, const QString &text);

// Adds the text at the end of the file, written as WriteTextFile writes; a missing file is
// created. Throws the same Failure.
void AppendTextFile(const QString &path, const QString &text);

// Replaces the file by a new one holding the text, written as WriteTextFile writes: first into a
// temporary file beside it, then renamed over it, so that a failed or interrupted write leaves
// the old file whole. Fails, naming the file, while someone else has it open under a lock.
void ReplaceTextFile(const QString &path, const QString &text);

// Reads a text file under a shared advisory lock, so that a file being written cannot be read.
// Decodes by byte-order mark (UTF-16 LE, UTF-16 BE, UTF-8, in that order, the mark skipped),
// otherwise UTF-8. Only a regular file is read: a FIFO, a device or a socket is not waited on.
// Throws Failure "Datei <path> kann nicht geöffnet werden. <reason>", the reason "Keine reguläre
// Datei" for what is no regular file.
QString ReadTextFile(const QString &path);

// Reads a file's bytes as they are, opened and locked as ReadTextFile opens it. A file of more than
// maxBytes is refused unread. Throws Failure as ReadTextFile, the reason "Datei ist zu groß" for
// one beyond the limit.
QByteArray ReadFileBytes(const QString &path, qint64 maxBytes);

// The first maxBytes bytes of a file, or all of a shorter one, opened and locked as ReadTextFile
// opens it. Throws Failure as ReadTextFile.
QByteArray ReadFileHead(const QString &path, qint64 maxBytes);

// Decodes the bytes of a text file as ReadTextFile does.
QString DecodeText(const QByteArray &bytes);

// Reads the first lineCount lines of a text file, decoded as ReadTextFile decodes, keeping no more
// of it than those lines: a CR LF, a lone CR and a lone LF each end a line, each line is cut to
// maxChars characters and the rest of a longer one is passed over, and reading stops after the
// last line wanted. Fewer lines come back when the file has fewer. Throws Failure as ReadTextFile.
QStringList ReadLeadingLines(const QString &path, qsizetype lineCount, qsizetype maxChars);

// The lines of ReadLeadingLines from bytes that arrive in pieces of any size.
class LeadingLines {
public:
    LeadingLines(qsizetype lineCount, qsizetype maxChars);
    // Takes the next bytes of the file; false once every wanted line is complete.
    bool Feed(QByteArrayView bytes);
    // The lines, after the last bytes; the last line need not end with a line break.
    QStringList Finish();

private:
    bool Done() const { return lines_.size() >= lineCount_; }
    bool TakeHead();
    bool Scan(QByteArrayView bytes);
    qsizetype FindBreak(QByteArrayView bytes, qsizetype from) const;
    char16_t UnitAt(QByteArrayView bytes, qsizetype at) const;
    void Keep(QByteArrayView bytes);
    void EndLine(char16_t lineBreak);
    QString Decode(const QByteArray &bytes) const;

    qsizetype lineCount_;
    qsizetype maxChars_;
    QStringList lines_;
    // The first bytes, until they show whether a byte-order mark is there.
    QByteArray head_;
    bool encodingKnown_ = false;
    int encoding_ = 0;
    // Bytes per code unit: 1 for UTF-8, 2 for UTF-16; half a unit waits in carry_.
    int unitSize_ = 1;
    bool bigEndian_ = false;
    QByteArray carry_;
    // The current line's bytes, as many as can give maxChars characters; the rest is not kept.
    QByteArray line_;
    qsizetype maxLineBytes_ = 0;
    // A CR has just ended a line: an LF right after it belongs to the same line break.
    bool afterCr_ = false;
};
// Encodes text as WriteTextFile does: UTF-8, an unpaired surrogate written as '?'.
QByteArray EncodeText(const QString &text);

// The system's text for an errno value, without trailing blanks and periods.
QString SystemErrorText(int error);

// The messages of failed file operations.
QString CannotCreateMessage(const QString &path, const QString &reason);
QString CannotOpenMessage(const QString &path, const QString &reason);

} // namespace kalvuna
