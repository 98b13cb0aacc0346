#pragma once

#include <functional>

class QObject;

namespace kalvuna {

// Runs work at once, or, when called from inside a call over the accessibility bus (a screen
// reader's or a test's "press" of a menu item), once that call has returned: Qt triggers a menu
// item inside the D-Bus call, whose caller would wait for the whole command, and the command
// would run inside the call's dispatch. Deferred work keeps the order of the presses; it is
// dropped when context goes first.
void RunOutsideAccessibleCalls(QObject *context, std::function<void()> work);

// Starts watching for such calls; the window does it once it is built.
void WatchAccessibleCalls();
// Whether the program is inside such a call now.
bool InsideAccessibleCall();

} // namespace kalvuna
