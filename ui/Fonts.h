#pragma once

class QFont;
class QLabel;
class QString;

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

// Gives a label room for glyphs that reach above the font's ascent or below its descent: Tahoma's
// ascent ends a row below the dots of "Ö", "Ä" and "Ü", and a label sized to the font's height
// clips them off its first line. Only for a label that draws its text plainly: one whose text can
// be selected draws through a text document that is cut at the font's height whatever its size.
void KeepGlyphsInside(QLabel *label);
// How far, in pixels, the text's glyphs and the tallest of the German and French capitals and
// descenders reach above the font's ascent or below its descent; 0 for a font that holds them.
int GlyphsBeyondLine(const QFont &font, const QString &text);

} // namespace kalvuna
