/*
 * Checks every file recorded in the images folder against its hash. It takes the folder's lock
 * through FolderRun, loads the index off the window's thread, and has the WorkPool check all
 * records at once, each worker filling only its own slot of the result vectors. The shared stop
 * flag and the done counter are read by a 100 ms timer for the caption and progress bar. Once
 * every record has a verdict, they are counted. On a writable folder the report is written first,
 * then the marks and hash lines, then the records are synced.
 */
#include "downloader/CopyCheck.h"

#include "downloader/ImageIndex.h"
#include "platform/WorkPool.h"
#include "platform/files/ProgramFolderEntries.h"
#include "platform/files/TextFile.h"

#include <QFile>
#include <QScopeGuard>
#include <QTimer>

#include <atomic>
#include <sys/statvfs.h>

namespace kalvuna {

namespace {

// Only a successful statvfs with ST_RDONLY set counts as read-only; a failing statvfs counts as
// writable, so the lock is still tried.
bool ReadOnlyFolder(const QString &folder)
{
    struct statvfs info {};
    return ::statvfs(QFile::encodeName(folder).constData(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

} // namespace

QString CopyCheckSummary(const CopyCheckOutcome &outcome)
{
    return QStringLiteral("Kopie geprüft: %1 heil, %2 verändert, %3 entfernt, %4 ohne Prüfsumme.")
        .arg(outcome.whole)
        .arg(outcome.changed)
        .arg(outcome.removed)
        .arg(outcome.unhashed);
}

CopyCheckOutcome RunCopyCheck(const DownloadCommandParts &parts)
{
    CopyCheckOutcome outcome;
    outcome.readOnly = ReadOnlyFolder(ImagesFolderOf(parts.programDir));
    DownloadCommandParts runParts = parts;
    // Nothing is written there, and the lock could not be taken anyway.
    runParts.lockHeld = parts.lockHeld || outcome.readOnly;
    // With lockHeld set, FolderRun takes no lock, so a read-only folder always starts.
    FolderRun run(runParts);
    if (!run.Started()) {
        // A refusal because another program holds the lock is busy; a lock file that cannot be
        // opened or locked is unreadable.
        outcome.busy = !run.LockFailed();
        outcome.unreadable = run.LockFailed();
        return outcome;
    }
    ImageIndex index(parts.programDir);
    std::vector<qsizetype> records;
    // A large index takes a while to free: aside, once the check is done.
    const auto release = qScopeGuard([&] { ClearAside(index); });
    try {
        RunAside([&] {
            // TidyAndLoad removes leftovers and may rewrite the index, both writes, so a read-only
            // folder only loads.
            if (outcome.readOnly)
                index.Load();
            else
                run.TidyAndLoad(index);
            records = index.Records();
        });
    } catch (const Failure &failure) {
        outcome.unreadable = true;
        parts.showMessage(failure.Message());
        return outcome;
    }

    const qsizetype n = qsizetype(records.size());
    // Sized before the workers start, so each worker writes only index i and needs no lock.
    std::vector<ImageIndex::Verdict> verdicts(static_cast<size_t>(n));
    std::vector<QByteArray> hashes(static_cast<size_t>(n));
    // Starts from run.Halted() so that a stop requested before the connection below still counts.
    std::atomic<bool> stop{run.Halted()};
    std::atomic<qsizetype> done{0};
    const QMetaObject::Connection onStop =
        QObject::connect(run.Stop(), &StopSignal::requested, [&stop] { stop = true; });
    // Reads done atomically while workers raise it; after 40 of 120 records the caption ends in
    // "Kopie prüfen: 40 von 120".
    const auto show = [&] {
        const qsizetype k = done.load();
        parts.setCaption(parts.programTitle + QStringLiteral(" Kopie prüfen: %1 von %2").arg(k).arg(n));
        if (parts.showProgress)
            parts.showProgress(k, n);
    };
    QTimer progress;
    QObject::connect(&progress, &QTimer::timeout, show);
    show();
    progress.start(100);
    QString writeFailure;
    // Only the first failure is kept, so the user sees one message, however many writes fail.
    const auto keep = [&writeFailure](const QString &message) {
        if (writeFailure.isEmpty())
            writeFailure = message;
    };
    RunAside([&] {
        WorkPool::Shared().ForEach(n, [&](qsizetype i) {
            verdicts[size_t(i)] = index.Check(records[size_t(i)], hashes[size_t(i)], &stop);
            ++done;
        });
        // After a stop nothing is counted or written, so an interrupted check leaves no marks and
        // no report.
        if (stop)
            return;
        for (qsizetype i = 0; i < n; ++i) {
            switch (verdicts[size_t(i)]) {
            case ImageIndex::Verdict::Whole:
                ++outcome.whole;
                break;
            case ImageIndex::Verdict::Changed:
                ++outcome.changed;
                outcome.lines << QStringLiteral("verändert\t") + index.RecordFile(records[size_t(i)]);
                break;
            case ImageIndex::Verdict::Removed:
                ++outcome.removed;
                outcome.lines << QStringLiteral("entfernt\t") + index.RecordFile(records[size_t(i)]);
                break;
            case ImageIndex::Verdict::Unhashed:
            case ImageIndex::Verdict::Stopped:
                ++outcome.unhashed;
                break;
            case ImageIndex::Verdict::StoredAgain:
                break;
            }
        }
        if (outcome.readOnly)
            return;
        // The report first, synced as ReplaceTextFile syncs: a kill after it leaves only marks it
        // lists, or files not marked yet that the next check finds again; never a mark unreported.
        QString report;
        for (const QString &line : std::as_const(outcome.lines))
            report += line + QStringLiteral("\r\n");
        try {
            ReplaceTextFile(parts.programDir + entries::CopyCheckReport(), report);
        } catch (const Failure &failure) {
            keep(failure.Message());
        }
        // Each mark on its own: one whose file went meanwhile leaves the others to be written.
        for (qsizetype i = 0; i < n; ++i) {
            Outcome<> written;
            // Only a changed record is marked, and only an unhashed one whose hash was computed
            // gets a hash line; every other verdict writes nothing.
            if (verdicts[size_t(i)] == ImageIndex::Verdict::Changed)
                written = index.MarkChanged(records[size_t(i)]);
            else if (verdicts[size_t(i)] == ImageIndex::Verdict::Unhashed && !hashes[size_t(i)].isEmpty())
                written = index.AddHashLine(records[size_t(i)], hashes[size_t(i)]);
            if (!written)
                keep(written.Why().message);
        }
        // Also the lines written before a failure: a changed file's line is what has it fetched again.
        if (const Outcome<> synced = index.SyncRecords(); !synced)
            keep(synced.Why().message);
    });
    QObject::disconnect(onStop);
    progress.stop();
    show();
    // A stop returns before the write failure and the summary are shown; the caption gives the
    // records checked, such as "abgebrochen nach 40 von 120".
    if (stop) {
        outcome.stopped = true;
        parts.setCaption(parts.programTitle + QStringLiteral(" Kopie prüfen abgebrochen nach ") +
                         QString::number(done.load()) + QStringLiteral(" von ") + QString::number(n));
        return outcome;
    }
    if (!writeFailure.isEmpty()) {
        outcome.unreadable = true;
        parts.showMessage(writeFailure);
    }
    (parts.showSummary ? parts.showSummary : parts.showMessage)(CopyCheckSummary(outcome));
    return outcome;
}

} // namespace kalvuna
