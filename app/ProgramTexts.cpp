/*
 * Defines the shared program folder and caption prefix, which stay empty until startup sets them.
 */
#include "app/ProgramTexts.h"

namespace kalvuna {

QString ProgramDir;
QString ProgramTitle;

} // namespace kalvuna
