#pragma once

#include "downloader/ImageIndex.h"

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <vector>

namespace kalvuna {

// The records of placed pictures, appended a batch at a time so that one sync serves many: once
// 64 pictures wait, or 250 ms after the first of them, the folder's file system is synced (the
// pictures' data, their renames and the folder), and only then are the batch's hash lines and
// records appended, one write per file. Finish does the last batch and syncs index.txt and
// hashes.txt. A kill or a full disk between the steps leaves at most placed files without their
// records: a duplicate later, never a loss.
class RecordBatch {
public:
    // failed(failure, the batch's file names): the batch's lines could not be written.
    RecordBatch(ImageIndex &index, std::function<void(const RecordFailure &, const QStringList &)> failed);
    RecordBatch(const RecordBatch &) = delete;
    RecordBatch &operator=(const RecordBatch &) = delete;

    void Add(ImageIndex::Placed placed);
    void Flush();
    void Finish();
    // Whether the pictures stay unrecorded while the command runs: only the benchmark of what
    // syncing costs switches it off.
    static inline bool Syncing = true;

    static constexpr int BatchPictures = 64;
    static constexpr int BatchMs = 250;

private:
    ImageIndex &index_;
    std::function<void(const RecordFailure &, const QStringList &)> failed_;
    std::vector<ImageIndex::Placed> waiting_;
    QElapsedTimer since_;
    QTimer timer_;
};

} // namespace kalvuna
