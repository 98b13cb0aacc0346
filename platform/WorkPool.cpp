/*
 * Runs pieces of work on detached threads that share one queue guarded by one mutex. Start queues
 * a piece and makes a new thread only while fewer threads wait than pieces are queued and the pool
 * is below its size. Each thread loops forever in Serve, taking pieces in order. Submit wraps a
 * piece so that its end or exception reaches a future. ForEach splits an index range between the
 * caller and helper pieces, and Finish waits until nothing is queued or running.
 */
#include "platform/WorkPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>

namespace kalvuna {

struct WorkPool::Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> pieces;
    // Threads made so far; it never drops, as Serve never returns.
    int threads = 0;
    // Threads blocked on wake waiting for a piece.
    int waiting = 0;
    // Pieces taken from the queue and not yet ended.
    int running = 0;
};

WorkPool &WorkPool::Shared()
{
    // Made once and never deleted, so the detached threads never outlive the queue; between 2 and
    // 8 threads, e.g. 16 hardware threads give 8.
    static WorkPool *pool = new WorkPool(std::clamp(int(std::thread::hardware_concurrency()), 2, 8));
    return *pool;
}

WorkPool::WorkPool(int size) : size_(size), queue_(new Queue)
{}

void WorkPool::Start(std::function<void()> piece)
{
    Queue &q = *queue_;
    const std::lock_guard lock(q.mutex);
    q.pieces.push_back(std::move(piece));
    // Threads are made as the pieces need them, and stay.
    if (q.waiting < qsizetype(q.pieces.size()) && q.threads < size_) {
        ++q.threads;
        std::thread([this] { Serve(); }).detach();
    }
    q.wake.notify_one();
}

void WorkPool::Serve()
{
    Queue &q = *queue_;
    std::unique_lock lock(q.mutex);
    for (;;) {
        ++q.waiting;
        q.wake.wait(lock, [&q] { return !q.pieces.empty(); });
        --q.waiting;
        std::function<void()> piece = std::move(q.pieces.front());
        q.pieces.pop_front();
        ++q.running;
        lock.unlock();
        // A piece throws nothing: Submit and ForEach carry their exceptions back themselves.
        piece();
        // What the piece holds goes before it counts as ended.
        piece = nullptr;
        lock.lock();
        --q.running;
        // Idle is signalled only when nothing runs and nothing is queued, which is what Finish
        // waits for.
        if (q.running == 0 && q.pieces.empty())
            q.idle.notify_all();
    }
}

std::future<void> WorkPool::Submit(std::function<void()> piece)
{
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> future = ended->get_future();
    // The promise is held through a shared_ptr because std::function needs a copyable callable and
    // a promise only moves.
    Start([piece = std::move(piece), ended] {
        try {
            piece();
            ended->set_value();
        } catch (...) {
            ended->set_exception(std::current_exception());
        }
    });
    return future;
}

void WorkPool::ForEach(qsizetype count, const std::function<void(qsizetype)> &work, int threads)
{
    if (count <= 0)
        return;
    // Shared with the helpers: one that begins after the caller has returned finds it closed.
    struct Share {
        std::atomic<qsizetype> next{0};
        qsizetype count = 0;
        const std::function<void(qsizetype)> *work = nullptr;
        std::mutex mutex;
        std::condition_variable ended;
        int inside = 0;
        bool closed = false;
        std::exception_ptr failure;

        void Take()
        {
            // The atomic counter hands out each index at most once across all threads.
            for (qsizetype i; (i = next.fetch_add(1)) < count;) {
                try {
                    (*work)(i);
                } catch (...) {
                    const std::lock_guard lock(mutex);
                    if (!failure)
                        failure = std::current_exception();
                    // Makes every thread stop at its next take, so after a failure the remaining
                    // indexes are skipped.
                    next = count;
                }
            }
        }
    };
    auto share = std::make_shared<Share>();
    share->count = count;
    share->work = &work;
    // The caller counts as one worker; e.g. count 3 with pool size 8 starts 2 helpers.
    const qsizetype most = threads > 0 ? std::min(threads, size_) : size_;
    for (qsizetype t = 1; t < std::min(most, count); ++t) {
        Start([share] {
            {
                const std::lock_guard lock(share->mutex);
                // The shared_ptr keeps the share alive for a helper that runs after the caller has
                // returned.
                if (share->closed)
                    return;
                ++share->inside;
            }
            share->Take();
            const std::lock_guard lock(share->mutex);
            --share->inside;
            share->ended.notify_all();
        });
    }
    share->Take();
    std::unique_lock lock(share->mutex);
    share->closed = true;
    // Helpers already inside Take still call work, which lives in the caller, so the caller must
    // wait for them.
    share->ended.wait(lock, [&share] { return share->inside == 0; });
    if (share->failure)
        std::rethrow_exception(share->failure);
}

bool WorkPool::Finish(int milliseconds)
{
    Queue &q = *queue_;
    std::unique_lock lock(q.mutex);
    const auto none = [&q] { return q.running == 0 && q.pieces.empty(); };
    // True once idle within the time; false if the time runs out first.
    return q.idle.wait_for(lock, std::chrono::milliseconds(milliseconds), none);
}

} // namespace kalvuna
