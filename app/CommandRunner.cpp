/*
 * Runs the window's commands one at a time. Run builds a RunningCommand on the stack and points
 * current_ at it while the handler runs. A Run called meanwhile starts nothing; it only requests a
 * stop when it comes from the running command's own button. Messages deferred during the command
 * are shown after current_ is cleared and shown_(false) has been called.
 */
#include "app/CommandRunner.h"

#include "platform/Stop.h"
#include "ui/Command.h"
#include "ui/Dialogs.h"

#include <QPushButton>
#include <utility>

namespace kalvuna {

CommandRunner::CommandRunner(QWidget *window, std::function<void(bool running)> shown,
                             std::function<void(const QString &)> tell)
    : window_(window), shown_(std::move(shown)), tell_(std::move(tell))
{}

void CommandRunner::SetOpenParts(QList<QWidget *> alsoOpen, QList<QWidget *> viewsOpen)
{
    alsoOpen_ = std::move(alsoOpen);
    viewsOpen_ = std::move(viewsOpen);
}

void CommandRunner::Run(QPushButton *button, const std::function<void()> &handler)
{
    if (current_) {
        // No command starts inside another; the running one's button stops it.
        if (button == current_->StopButton())
            current_->Stop().Request();
        return;
    }
    {
        // The command lives only for this block, and current_ is reset before it is destroyed.
        RunningCommand command(window_, button, alsoOpen_, viewsOpen_);
        current_ = &command;
        shown_(true);
        // Only Stopped is caught here; any other exception is left to RunHandler.
        RunHandler(window_, [&handler] {
            try {
                handler();
            } catch (const Stopped &) {
                // A stop that cuts a command short is no failure.
            }
        });
        current_ = nullptr;
        shown_(false);
    }
    // The list is emptied before the messages are shown, and current_ is already null, so a
    // message sent while one is being shown goes out at once.
    const QStringList messages = std::exchange(deferred_, {});
    for (const QString &message : messages)
        tell_(message);
}

void CommandRunner::TellWhenIdle(const QString &message)
{
    // While a command runs the message waits in deferred_, and Run shows it after the command has
    // ended.
    if (current_)
        deferred_ << message;
    else
        tell_(message);
}

} // namespace kalvuna
