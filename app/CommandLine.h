#pragma once

#include <QString>
#include <QStringList>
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
};

// arguments as main() gets them, the program's own path first. The texts are German.
CommandLine ParseCommandLine(const QStringList &arguments);

// The main window's options for a command line that runs the program.
FormOptions OptionsFor(const CommandLine &line);

} // namespace kalvuna
