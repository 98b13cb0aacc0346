#pragma once

#include <QString>

namespace kalvuna {

// The folder of the program file, with its trailing separator; every file of the program is
// named by appending to it.
extern QString ProgramDir;
// The first part of every caption a command sets.
extern QString ProgramTitle;

} // namespace kalvuna
