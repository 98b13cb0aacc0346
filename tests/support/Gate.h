#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kalvuna::test {

// A step kept waiting until the test releases it: a server's answer held back while the test
// looks at the program or stops it. Opened at the latest when the gate goes, so that no server
// thread waits for ever on a test that failed early: declare it after the server it holds. A
// waiter goes on by itself after a minute, so that a command that missed its stop fails its
// test instead of hanging it.
class Gate {
public:
    Gate() = default;
    ~Gate() { Open(); }
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

    // Returns once the gate is open; called on a server's thread.
    void Wait()
    {
        std::unique_lock lock(mutex_);
        ++waiting_;
        opened_.wait_for(lock, std::chrono::minutes(1), [this] { return open_; });
        --waiting_;
    }
    // Lets every waiter go on, and every later one pass at once.
    void Open()
    {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    // How many are held at the gate now.
    int Waiting() const
    {
        const std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    int waiting_ = 0;
};

// Runs the step once, on the event loop of the context's thread, as soon as the condition holds,
// so that a test acts on a state of the program (a request arrived, a file recorded, a label
// shown) instead of after a guessed time. The condition is looked at every few milliseconds.
// Should it never hold, the test fails after a minute and the step runs all the same, so that
// a hung command ends instead of the whole suite.
inline void WhenTrue(QObject *context, std::function<bool()> condition, std::function<void()> step)
{
    auto *look = new QTimer(context);
    look->setInterval(5);
    QElapsedTimer waited;
    waited.start();
    const auto once = [look, waited, condition = std::move(condition), step = std::move(step)] {
        const bool held = condition();
        if (!held && waited.elapsed() < 60'000)
            return;
        look->stop();
        look->deleteLater();
        if (!held)
            QTest::qFail("the state the test waited for never came", __FILE__, __LINE__);
        step();
    };
    QObject::connect(look, &QTimer::timeout, context, once);
    look->start();
}

} // namespace kalvuna::test
