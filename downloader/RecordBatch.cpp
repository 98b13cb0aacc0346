#include "downloader/RecordBatch.h"

#include "platform/files/TextFile.h"

namespace kalvuna {

RecordBatch::RecordBatch(ImageIndex &index, std::function<void(const RecordFailure &, const QStringList &)> failed)
    : index_(index), failed_(std::move(failed))
{
    timer_.setSingleShot(true);
    // From the event loop: a failure is handed to failed_, never thrown across it.
    QObject::connect(&timer_, &QTimer::timeout, [this] { Flush(); });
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
    timer_.stop();
    if (waiting_.empty())
        return;
    const std::vector<ImageIndex::Placed> batch = std::exchange(waiting_, {});
    QStringList names;
    for (const ImageIndex::Placed &placed : batch)
        names << placed.fileName;
    try {
        if (Syncing) {
            if (const int error = index_.SyncFolder())
                throw RecordFailure(CannotCreateMessage(index_.Path(), SystemErrorText(error)), error);
        }
        index_.RecordAll(batch);
    } catch (const RecordFailure &failure) {
        failed_(failure, names);
    }
}

void RecordBatch::Finish()
{
    Flush();
    if (!Syncing)
        return;
    if (const int error = index_.SyncRecords())
        failed_(RecordFailure(CannotCreateMessage(index_.Path(), SystemErrorText(error)), error), {});
}

} // namespace kalvuna
