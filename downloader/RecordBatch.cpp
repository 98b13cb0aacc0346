/*
 * Collects placed pictures into batches on the window's thread and hands each batch's sync to the
 * shared work pool. The pool's report comes back through here_ on the event loop, and only then
 * are the batch's records written. Only one sync runs at a time: Flush returns while syncing_ is
 * set, and Synced starts the next batch or rearms the timer. Finish drives the remaining batches
 * through a nested wait and then syncs the index files aside.
 */
#include "downloader/RecordBatch.h"

#include "platform/Stop.h"
#include "platform/WorkPool.h"
#include "platform/files/TextFile.h"

namespace kalvuna {

RecordBatch::RecordBatch(ImageIndex &index, std::function<void(const Reason &, const QStringList &)> failed)
    : index_(index), failed_(std::move(failed))
{
    timer_.setSingleShot(true);
    // From the event loop: a failure is handed to failed_, never thrown across it.
    QObject::connect(&timer_, &QTimer::timeout, &here_, [this] { Flush(); });
}

RecordBatch::~RecordBatch()
{
    // A command left early (the program ends): the sync's report goes with here_.
    if (sync_.valid())
        sync_.wait();
}

void RecordBatch::Add(ImageIndex::Placed placed)
{
    if (waiting_.empty()) {
        since_.start();
        timer_.start(BatchMs);
    }
    waiting_.push_back(std::move(placed));
    if (qsizetype(waiting_.size()) >= BatchPictures || since_.elapsed() >= BatchMs)
        Flush();
}

void RecordBatch::Flush()
{
    // A flush during a sync does nothing; Synced picks up whatever waited meanwhile.
    if (syncing_ || waiting_.empty())
        return;
    timer_.stop();
    // The batch moves to inSync_, which the pool's job reads, and waiting_ starts empty for new
    // pictures.
    inSync_ = std::exchange(waiting_, {});
    if (!Syncing) {
        Write(std::exchange(inSync_, {}), {});
        return;
    }
    syncing_ = true;
    sync_ = WorkPool::Shared().Submit([this] {
        Outcome<> synced = index_.SyncPlaced(inSync_);
        // The report is queued to here_, so Write and failed_ run on here_'s thread, never on the
        // pool's.
        QMetaObject::invokeMethod(
            &here_, [this, synced = std::move(synced)] { Synced(synced); }, Qt::QueuedConnection);
    });
}

void RecordBatch::Synced(const Outcome<> &synced)
{
    syncing_ = false;
    Write(std::exchange(inSync_, {}), synced);
    // During Finish only the nested wait is ended, and Finish's loop flushes the rest. Otherwise a
    // full or old batch is flushed at once, or the timer is set for the rest of the 250 ms: for
    // example, 150 ms when the first waiting picture came 100 ms ago.
    if (finishing_)
        finishing_->Done();
    else if (!waiting_.empty() && (qsizetype(waiting_.size()) >= BatchPictures || since_.elapsed() >= BatchMs))
        Flush();
    else if (!waiting_.empty())
        timer_.start(int(std::max<qint64>(0, BatchMs - since_.elapsed())));
}

void RecordBatch::Write(const std::vector<ImageIndex::Placed> &batch, const Outcome<> &synced)
{
    // A failed sync skips the records, and its reason goes to failed_ with every file name of the
    // batch.
    const Outcome<> recorded = synced ? index_.RecordAll(batch) : synced;
    if (recorded)
        return;
    QStringList names;
    for (const ImageIndex::Placed &placed : batch)
        names << placed.fileName;
    failed_(recorded.Why(), names);
}

void RecordBatch::Finish()
{
    timer_.stop();
    while (syncing_ || !waiting_.empty()) {
        if (!syncing_)
            Flush();
        if (syncing_) {
            NestedWait wait;
            // Synced calls Done on this wait, which ends Run. The pointer is cleared on a throw
            // too, since wait lives on this stack.
            finishing_ = &wait;
            try {
                wait.Run();
            } catch (...) {
                finishing_ = nullptr;
                throw;
            }
            finishing_ = nullptr;
        }
    }
    if (!Syncing)
        return;
    Outcome<> synced;
    RunAside([&] { synced = index_.SyncRecords(); });
    if (!synced)
        failed_(synced.Why(), {});
}

} // namespace kalvuna
