#pragma once

#include "downloader/DownloadCommand.h"

#include <functional>

class QAction;
class QMenu;

namespace kalvuna {

struct CommandLine;

// "Programm", "Entfernte Bilder &wieder holen" and "&Kopie prüfen", at the end of the group before
// `before`; a trigger
// calls run(true) for the check, run(false) for fetching the removed pictures again.
void AddCopyMenuItems(QMenu *programm, QAction *before, const std::function<void(bool check)> &run);

// The command of one of those items, on the window's download parts: "Kopie prüfen", or "Neue
// Bilder ergänzen" once with the removed pictures fetched again.
void RunCopyMenuCommand(bool check, DownloadCommandParts parts);

// kalvuna --pruefen: "Kopie prüfen" without a window. The names of the changed and removed files
// and the summary go to standard output. 0 nothing changed (removed files do not count), 1 some
// changed, 4 the folder is busy, 5 the index or the lock cannot be read.
int RunCopyCheckWithoutWindow(const CommandLine &line);

} // namespace kalvuna
