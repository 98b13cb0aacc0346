#pragma once

#include "downloader/DownloadCommand.h"

#include <QString>
#include <QStringList>

namespace kalvuna {

// How a run of "Kopie prüfen" ended.
struct CopyCheckOutcome {
    qsizetype whole = 0;
    qsizetype changed = 0;
    qsizetype removed = 0;
    qsizetype unhashed = 0;
    // "verändert" or "entfernt", TAB, the file name; as tmp/pruefung.txt holds them.
    QStringList lines;
    bool busy = false;
    // The lock file or the index cannot be read.
    bool unreadable = false;
    bool stopped = false;
    // The folder is read-only: checked unlocked, nothing written.
    bool readOnly = false;
};

// "Kopie prüfen": reads every recorded file of images/ on all cores, off the window's thread, and
// holds it against its hash. A record without a hash line gets one where its size and time match;
// a changed file gets a record that no longer holds it, so that the next "Neue Bilder ergänzen"
// fetches its picture again. tmp/pruefung.txt lists the changed and the removed files, written
// and synced before the marks, so that no kill leaves a mark it does not list. Under the
// folder's lock; on a read-only folder without it, writing nothing. Progress on the bar and in
// the caption, stoppable; the summary through showSummary (or showMessage).
CopyCheckOutcome RunCopyCheck(const DownloadCommandParts &parts);

// "Kopie geprüft: %1 heil, %2 verändert, %3 entfernt, %4 ohne Prüfsumme."
QString CopyCheckSummary(const CopyCheckOutcome &outcome);

} // namespace kalvuna
