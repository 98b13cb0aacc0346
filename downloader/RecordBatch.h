#pragma once

#include "downloader/ImageIndex.h"

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <future>
#include <vector>

namespace kalvuna {

class NestedWait;

// The records of placed pictures, appended a batch at a time so that one sync serves many: once
// 64 pictures wait, or 250 ms after the first of them, the batch's files and the folder are synced
// (ImageIndex::SyncPlaced) as a piece of the WorkPool, and only then are the batch's hash lines
// and records appended, one write per file. Finish does the last batch and
// syncs index.txt and hashes.txt, aside as well, so that the window never waits for the disk.
// A kill or a full disk between the steps leaves at most placed files without their records: a
// duplicate later, never a loss.
class RecordBatch {
public:
    // failed(why, the batch's file names): the batch's lines could not be written.
    RecordBatch(ImageIndex &index, std::function<void(const Reason &, const QStringList &)> failed);
    ~RecordBatch();
    RecordBatch(const RecordBatch &) = delete;
    RecordBatch &operator=(const RecordBatch &) = delete;

    void Add(ImageIndex::Placed placed);
    // Starts the sync of what waits; its records follow once it has ended.
    void Flush();
    // Waits for what is under way, records the rest, and syncs the records.
    void Finish();
    // Whether the records are synced: only the benchmark of what syncing costs switches it off.
    static inline bool Syncing = true;

    static constexpr int BatchPictures = 64;
    static constexpr int BatchMs = 250;

private:
    void Synced(const Outcome<> &synced);
    void Write(const std::vector<ImageIndex::Placed> &batch, const Outcome<> &synced);

    ImageIndex &index_;
    std::function<void(const Reason &, const QStringList &)> failed_;
    std::vector<ImageIndex::Placed> waiting_;
    std::vector<ImageIndex::Placed> inSync_;
    QElapsedTimer since_;
    QTimer timer_;
    // Receives the end of a sync on the window's thread.
    QObject here_;
    // The sync under way, or the last one: it uses index_, so the batch never goes before it.
    std::future<void> sync_;
    bool syncing_ = false;
    NestedWait *finishing_ = nullptr;
};

} // namespace kalvuna
