/*
 * Marks when a command runs and keeps the user's input away from the window meanwhile.
 * CommandScope counts nesting in depth_ and signals the one CommandEvents instance only on the
 * outermost start and end. RunningCommand opens such a scope and installs an InputHold: an
 * application-wide filter that swallows input to its window, turns a plain Escape press into a
 * stop request, and lets input to listed widgets through. When a RunningCommand is destroyed it
 * ends the scope first and only then reposts the held input. It can also swap the stop button's
 * caption and restore it.
 */
#include "ui/Command.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

namespace kalvuna {

CommandScope::CommandScope()
{
    // Post-increment tests the old depth, so only the first of nested scopes emits started: outer
    // 0→1 emits, inner 1→2 does not.
    if (depth_++ == 0)
        emit CommandEvents::Instance().started();
}

CommandScope::~CommandScope()
{
    // Pre-decrement: ended fires only when the last open scope closes, 1→0.
    if (--depth_ == 0)
        emit CommandEvents::Instance().ended();
}

CommandEvents &CommandEvents::Instance()
{
    // A function-local static, built on first use and shared by every scope and every listener.
    static CommandEvents events;
    return events;
}

// Holds back user input to the window while a command runs, and delivers it afterwards.
class RunningCommand::InputHold : public QObject {
public:
    InputHold(QWidget *window, QList<QWidget *> open, QList<QWidget *> views, StopSignal &stop)
        : window_(window), open_(std::move(open)), views_(std::move(views)), stop_(stop)
    {
        // A filter on the application sees every event of every object before it is delivered.
        qApp->installEventFilter(this);
    }

    // Every held event goes back to its receiver, in the order it came.
    void Release()
    {
        qApp->removeEventFilter(this);
        // A receiver destroyed in the meantime has a null QPointer and its event is dropped.
        // Posting, rather than sending, queues the events in their order behind whatever is
        // already pending.
        for (auto &[receiver, event] : held_) {
            if (receiver)
                QCoreApplication::postEvent(receiver, event.release());
        }
        held_.clear();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Only user input to widgets is considered; every other event passes untouched.
        if (!IsUserInput(event) || !watched->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        // Input to any other top-level window, such as a dialog, works normally during the
        // command.
        if (widget->window() != window_)
            return false;
        // Both press and release of Escape are swallowed, so it neither reaches a widget now nor
        // replays later. Only the press requests the stop.
        if (IsEscape(event)) {
            if (event->type() == QEvent::KeyPress)
                stop_.Request();
            return true;
        }
        // Listed open widgets and their children take all input. Views take only mouse and wheel
        // input, so keys that could edit them wait.
        if (IsWithin(open_, widget) || (IsMouse(event) && IsWithin(views_, widget)))
            return false;
        // A mouse that only moves changes nothing; with a button held it drags, and waits.
        if (event->type() == QEvent::MouseMove && static_cast<QMouseEvent *>(event)->buttons() == Qt::NoButton)
            return false;
        // Cloned because Qt owns the original and it is gone after delivery. Release hands each
        // clone's ownership to the event queue.
        held_.emplace_back(QPointer<QObject>(watched), std::unique_ptr<QEvent>(event->clone()));
        return true;
    }

private:
    static bool IsUserInput(const QEvent *event)
    {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::InputMethod:
        case QEvent::Shortcut:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::TabletMove:
            return true;
        default:
            return false;
        }
    }

    static bool IsEscape(const QEvent *event)
    {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
            return false;
        const auto *key = static_cast<const QKeyEvent *>(event);
        // Only an unmodified Escape stops; with any modifier it is held like any other key.
        return key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier;
    }

    static bool IsMouse(const QEvent *event)
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
            return true;
        default:
            return false;
        }
    }

    static bool IsWithin(const QList<QWidget *> &widgets, const QWidget *widget)
    {
        for (const QWidget *open : widgets) {
            // Null entries are skipped. A widget counts when it is the listed one or any of its
            // descendants.
            if (open && (widget == open || open->isAncestorOf(widget)))
                return true;
        }
        return false;
    }

    QPointer<QWidget> window_;
    QList<QWidget *> open_;
    QList<QWidget *> views_;
    StopSignal &stop_;
    std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> held_;
};

RunningCommand::RunningCommand(QWidget *window, QAbstractButton *stopButton, QList<QWidget *> alsoOpen,
                               QList<QWidget *> viewsOpen)
    : stopButton_(stopButton)
{
    // The scope is opened before the filter exists, so listeners hear started before any input is
    // held.
    scope_.emplace();
    if (stopButton)
        alsoOpen << stopButton;
    hold_ = std::make_unique<InputHold>(window, std::move(alsoOpen), std::move(viewsOpen), stop_);
}

RunningCommand::~RunningCommand()
{
    HideStopCaption();
    // The views show the command's result before any waiting key can edit them.
    scope_.reset();
    // Held input is posted, so it is handled only once the event loop runs again, after the ended
    // signal has been handled.
    hold_->Release();
}

void RunningCommand::ShowStopCaption()
{
    // Guarded so that a second call cannot overwrite buttonText_ with "Abbrechen" and lose the
    // real caption.
    if (captionShown_ || !stopButton_)
        return;
    captionShown_ = true;
    buttonText_ = stopButton_->text();
    stopButton_->setText(QStringLiteral("Abbrechen"));
}

void RunningCommand::HideStopCaption()
{
    if (captionShown_ && stopButton_)
        stopButton_->setText(buttonText_);
    captionShown_ = false;
}

} // namespace kalvuna
