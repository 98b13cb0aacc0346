#pragma once

#include "platform/Failure.h"

#include <QObject>

#include <functional>

class QEventLoop;

namespace kalvuna {

// The user's request to stop the running command. Every wait of the command ends at once when
// it comes; asking again changes nothing.
class StopSignal : public QObject {
    Q_OBJECT
public:
    void Request();
    bool Requested() const { return requested_; }

signals:
    void requested();

private:
    bool requested_ = false;
};

// Thrown by a wait that the stop, or the end of the program, has cut short.
class Stopped : public Failure {
public:
    Stopped() : Failure(QStringLiteral("Abgebrochen")) {}
};

// A wait on the event loop: the window keeps repainting and transfers go on while it runs.
class NestedWait {
public:
    explicit NestedWait(const StopSignal *stop = nullptr);
    NestedWait(const NestedWait &) = delete;
    NestedWait &operator=(const NestedWait &) = delete;

    // Ends the wait, also when it has not begun yet.
    void Done();
    bool IsDone() const { return done_; }
    // Returns once Done() was called; throws Stopped on a stop or when the program ends first.
    void Run();

private:
    const StopSignal *stop_;
    QEventLoop *loop_ = nullptr;
    bool done_ = false;
};

// Waits the given time on the event loop; throws Stopped on a stop.
void PauseFor(int milliseconds, const StopSignal *stop);

// Runs a blocking step that touches no widget (reading a folder, a large file) as a piece of the
// WorkPool while the event loop goes on, and returns once it has ended, rethrowing what it threw.
// A stop does not cut it short; Stopped is thrown only when the program ends meanwhile, after the
// work. Called on the window's thread only: a piece of the pool has no event loop to wait on.
void RunAside(const std::function<void()> &work);

} // namespace kalvuna
