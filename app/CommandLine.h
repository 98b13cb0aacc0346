#pragma once

#include <QString>
#include <QStringList>
#include <initializer_list>
#include <optional>

namespace kalvuna {

struct FormOptions;

// What the command line asks for. Without options the program runs against the built-in host
// and trusts the system's roots alone.
struct CommandLine {
    // Set when the program is to end at once with this code, after printing the texts below.
    std::optional<int> exitCode;
    QString standardOutput;
    QString standardError;
    // Empty: the built-in host.
    QString apiHost;
    // PEM file of certificate authorities trusted in addition to the system's roots.
    QString caFile;
    // --ordner: the program folder, absolute; empty: the folder by the usual rule.
    QString programDir;
    // --neue-bilder: "Crawle Bilder", then "Neue Bilder ergänzen", without a window.
    bool newImages = false;
    // --token-file: the token's file for that run, in place of the secret store.
    QString tokenFile;
    // --bekannte: with --neue-bilder, the known posts in a row after which the crawl stops; 0:
    // every page.
    int knownInARow = 50;
    // --warten-hoechstens: the longest wait for the Graph API's rate limit in all, in minutes.
    int waitAtMostMinutes = 60;
    // --auch-entfernte: removed pictures are fetched again, and every page is walked.
    bool alsoRemoved = false;
    // --pruefen: "Kopie prüfen" without a window, its report on standard output.
    bool check = false;
};

// The exit codes of a run without a window.
enum ExitCode {
    ExitOk = 0,             // every new picture stored, or nothing new
    ExitSomeFailed = 1,     // some pictures failed
    ExitUsage = 2,          // a bad option or argument
    ExitNothingCrawled = 3, // no account or token, or the crawl failed: nothing downloaded
    ExitFolderBusy = 4,     // another Kalvuna uses the folder
    ExitCopyNotKept = 5,    // the local copy could not be kept
    ExitGoesOn = 6,         // the walk ended early for a cause the next run cures; nothing failed
};

// The code of a run that met several of them: 5, 4, 3, 1, 6, 0, the first one met wins (2 comes
// alone).
int WorstExit(std::initializer_list<int> codes);

// arguments as main() gets them, the program's own path first. The texts are German.
CommandLine ParseCommandLine(const QStringList &arguments);

// arguments without the options that QGuiApplication, QApplication and the X11 and Wayland
// platforms take for themselves (-style Fusion, --platform=offscreen, -reverse...), so that a
// fault in the program's own options is told before Qt looks for a display.
QStringList WithoutQtOptions(const QStringList &arguments);

// The main window's options for a command line that runs the program.
FormOptions OptionsFor(const CommandLine &line);

} // namespace kalvuna
