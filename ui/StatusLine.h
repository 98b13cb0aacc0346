#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QLabel;
class QWidget;

namespace kalvuna {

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
