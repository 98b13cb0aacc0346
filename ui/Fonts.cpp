#include "ui/Fonts.h"

#include <QApplication>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QToolTip>

#include <algorithm>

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

int GlyphsBeyondLine(const QFont &font, const QString &text)
{
    const QFontMetrics metrics(font);
    const QRect ink = metrics.boundingRect(text + QStringLiteral("ÄÖÜÂÊÎÔÛÅÉÈgjpqy|"));
    return std::max({0, -ink.top() - metrics.ascent(), ink.bottom() + 1 - metrics.descent()});
}

void KeepGlyphsInside(QLabel *label)
{
    const int beyond = GlyphsBeyondLine(label->font(), label->text());
    if (beyond == 0)
        return;
    // Taller by that on both sides, the text centred in it: the glyphs' rows lie inside the label.
    label->setAlignment((label->alignment() & ~Qt::AlignVertical_Mask) | Qt::AlignVCenter);
    label->setMinimumHeight(label->sizeHint().height() + 2 * beyond);
}

} // namespace kalvuna
