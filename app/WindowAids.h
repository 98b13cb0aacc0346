#pragma once

class QWidget;

namespace kalvuna {

class TForm1;
struct FormOptions;

// What the window adds for the keyboard, for screen readers and for the desktop, beside its
// controls: the status line, the "Hilfe" menu, Enter on the buttons, the tab keys, the fields'
// names, the notification at the end of a long command, and presses over the accessibility bus.
void AddWindowAids(TForm1 &form, const FormOptions &options);

// The window's icon, from the desktop's theme or else the one built in, and the desktop entry's
// name, from which Wayland takes the icon.
void ShowAsTheProgram(QWidget *window);

} // namespace kalvuna
