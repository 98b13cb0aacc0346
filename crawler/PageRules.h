#pragma once

#include "platform/LineBuffer.h"

#include <QString>
#include <QStringView>

namespace kalvuna {

// The next-page address that means: no further page.
inline const QString Finished = QStringLiteral("fertig");

// Cuts an API answer into lines by the six fixed replacements, applied in order, each matching
// without regard to letter case. Every address then starts a line and every ".jpg" ends one.
QString SplitPage(QStringView pageText);

// A line of a split page that names one of the collected image sizes.
bool IsImageLine(QStringView line);

// Line 2 of the split page when line 0 holds the pagination marker, otherwise Finished.
QString NextPageAddress(const LineBuffer &splitPage);

} // namespace kalvuna
