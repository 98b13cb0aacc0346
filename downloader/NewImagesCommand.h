#pragma once

#include "downloader/DownloadCommand.h"

namespace kalvuna {

// How a run of "Neue Bilder ergänzen" ended, for a caller that asks (DownloadCommandParts::outcome).
struct NewImagesOutcome {
    qsizetype stored = 0;
    qsizetype held = 0;
    // Of the held: removed from the folder by the user, and not fetched again.
    qsizetype removed = 0;
    qsizetype failed = 0;
    // Stills of the list whose reel came without its video (the service withholds it for licensed
    // music), as the crawl's facts say.
    qsizetype reelsWithoutVideo = 0;
    // Another program holds the folder; nothing was done.
    bool busy = false;
    // The folder's lock file cannot be opened or locked; nothing was done.
    bool lockFailed = false;
    // A stop ended it early.
    bool stopped = false;
    // A full disk or a record that failed ended it early.
    bool notKept = false;
};

// "Neue Bilder ergänzen": downloads every address of the list whose picture images/ does not
// hold yet, under new numbers, and never overwrites a file. A picture counts as held when
// index.txt holds it (ImageIndex). The new lines, in reverse list order, get the numbers after
// the highest one of the folder and the index, so that numbers grow with time. Each picture is
// in place before its record is appended; one that cannot be recorded is removed again and
// stops the command. Progress in the caption, "Error while downloading" for a failure, a
// summary at the end. Throws Failure, before any transfer, when index.txt cannot be read.
void RunNewImagesCommand(const DownloadCommandParts &parts);

// What stops the command when the numbers up to 10^15 are used up: none beyond is ever written.
extern const QString NoFreeNumberMessage;

// "Neue Bilder: %1 gespeichert, %2 schon vorhanden, %3 fehlgeschlagen.", a sentence on the
// removed pictures where there are any, and "%4 Reels ohne Video." where there are any.
QString NewImagesSummary(const NewImagesOutcome &outcome);

} // namespace kalvuna
