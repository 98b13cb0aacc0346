/*
 * Registers Wine's Tahoma regular and bold files as application fonts, each only if present, and
 * only when the font database lacks a Tahoma family.
 */
#include "platform/ui/Fonts.h"

#include <QFileInfo>
#include <QFontDatabase>

namespace kalvuna {

void AddTahomaWhenMissing()
{
    if (QFontDatabase::hasFamily(QStringLiteral("Tahoma")))
        return;
    for (const char *file : {"tahoma.ttf", "tahomabd.ttf"}) {
        const QString path = QStringLiteral("/usr/share/wine/fonts/") + QLatin1String(file);
        if (QFileInfo::exists(path))
            QFontDatabase::addApplicationFont(path);
    }
}

} // namespace kalvuna
