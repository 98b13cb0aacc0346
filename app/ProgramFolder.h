#pragma once

#include <QString>

#include <optional>

namespace kalvuna {

// The program folder, with its trailing separator: the executable's folder when the program may
// write there and it is not the install's bindir, otherwise (an installed program) dataFolder,
// which is then made when missing.
QString ProgramFolderFor(const QString &executableFolder, const QString &dataFolder);

// The user's data folder of the program, e.g. ~/.local/share/Kalvuna.
QString UserDataFolder();

// Whether the folder is the one PrepareProgramDir picks without --ordner.
bool IsDefaultProgramDir(const QString &dir);

// A folder right below the units' base folder, which a templated unit names by its instance:
// kalvuna-neue-bilder@NAME runs on ~/.local/share/Kalvuna/NAME.
struct UnitInstance {
    QString base; // the base folder, with its trailing separator
    QString name; // the instance as it was written
};

// When --ordner, as written, lies below the units' base folder but does not name one folder right
// below it (the name empty, ".", ".." or holding a "/", also after systemd's unescaping, \x2f):
// that instance; otherwise nothing.
std::optional<UnitInstance> RefusedUnitInstance(const QString &chosen);

// The program folder of this run, with its trailing separator: `chosen` (--ordner) when given,
// otherwise by the rule above; its folders tmp and images are made when missing.
QString PrepareProgramDir(const QString &chosen);

} // namespace kalvuna
