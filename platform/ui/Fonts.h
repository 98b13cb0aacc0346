#pragma once

namespace kalvuna {

// Where the system has no Tahoma, registers the copy with the same metrics that Debian's
// fonts-wine keeps in its own folder, out of fontconfig's sight.
void AddTahomaWhenMissing();

} // namespace kalvuna
