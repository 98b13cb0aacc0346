#pragma once

class QFont;

namespace kalvuna {

// Where the system has no Tahoma, registers the copy with the same metrics that Debian's
// fonts-wine keeps in its own folder, out of fontconfig's sight.
void AddTahomaWhenMissing();

// Tahoma 8 point where the system has it (or AddTahomaWhenMissing found it), otherwise the closest
// sans-serif face.
QFont ProgramFont();
// The program's font for every widget, windows of their own too: menus, message boxes and tool
// tips would otherwise take the desktop's font, which the platform keeps per kind of widget.
void UseProgramFontEverywhere();

} // namespace kalvuna
