#include "downloader/NewImagesCommand.h"

#include "downloader/ImageIndex.h"
#include "downloader/PostFiles.h"
#include "platform/files/PostFacts.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <thread>
#include <vector>

#include <cerrno>
#include <unistd.h>

namespace kalvuna {

namespace {

// Calls work(from, to) on shares of [0, count) at once, one share per processor core: the look-ups
// of a long list each cost a stat(), which the system answers on every core.
template <typename Work>
void InShares(qsizetype count, const Work &work)
{
    const qsizetype cores = std::clamp<qsizetype>(std::thread::hardware_concurrency(), 1, 4);
    const qsizetype share = std::max<qsizetype>((count + cores - 1) / cores, 4096);
    std::vector<std::thread> helpers;
    for (qsizetype from = share; from < count; from += share)
        helpers.emplace_back(work, from, std::min(from + share, count));
    work(0, std::min(share, count));
    for (std::thread &helper : helpers)
        helper.join();
}

// Choose: the lines whose picture the folder does not hold, in list order, each key once; the
// others count as held.
struct Choice {
    QStringList lines;
    QStringList keys;
    qsizetype held = 0;
};

Choice ChooseNew(const QStringList &lines, const ImageIndex &index)
{
    const qsizetype count = lines.size();
    QStringList lineKeys(count);
    std::vector<char> lineHeld(static_cast<size_t>(count));
    InShares(count, [&](qsizetype from, qsizetype to) {
        for (qsizetype i = from; i < to; ++i) {
            lineKeys[i] = ImageIndex::KeyOf(lines[i]);
            lineHeld[size_t(i)] = index.Holds(lineKeys[i]);
        }
    });
    Choice choice;
    // A key counts once, wherever it comes again in the list.
    QSet<QString> seen;
    seen.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        if (seen.contains(lineKeys[i]))
            continue;
        seen.insert(lineKeys[i]);
        if (lineHeld[size_t(i)]) {
            ++choice.held;
            continue;
        }
        choice.lines << lines[i];
        choice.keys << lineKeys[i];
    }
    return choice;
}

// Place: moves a staged picture to img_<number>.jpg (a video to .mp4) without replacing anything;
// a name taken since the numbers were fixed moves it to the next spare number. A file with a
// sidecar gets it first, both without replacing: a sidecar's name that is taken, or a file's name
// taken after its sidecar was placed (the sidecar then goes), moves both on. The name, or the error.
struct Placed {
    QString name;
    int error = 0;
};

int PlaceOnce(const QString &staged, const QString &folder, const QString &name, const LinePlan &plan)
{
    if (plan.NeedsSidecar()) {
        if (const int error = PlaceSidecar(folder, name, *plan.Fact(), false))
            return error;
    }
    const int error = RenameWithoutReplacing(staged, folder + name);
    if (error != 0 && plan.NeedsSidecar())
        QFile::remove(folder + SidecarName(name));
    return error;
}

Placed PlaceStaged(const QString &staged, const QString &folder, qint64 number, qint64 &spare, const LinePlan &plan)
{
    Placed placed{.name = ImageFileName(number, plan.Extension())};
    for (int attempt = 0; (placed.error = PlaceOnce(staged, folder, placed.name, plan)) == EEXIST && attempt < 1000; ++attempt)
        placed.name = ImageFileName(number = spare++, plan.Extension());
    return placed;
}

} // namespace

QString NewImagesSummary(const NewImagesOutcome &outcome)
{
    return QStringLiteral("Neue Bilder: %1 gespeichert, %2 schon vorhanden, %3 fehlgeschlagen.").arg(outcome.stored).arg(outcome.held).arg(outcome.failed);
}

void RunNewImagesCommand(const DownloadCommandParts &parts)
{
    NewImagesOutcome ignored;
    NewImagesOutcome &outcome = parts.outcome ? *parts.outcome : ignored;
    FolderRun run(parts);
    if (!run.Started()) {
        outcome.busy = true;
        return;
    }
    const QString folder = ImagesFolderOf(parts.programDir);

    // 1. Choose. An index that cannot be read stops the command here, before any transfer, and
    // stays as it is. Reading a large folder and index, and a stat() of every held picture,
    // take a while: they run aside while the window stays alive.
    const QStringList lines = LinesOf(parts.resultList);
    ImageIndex index(parts.programDir);
    Choice chosen;
    qint64 highest = -1;
    // Made before the choice, so that it reads the certificate authorities meanwhile.
    UrlDownloader downloader(parts.downloadOptions);
    RunAside([&] {
        highest = run.TidyAndLoad(index);
        chosen = ChooseNew(lines, index);
    });
    const QStringList &newLines = chosen.lines;
    const qsizetype held = chosen.held;
    // Fixed now: the oldest new picture (last in the list) gets the lowest new number.
    const qsizetype m = newLines.size();
    const qint64 first = std::max(highest, index.HighestNumber()) + 1;
    qint64 spare = first + m;
    std::vector<LinePlan> plans;
    plans.reserve(size_t(m));
    for (const QString &line : newLines)
        plans.emplace_back(parts.facts, parts.embed, line);

    // 2. Download into staging files; 3. place each under its number without replacing
    // anything; 4. record it: the record is what makes it count as held.
    qsizetype reported = 0;
    qsizetype stored = 0;
    QString recordFailure;
    InLineOrderSteps steps;
    steps.progress = parts.showProgress;
    steps.silence = parts.showSilence;
    steps.fileFor = [&](qsizetype j) { return folder + StagingFileName(j, plans[size_t(j)].Extension()); };
    steps.workFor = [&](qsizetype j) { return plans[size_t(j)].Work(); };
    steps.ended = [&](qsizetype j, const UrlDownloader::Stored &download) {
        const QString staged = steps.fileFor(j);
        if (download.result == UrlDownloader::DiskFull)
            run.HaltOnFullDisk();
        if (download.result != UrlDownloader::Ok || run.Halted()) {
            QFile::remove(staged);
            return false;
        }
        const Placed placed = PlaceStaged(staged, folder, first + (m - 1 - j), spare, plans[size_t(j)]);
        if (placed.error != 0) {
            QFile::remove(staged);
            if (IsDiskFull(placed.error))
                run.HaltOnFullDisk();
            return false;
        }
        // Before the record, which keeps the time the file ends with.
        if (parts.facts)
            parts.facts->ApplyTime(newLines[j], folder + placed.name);
        try {
            index.Record(chosen.keys[j], placed.name);
        } catch (const RecordFailure &failure) {
            // Unrecorded, the picture would be stored again by the next run: it goes now.
            QFile::remove(folder + placed.name);
            RemoveOwnSidecar(folder, placed.name);
            if (IsDiskFull(failure.Error()))
                run.HaltOnFullDisk();
            else
                recordFailure = failure.Message();
            run.Halt();
            return false;
        }
        ++stored;
        return true;
    };
    steps.report = [&](qsizetype j, bool ok) {
        reported = j + 1;
        if (ok)
            parts.setCaption(parts.programTitle + QStringLiteral(" Neue Bilder: ") + QString::number(reported) + QStringLiteral(" von ") + QString::number(m));
        else if (!run.Halted())
            parts.showMessage(QStringLiteral("Error while downloading ") + newLines[j]);
    };
    try {
        DownloadInLineOrder(downloader, newLines, steps, run.Stop());
    } catch (const Stopped &) {
        const bool notKept = run.DiskFull() || !recordFailure.isEmpty();
        outcome = {.stored = stored, .held = held, .failed = reported - stored, .stopped = !notKept, .notKept = notKept};
        if (run.DiskFull()) {
            parts.showMessage(DiskFullMessage(parts.programDir, stored, m));
            return;
        }
        if (!recordFailure.isEmpty())
            parts.showMessage(recordFailure);
        parts.setCaption(parts.programTitle + QStringLiteral(" Neue Bilder abgebrochen nach ") + QString::number(reported) +
                         QStringLiteral(" von ") + QString::number(m));
        return;
    }
    outcome = {.stored = stored, .held = held, .failed = m - stored};
    (parts.showSummary ? parts.showSummary : parts.showMessage)(NewImagesSummary(outcome));
}

} // namespace kalvuna
