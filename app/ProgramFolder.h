#pragma once

#include <QString>

namespace kalvuna {

// The program folder, with its trailing separator: the executable's folder when the program may
// write there and it is not the install's bindir, otherwise (an installed program) dataFolder,
// which is then made when missing.
QString ProgramFolderFor(const QString &executableFolder, const QString &dataFolder);

// The user's data folder of the program, e.g. ~/.local/share/Kalvuna.
QString UserDataFolder();

// Whether the folder is the one PrepareProgramDir picks without --ordner.
bool IsDefaultProgramDir(const QString &dir);

// The program folder of this run, with its trailing separator: `chosen` (--ordner) when given,
// otherwise by the rule above; its folders tmp and images are made when missing.
QString PrepareProgramDir(const QString &chosen);

} // namespace kalvuna
