#pragma once

#include "platform/Outcome.h"

#include <QString>

namespace kalvuna {

// The token's file of --token-file: its first line is the token. Only a regular file that no one
// but its owner, this user, may read or write is taken; otherwise the message says why. Checks
// the file once it is open (fstat of the descriptor, so that the checked file is the one read),
// without waiting on a FIFO.
Outcome<QString> ReadTokenFile(const QString &path);

// "Die Datei <path> darf nur für ihren Besitzer lesbar sein."
QString TokenFileModeMessage(const QString &path);

// Puts a renewed token in the file's place: a new file of mode 0600 holding the token and a line
// break, renamed over it once complete; through a symbolic link, in the place of the file it
// names. A failure, with its errno value and "Datei … kann nicht erstellt werden. …", leaves the
// file as it was.
Outcome<> WriteTokenFile(const QString &path, const QString &token);

} // namespace kalvuna
