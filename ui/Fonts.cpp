#include "ui/Fonts.h"

#include <QApplication>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QToolTip>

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

QFont ProgramFont()
{
    QFont font;
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    font.setPointSize(8);
    return font;
}

void UseProgramFontEverywhere()
{
    AddTahomaWhenMissing();
    const QFont font = ProgramFont();
    // Setting the default font also drops the fonts the platform gave each kind of widget.
    QApplication::setFont(font);
    QToolTip::setFont(font);
}

} // namespace kalvuna
