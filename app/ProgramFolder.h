#pragma once

#include <QString>

namespace kalvuna {

// The program folder, with its trailing separator: the executable's folder when the program may
// write there, otherwise (an installed program) dataFolder, which is then made when missing.
QString ProgramFolderFor(const QString &executableFolder, const QString &dataFolder);

// The user's data folder of the program, e.g. ~/.local/share/Kalvuna.
QString UserDataFolder();

} // namespace kalvuna
