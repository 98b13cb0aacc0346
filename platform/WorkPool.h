#pragma once

#include <QMetaObject>
#include <QObject>
#include <QtGlobal>

#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace kalvuna {

// The program's threads for work off the window's thread, one per core (2 to 8), shared by every
// part: the gallery's decodes, the insertion of facts into downloads, the stats and hashes of a
// long list, and the steps that RunAside waits for. Pieces begin in the order they were started.
// Never destroyed: a piece still in hand when the program ends never meets a pool that is gone.
// Of all the program's code, only this pool makes threads.
class WorkPool {
public:
    static WorkPool &Shared();
    WorkPool(const WorkPool &) = delete;
    WorkPool &operator=(const WorkPool &) = delete;

    int Size() const { return size_; }
    // Runs the piece on a thread of the pool once one is free, and returns at once. A piece that
    // hands something back does so through a ReplyBox.
    void Start(std::function<void()> piece);
    // As Start; the future ends with the piece and carries what it threw.
    std::future<void> Submit(std::function<void()> piece);
    // Calls work(i) for every i of [0, count), on at most `threads` threads at once (0: the
    // pool's size), the caller's own among them, and returns once every call has ended, rethrowing
    // the first exception (the calls not begun by then are left out). Each thread takes the next
    // i, so that a few large pieces do not leave the others idle. The caller never waits for a
    // call that has not begun, so this may run inside a piece of the pool, with the pool busy.
    void ForEach(qsizetype count, const std::function<void(qsizetype)> &work, int threads = 0);
    // For the end of the program: waits at most this long for the pieces started to end; true
    // when none is left. Nothing is dropped: a piece's owner may wait for it later (a download's
    // work, a read of the roots), and the gallery hands the pool only a few decodes at a time.
    bool Finish(int milliseconds);

private:
    explicit WorkPool(int size);
    void Serve();

    struct Queue;
    const int size_;
    Queue *queue_;
};

// Where pieces of the pool hand their results to an object on the window's thread. The object
// closes it before it goes; a piece that ends later finds nobody there, and its reply is dropped.
class ReplyBox {
public:
    explicit ReplyBox(QObject *receiver) : receiver_(receiver) {}

    void Close()
    {
        const std::lock_guard lock(mutex_);
        receiver_ = nullptr;
    }
    // Whether the receiver is still there: a piece may skip work nobody will take.
    bool IsOpen()
    {
        const std::lock_guard lock(mutex_);
        return receiver_ != nullptr;
    }
    // Calls reply() on the receiver's thread, unless the box is closed first.
    template <typename Reply> void Post(Reply &&reply)
    {
        const std::lock_guard lock(mutex_);
        if (receiver_)
            QMetaObject::invokeMethod(receiver_, std::forward<Reply>(reply), Qt::QueuedConnection);
    }

private:
    std::mutex mutex_;
    QObject *receiver_;
};

} // namespace kalvuna
