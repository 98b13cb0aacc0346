#include "downloader/DownloadCommand.h"

#include "downloader/ImageIndex.h"
#include "downloader/InLineOrder.h"
#include "downloader/PostFiles.h"
#include "downloader/RecordBatch.h"
#include "platform/WorkPool.h"
#include "platform/files/PostFacts.h"

#include <QScopeGuard>
#include <QStringList>

#include <cerrno>
#include <exception>
#include <vector>

namespace kalvuna {

FolderRun::FolderRun(const DownloadCommandParts &parts) : programDir_(parts.programDir)
{
    if (!parts.lockHeld)
        lock_.emplace(parts.programDir);
    if (!Started()) {
        parts.showMessage(lock_->Refusal());
        return;
    }
    if (parts.stop) {
        QObject::connect(parts.stop, &StopSignal::requested, &stop_, &StopSignal::Request);
        if (parts.stop->Requested())
            stop_.Request();
    }
}

qint64 FolderRun::TidyAndLoad(ImageIndex &index) const
{
    qint64 highest = -1;
    std::exception_ptr failure;
    // Side by side; the index's failure is kept until the clean-up has ended too, which a failure
    // thrown out of the pieces would leave out when it had not begun.
    WorkPool::Shared().ForEach(2, [&](qsizetype piece) {
        if (piece == 0) {
            highest = TidyImagesFolder(programDir_);
            return;
        }
        try {
            index.Load();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure)
        std::rethrow_exception(failure);
    // Only now: the clean-up would take the rewrite's new file for a leftover.
    index.CompactIfWorthIt();
    return highest;
}

QStringList LinesOf(const LineBuffer &list)
{
    const qsizetype count = list.Count();
    QStringList lines;
    lines.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        lines << list.Line(i);
    return lines;
}

QString ImageFilePath(const QString &programDir, qsizetype index, QStringView extension)
{
    return ImagesFolderOf(programDir) + ImageFileName(index, extension);
}

void RunDownloadCommand(const DownloadCommandParts &parts)
{
    FolderRun run(parts);
    if (!run.Started())
        return;
    // One downloader for the whole list, so that images from the same host share connections.
    UrlDownloader downloader(parts.downloadOptions);
    const QStringList lines = LinesOf(parts.resultList);
    const qsizetype count = lines.size();
    // Every stored file is recorded, so that "Neue Bilder ergänzen" knows it; an index that
    // cannot be read or written costs the records, never the files.
    ImageIndex index(parts.programDir);
    // A large index takes a while to free: aside, once the command is done.
    const auto release = qScopeGuard([&] { ClearAside(index); });
    QString indexFailure;
    const QString folder = ImagesFolderOf(parts.programDir);
    std::vector<LinePlan> plans;
    plans.reserve(size_t(count));
    for (const QString &line : lines)
        plans.emplace_back(parts.facts, parts.embed, line);
    QSet<QString> sidecars;
    // A large folder and index take a while to read; the window stays alive meanwhile.
    RunAside([&] {
        try {
            run.TidyAndLoad(index);
        } catch (const Failure &failure) {
            indexFailure = failure.Message();
        }
        sidecars = SidecarNamesIn(folder);
    });

    qsizetype placed = 0;
    qsizetype reported = 0;
    // The files stay when their records cannot be written; that is said at the end.
    RecordBatch batch(index, [&](const Reason &why, const QStringList &) {
        if (IsDiskFull(why.error))
            run.HaltOnFullDisk();
        indexFailure = why.message;
    });
    InLineOrderSteps steps;
    steps.progress = parts.showProgress;
    steps.silence = parts.showSilence;
    steps.fileFor = [&](qsizetype line) {
        return ImageFilePath(parts.programDir, line, plans[size_t(line)].Extension());
    };
    steps.workFor = [&](qsizetype line) { return plans[size_t(line)].Work(); };
    steps.ended = [&](qsizetype line, const UrlDownloader::Stored &stored) {
        if (stored.result == UrlDownloader::DiskFull)
            run.HaltOnFullDisk();
        if (stored.result != UrlDownloader::Ok)
            return false;
        ++placed;
        const LinePlan &plan = plans[size_t(line)];
        const QString name = ImageFileName(line, plan.Extension());
        // Before the record, which keeps the time the file ends with.
        if (parts.facts)
            parts.facts->ApplyTime(lines[line], folder + name);
        // The file replaced an earlier one, whose sidecar of this program's told that one's facts;
        // a sidecar of another program's stays as it is. A sidecar that could not be written
        // leaves its file unrecorded, so that "Neue Bilder ergänzen" stores it again, with it.
        if (plan.NeedsSidecar()) {
            const int error = PlaceSidecar(folder, name, *plan.Fact(), true).Error();
            if (IsDiskFull(error))
                run.HaltOnFullDisk();
            if (error != 0 && error != EEXIST)
                return true;
        } else {
            RemoveOwnSidecar(folder, name, sidecars);
        }
        if (indexFailure.isEmpty())
            batch.Add({ImageIndex::KeyOf(lines[line]), name, stored.sha256});
        return true;
    };
    steps.report = [&](qsizetype line, bool ok) {
        reported = line + 1;
        if (ok)
            parts.setCaption(parts.programTitle + QStringLiteral(" Download: ") + QString::number(line) +
                             QStringLiteral(" / ") + QString::number(count - 1));
        else if (!run.Halted())
            parts.showMessage(QStringLiteral("Error while downloading ") + lines[line]);
    };
    bool ended = true;
    try {
        DownloadInLineOrder(downloader, lines, steps, run.Stop());
    } catch (const Stopped &) {
        ended = false;
    }
    batch.Finish();
    if (!ended || run.DiskFull()) {
        if (run.DiskFull()) {
            parts.showMessage(DiskFullMessage(parts.programDir, placed, count));
            return;
        }
        parts.setCaption(parts.programTitle + QStringLiteral(" Download abgebrochen nach ") +
                         QString::number(reported) + QStringLiteral(" von ") + QString::number(count));
    }
    if (!indexFailure.isEmpty())
        parts.showMessage(QStringLiteral("Nicht jedes gespeicherte Bild ist in index.txt verzeichnet: ") +
                          indexFailure);
}

} // namespace kalvuna
