#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <functional>

class QPalette;

class QLabel;
class QWidget;

namespace kalvuna {

// The window's colour for a status that warns: a dark orange on a light window, a light one on a
// dark window, each above 4.5:1 against the window's background.
QColor WarningColour(const QPalette &palette);

// The window's caption, as a command sets it, shown in full in a word-wrapped label of the
// window: a desktop cuts a long title (a rate limit's countdown, a retry count), the label does
// not. The text after the caption's first part is shown; it stays after the command until the
// next one starts.
class StatusLine : public QObject {
public:
    // prefix: the first part of every caption a command sets (and the space after it is dropped).
    StatusLine(QWidget *window, QLabel *label, std::function<QString()> prefix);

    // A command starts (any of the program's): the last one's text goes.
    void CommandStarted();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Show(const QString &text);

    QWidget *window_;
    QLabel *label_;
    std::function<QString()> prefix_;
};

} // namespace kalvuna
