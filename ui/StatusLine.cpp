/*
 * Mirrors the window's title into a word-wrapped plain-text label. An event filter on the window
 * catches each title change, strips the caption prefix the supplied function returns, and shows
 * the rest. The start of any command, announced by CommandEvents, clears the label, so a command's
 * last text stays until the next one begins.
 */
#include "ui/StatusLine.h"

#include "ui/Command.h"
#include "ui/Fonts.h"

#include <QEvent>
#include <QLabel>
#include <QPalette>
#include <QWidget>

namespace kalvuna {

QColor WarningColour(const QPalette &palette)
{
    // A lightness under 128 counts as a dark window and gets the light orange.
    return palette.color(QPalette::Window).lightness() < 128 ? QColor(0xff, 0xb7, 0x4d) : QColor(0xa3, 0x3a, 0x00);
}

StatusLine::StatusLine(QWidget *window, QLabel *label, std::function<QString()> prefix)
    : QObject(window), window_(window), label_(label), prefix_(std::move(prefix))
{
    label_->setWordWrap(true);
    label_->setTextFormat(Qt::PlainText);
    label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    KeepGlyphsInside(label_);
    window_->installEventFilter(this);
    connect(&CommandEvents::Instance(), &CommandEvents::started, this, [this] { CommandStarted(); });
}

void StatusLine::CommandStarted()
{
    label_->clear();
}

void StatusLine::Show(const QString &text)
{
    label_->setText(text);
}

bool StatusLine::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != window_ || event->type() != QEvent::WindowTitleChange)
        return false;
    // Only the captions of commands, which begin with the program's title ("Form1" before).
    const QString title = window_->windowTitle();
    const QString prefix = prefix_();
    // With an empty prefix nothing is shown; a title without the prefix leaves the label as it
    // was. For example, prefix "App" and title "App  retry 2" show "retry 2".
    if (!prefix.isEmpty() && title.startsWith(prefix))
        Show(title.mid(prefix.size()).trimmed());
    // Returning false lets the title change go on to the window as usual.
    return false;
}

} // namespace kalvuna
