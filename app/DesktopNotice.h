#pragma once

#include <QString>

namespace kalvuna {

// A desktop notification through the Freedesktop notification service on the session bus (the
// environment's, or the user's bus in XDG_RUNTIME_DIR), under the program's name and icon; without
// a bus or a service nothing is shown. Needs no window: the
// window's EndNotice and the run without a window both send through here.
//
// waitMs 0: sent without awaiting the service's answer, so that a slow service never holds the
// window. waitMs > 0: the call is awaited in an event loop of its own for at most that long, for a
// process that ends right after and would otherwise take the unsent call with it.
void SendDesktopNotice(const QString &body, int waitMs = 0);

} // namespace kalvuna
