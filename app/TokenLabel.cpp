/*
 * Fits a label's text to the label's width by shrinking the parent widget's font.
 */
#include "app/TokenLabel.h"

#include <QFontMetrics>
#include <QLabel>

namespace kalvuna {

void ShowTokenLabel(QLabel *label, const QString &text)
{
    QFont font = label->parentWidget()->font();
    constexpr qreal SmallestPoints = 6;
    // Shrinks in half-point steps, so from 9 points at most six steps reach 6; a text still too
    // wide is then shown anyway.
    while (font.pointSizeF() > SmallestPoints && QFontMetrics(font).horizontalAdvance(text) > label->width())
        font.setPointSizeF(font.pointSizeF() - 0.5);
    label->setFont(font);
    label->setText(text);
}

} // namespace kalvuna
