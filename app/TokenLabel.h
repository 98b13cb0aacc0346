#pragma once

#include <QString>

class QLabel;

namespace kalvuna {

// Shows the chosen API and until when its token is valid in the label; the longest texts are
// wider than the label in the window's font, so those are drawn smaller, down to 6 points.
void ShowTokenLabel(QLabel *label, const QString &text);

} // namespace kalvuna
