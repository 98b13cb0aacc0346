#pragma once

#include "platform/WorkPool.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace kalvuna::test {

// Holds every thread of the WorkPool until released, so that the pieces started meanwhile wait
// for it; made, it has them all. A gate made after earlier pieces has them once those have
// ended, so that made and released at once it waits for what the pool had in hand.
class PoolGate {
public:
    PoolGate() : state_(std::make_shared<State>())
    {
        const int threads = WorkPool::Shared().Size();
        for (int t = 0; t < threads; ++t) {
            WorkPool::Shared().Start([state = state_] {
                std::unique_lock lock(state->mutex);
                ++state->held;
                state->changed.notify_all();
                state->changed.wait(lock, [&state] { return state->open; });
            });
        }
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [this, threads] { return state_->held == threads; });
    }
    ~PoolGate() { Release(); }
    PoolGate(const PoolGate &) = delete;
    PoolGate &operator=(const PoolGate &) = delete;

    void Release()
    {
        const std::lock_guard lock(state_->mutex);
        state_->open = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int held = 0;
        bool open = false;
    };
    std::shared_ptr<State> state_;
};

} // namespace kalvuna::test
