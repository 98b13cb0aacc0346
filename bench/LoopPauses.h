#pragma once

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>

// The longest time the event loop went without running a timer while a command ran: what a user
// sees as a frozen window. A precise 2 ms timer ticks on the loop; the widest gap between two
// ticks is the longest pause.
class LoopPauses {
public:
    LoopPauses()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(2);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
        last_ = Clock::now();
        timer_.start();
    }

    double LongestMs()
    {
        Tick();
        return longest_.count();
    }

    void Print() { std::printf("loop_max_pause_ms %.3f\n", LongestMs()); }

private:
    using Clock = std::chrono::steady_clock;

    void Tick()
    {
        const Clock::time_point now = Clock::now();
        longest_ = std::max<std::chrono::duration<double, std::milli>>(longest_, now - last_);
        last_ = now;
    }

    QTimer timer_;
    Clock::time_point last_;
    std::chrono::duration<double, std::milli> longest_{0};
};
