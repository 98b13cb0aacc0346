#pragma once

#include <QString>

namespace kalvuna {

// The folder of the program file, with its trailing separator; every file of the program is
// named by appending to it.
extern QString ProgramDir;
// The first part of every caption a command sets.
extern QString ProgramTitle;
// What ProgramTitle is set to, and what --version prints.
inline constexpr char ProgramTitleText[] = "Kalvuna 0.1b";

} // namespace kalvuna
