#pragma once

#include "platform/Stop.h"

#include <QAbstractButton>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class QEvent;
class QWidget;

namespace kalvuna {

// Counts running commands, so that views know when one runs. When the outermost one starts,
// CommandEvents::started() fires; when it ends, ended() fires at once, before any input held back
// meanwhile.
class CommandScope {
public:
    CommandScope();
    ~CommandScope();
    CommandScope(const CommandScope &) = delete;
    CommandScope &operator=(const CommandScope &) = delete;
    static bool Running() { return depth_ > 0; }

private:
    static inline int depth_ = 0;
};

class CommandEvents : public QObject {
    Q_OBJECT
public:
    static CommandEvents &Instance();

signals:
    void started();
    void ended();
};

// One command of a window from start to end. User input to the window waits meanwhile and is
// delivered, in its order, once the command has ended. Only the stop button, the menu bar and
// other windows (message boxes, menus) take input during the command; Escape stops it. The
// widgets that only display (viewsOpen) take the mouse too, never the keyboard.
class RunningCommand {
public:
    RunningCommand(QWidget *window, QAbstractButton *stopButton, QList<QWidget *> alsoOpen = {},
                   QList<QWidget *> viewsOpen = {});
    ~RunningCommand();
    RunningCommand(const RunningCommand &) = delete;
    RunningCommand &operator=(const RunningCommand &) = delete;

    StopSignal &Stop() { return stop_; }
    QAbstractButton *StopButton() const { return stopButton_; }
    // The stop button reads "Abbrechen" until the command ends, or until HideStopCaption().
    void ShowStopCaption();
    void HideStopCaption();

private:
    class InputHold;

    std::optional<CommandScope> scope_;
    StopSignal stop_;
    QPointer<QAbstractButton> stopButton_;
    QString buttonText_;
    bool captionShown_ = false;
    std::unique_ptr<InputHold> hold_;
};

} // namespace kalvuna
