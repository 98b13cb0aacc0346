#pragma once

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

// The longest time the event loop went without running a timer while a command ran: what a user
// sees as a frozen window. A precise 2 ms timer ticks on the loop; the widest gap between two
// ticks is the longest pause. Beside it, the most processor time the thread spent between two
// ticks: the share of a pause that is the program's own work, which a machine busy with other
// processes does not inflate the way it stretches the wall-clock gaps.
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

    double BusiestMs()
    {
        Tick();
        return busiest_.count();
    }

    void Print()
    {
        std::printf("loop_max_pause_ms %.3f\n", LongestMs());
        std::printf("loop_max_busy_ms %.3f\n", BusiestMs());
    }

private:
    using Clock = std::chrono::steady_clock;
    using Ms = std::chrono::duration<double, std::milli>;

    static Ms ThreadTime()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }

    void Tick()
    {
        const Clock::time_point now = Clock::now();
        const Ms cpu = ThreadTime();
        longest_ = std::max<Ms>(longest_, now - last_);
        busiest_ = std::max<Ms>(busiest_, cpu - lastCpu_);
        last_ = now;
        lastCpu_ = cpu;
    }

    QTimer timer_;
    Clock::time_point last_;
    Ms lastCpu_ = ThreadTime();
    Ms longest_{0};
    Ms busiest_{0};
};
