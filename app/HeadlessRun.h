#pragma once

#include <QString>

namespace kalvuna {

struct CommandLine;

// One step of a run without a window, as standard error shows it.
struct ProgressStep {
    enum Kind { PageAsked, PageRead, Picture, Message, End, Waiting };
    Kind kind = Message;
    // PageAsked, PageRead: the page's number, from 1.
    int page = 0;
    // PageRead: the page's addresses; Picture: the pictures done; Waiting: the seconds left.
    qsizetype count = 0;
    // PageAsked, PageRead: the addresses found so far; Picture: the pictures to fetch; Waiting:
    // the wait's seconds.
    qsizetype total = 0;
    // Message: a failure's text, as the window shows it; Waiting: the wait's end, "HH:mm".
    QString text{};
};

// What standard error gets for a step. On a terminal one line, redrawn in place: the phase
// ("Seite 3", then "Bild 17 von 40"), a bar and the count; a message gets a line of its own and
// End clears the line; a rate limit's wait counts down ("Grenze der Graph API erreicht, weiter in
// 04:59"). Otherwise, for a log: one plain line per page read ("Seite 3: 12 Adressen, zusammen
// 36", addresses before duplicates are removed), one per message, and for a wait one when it
// begins, one every 5 minutes and one when it ends. Empty where the form shows nothing.
QString ProgressText(const ProgressStep &step, bool terminal);

// kalvuna --neue-bilder: "Crawle Bilder", then "Neue Bilder ergänzen" on the crawl's list, on a
// QCoreApplication, holding the folder's lock from before the crawl to the end. Returns the exit
// code (ExitCode); a SIGINT or SIGTERM stops it as "Abbrechen" does, and once it has cleaned up
// the process dies by that signal.
int RunNewImagesWithoutWindow(const CommandLine &line);

} // namespace kalvuna
