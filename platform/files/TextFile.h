#pragma once

#include <QByteArray>
#include <QString>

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
// Decodes by byte-order mark (UTF-16 LE, UTF-16 BE, UTF-8, in that order), otherwise UTF-8.
// Throws Failure "Datei <path> kann nicht geöffnet werden. <reason>".
QString ReadTextFile(const QString &path);

// Decodes the bytes of a text file as ReadTextFile does.
QString DecodeText(const QByteArray &bytes);
// Encodes text as WriteTextFile does: UTF-8, an unpaired surrogate written as '?'.
QByteArray EncodeText(const QString &text);

// The system's text for an errno value, without trailing blanks and periods.
QString SystemErrorText(int error);

// The messages of failed file operations.
QString CannotCreateMessage(const QString &path, const QString &reason);
QString CannotOpenMessage(const QString &path, const QString &reason);

} // namespace kalvuna
