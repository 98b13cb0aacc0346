#include "platform/Stop.h"

#include "platform/WorkPool.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QScopeGuard>
#include <QTimer>

#include <future>

namespace kalvuna {

void StopSignal::Request()
{
    if (requested_)
        return;
    requested_ = true;
    emit requested();
}

NestedWait::NestedWait(const StopSignal *stop) : stop_(stop)
{}

void NestedWait::Done()
{
    done_ = true;
    if (loop_)
        loop_->quit();
}

void NestedWait::Run()
{
    if (!done_ && !(stop_ && stop_->Requested())) {
        QEventLoop loop;
        QMetaObject::Connection onStop;
        if (stop_)
            onStop = QObject::connect(stop_, &StopSignal::requested, &loop, &QEventLoop::quit);
        loop_ = &loop;
        // Returns at once when the program is ending: QCoreApplication::exit ends every loop.
        loop.exec();
        loop_ = nullptr;
        QObject::disconnect(onStop);
    }
    if (!done_)
        throw Stopped();
}

void PauseFor(int milliseconds, const StopSignal *stop)
{
    NestedWait wait(stop);
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&wait] { wait.Done(); });
    timer.start(milliseconds);
    wait.Run();
}

void RunAside(const std::function<void()> &work)
{
    NestedWait wait;
    // Lives on this thread, so that the end of the work reaches the wait through its event loop.
    QObject here;
    std::future<void> ended = WorkPool::Shared().Submit([&] {
        // Posted before the future ends, which this function waits for: `here` is still there.
        const auto done = qScopeGuard([&] {
            QMetaObject::invokeMethod(
                &here, [&wait] { wait.Done(); }, Qt::QueuedConnection);
        });
        work();
    });
    try {
        wait.Run();
    } catch (...) {
        ended.wait();
        throw;
    }
    ended.get();
}

} // namespace kalvuna
