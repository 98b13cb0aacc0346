#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

class QPushButton;
class QWidget;

namespace kalvuna {

class RunningCommand;

// Runs the window's commands, one at a time: a press of the running command's own button stops
// it instead, and messages that come while it runs are shown once it has ended.
class CommandRunner {
public:
    // shown(running): the window shows that a command runs, or no longer; called with the
    // command already running, and after it has ended. tell: shows a message to the user.
    CommandRunner(QWidget *window, std::function<void(bool running)> shown, std::function<void(const QString &)> tell);

    // What stays open during a command beside its button (the menu bar), and what only
    // displays and follows the mouse (the tab bar, the gallery).
    void SetOpenParts(QList<QWidget *> alsoOpen, QList<QWidget *> viewsOpen);

    // The command that is running, or null.
    RunningCommand *Current() const { return current_; }
    void Run(QPushButton *button, const std::function<void()> &handler);
    // Shown once the running command has ended.
    void TellAfterCommand(const QString &message) { deferred_ << message; }
    // Shown now, or once the running command has ended; never across a command.
    void TellWhenIdle(const QString &message);

private:
    QWidget *window_;
    std::function<void(bool)> shown_;
    std::function<void(const QString &)> tell_;
    QList<QWidget *> alsoOpen_;
    QList<QWidget *> viewsOpen_;
    RunningCommand *current_ = nullptr;
    QStringList deferred_;
};

} // namespace kalvuna
