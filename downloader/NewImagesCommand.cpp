#include "downloader/NewImagesCommand.h"

#include "downloader/ImageIndex.h"
#include "downloader/PostFiles.h"
#include "downloader/RecordBatch.h"
#include "platform/WorkPool.h"
#include "platform/files/PostFacts.h"

#include <QFile>
#include <QScopeGuard>
#include <QSet>
#include <QTimer>

#include <atomic>

#include <algorithm>
#include <vector>

#include <cerrno>
#include <unistd.h>

namespace kalvuna {

namespace {

// Calls work(from, to) on shares of [0, count) at once, one share per core of the pool's, on at
// most 4: the look-ups of a long list each cost a stat(), which the system answers on every core.
template <typename Work>
void InShares(qsizetype count, const Work &work)
{
    constexpr int MostThreads = 4;
    const qsizetype threads = std::min(WorkPool::Shared().Size(), MostThreads);
    const qsizetype share = std::max<qsizetype>((count + threads - 1) / threads, 4096);
    const auto piece = [&](qsizetype s) { work(s * share, std::min((s + 1) * share, count)); };
    WorkPool::Shared().ForEach((count + share - 1) / share, piece, MostThreads);
}

// Choose: the lines whose picture the folder does not hold, in list order, each key once; the
// others count as held, the removed ones among them unless they are to be fetched again.
struct Choice {
    QStringList lines;
    QStringList keys;
    qsizetype held = 0;
    qsizetype removed = 0;
    // Lines whose file has the recorded size but another time or inode: read once, then held
    // or fetched again.
    std::vector<qsizetype> toCheck;
    std::vector<ImageIndex::Look> looks;
    QStringList lineKeys;
    // Removed since the last run: its removal line is yet to be written.
    QStringList newlyRemoved;
};

Choice ChooseNew(const QStringList &lines, const ImageIndex &index, bool fetchRemoved)
{
    const qsizetype count = lines.size();
    Choice choice;
    choice.lineKeys = QStringList(count);
    choice.looks.resize(size_t(count));
    InShares(count, [&](qsizetype from, qsizetype to) {
        for (qsizetype i = from; i < to; ++i) {
            choice.lineKeys[i] = ImageIndex::KeyOf(lines[i]);
            choice.looks[size_t(i)] = index.Find(choice.lineKeys[i]);
        }
    });
    // A key counts once, wherever it comes again in the list.
    QSet<QString> seen;
    seen.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        const QString &key = choice.lineKeys[i];
        if (seen.contains(key))
            continue;
        seen.insert(key);
        const ImageIndex::Look look = choice.looks[size_t(i)];
        if (look.state == ImageIndex::State::Held || (look.state == ImageIndex::State::Removed && !fetchRemoved)) {
            ++choice.held;
            if (look.state == ImageIndex::State::Removed) {
                ++choice.removed;
                if (look.record < 0)
                    choice.newlyRemoved << key;
            }
            continue;
        }
        if (look.state == ImageIndex::State::Check)
            choice.toCheck.push_back(i);
    }
    return choice;
}

// Reads the files whose time or inode moved (a copy without its times, another disk) once: the
// same bytes are adopted, other bytes fetched again. Aside, with "Prüfe Bilder: k von n" and
// the bar meanwhile; a stop ends it (false).
bool CheckMoved(const DownloadCommandParts &parts, const FolderRun &run, ImageIndex &index, Choice &choice)
{
    const qsizetype n = qsizetype(choice.toCheck.size());
    std::vector<char> same(static_cast<size_t>(n));
    std::atomic<bool> stop{run.Halted()};
    std::atomic<qsizetype> done{0};
    const QMetaObject::Connection onStop = QObject::connect(run.Stop(), &StopSignal::requested, [&stop] { stop = true; });
    QTimer progress;
    const auto show = [&] {
        const qsizetype k = done.load();
        parts.setCaption(parts.programTitle + QStringLiteral(" Prüfe Bilder: %1 von %2").arg(k).arg(n));
        if (parts.showProgress)
            parts.showProgress(k, n);
    };
    QObject::connect(&progress, &QTimer::timeout, show);
    if (n > 0) {
        show();
        progress.start(100);
    }
    RunAside([&] {
        WorkPool::Shared().ForEach(n, [&](qsizetype c) {
            same[size_t(c)] = index.SameBytes(choice.looks[size_t(choice.toCheck[size_t(c)])].record, &stop);
            ++done;
        });
        if (stop)
            return;
        for (qsizetype c = 0; c < n; ++c) {
            if (same[size_t(c)])
                index.Adopt(choice.looks[size_t(choice.toCheck[size_t(c)])].record);
        }
        for (const QString &key : choice.newlyRemoved)
            index.RecordRemoval(key);
    });
    QObject::disconnect(onStop);
    progress.stop();
    if (stop)
        return false;
    if (n > 0)
        show();
    for (qsizetype c = 0; c < n; ++c) {
        if (same[size_t(c)]) {
            ++choice.held;
            choice.looks[size_t(choice.toCheck[size_t(c)])].state = ImageIndex::State::Held;
        }
    }
    return true;
}

// The lines to fetch, in list order, once the checks are done.
void ListNew(const QStringList &lines, bool fetchRemoved, Choice &choice)
{
    QSet<QString> seen;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &key = choice.lineKeys[i];
        if (seen.contains(key))
            continue;
        seen.insert(key);
        const ImageIndex::State state = choice.looks[size_t(i)].state;
        if (state == ImageIndex::State::Held || (state == ImageIndex::State::Removed && !fetchRemoved))
            continue;
        choice.lines << lines[i];
        choice.keys << key;
    }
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
    for (int attempt = 0; (placed.error = PlaceOnce(staged, folder, placed.name, plan)) == EEXIST && attempt < 1000; ++attempt) {
        if (spare >= ForeignImageNumber) {
            placed.error = EOVERFLOW;
            break;
        }
        placed.name = ImageFileName(number = spare++, plan.Extension());
    }
    return placed;
}

} // namespace

const QString NoFreeNumberMessage = QStringLiteral("Keine freie Bildnummer mehr.");

QString NewImagesSummary(const NewImagesOutcome &outcome)
{
    QString summary = QStringLiteral("Neue Bilder: %1 gespeichert, %2 schon vorhanden, %3 fehlgeschlagen.").arg(outcome.stored).arg(outcome.held).arg(outcome.failed);
    if (outcome.removed == 1)
        summary += QStringLiteral(" 1 der vorhandenen Bilder wurde aus dem Ordner entfernt und wird nicht wieder geholt.");
    else if (outcome.removed > 1)
        summary += QStringLiteral(" %1 der vorhandenen Bilder wurden aus dem Ordner entfernt und werden nicht wieder geholt.").arg(outcome.removed);
    return summary;
}

void RunNewImagesCommand(const DownloadCommandParts &parts)
{
    NewImagesOutcome ignored;
    NewImagesOutcome &outcome = parts.outcome ? *parts.outcome : ignored;
    FolderRun run(parts);
    if (!run.Started()) {
        outcome.busy = !run.LockFailed();
        outcome.lockFailed = run.LockFailed();
        return;
    }
    const QString folder = ImagesFolderOf(parts.programDir);

    // 1. Choose. An index that cannot be read stops the command here, before any transfer, and
    // stays as it is. Reading a large folder and index, and a stat() of every held picture,
    // take a while: they run aside while the window stays alive.
    const QStringList lines = LinesOf(parts.resultList);
    ImageIndex index(parts.programDir);
    Choice chosen;
    // A large index and list take a while to free: aside, once the command is done.
    const auto release = qScopeGuard([&] { ClearAside(index, [&] { chosen = Choice(); }); });
    qint64 highest = -1;
    // Made before the choice, so that it reads the certificate authorities meanwhile.
    UrlDownloader downloader(parts.downloadOptions);
    RunAside([&] {
        highest = run.TidyAndLoad(index);
        chosen = ChooseNew(lines, index, parts.fetchRemoved);
        // A walk over every record: aside too, so that a large index never pauses the window.
        highest = std::max(highest, index.HighestNumber());
    });
    if (!CheckMoved(parts, run, index, chosen)) {
        outcome = {.held = chosen.held, .stopped = true};
        parts.setCaption(parts.programTitle + QStringLiteral(" Neue Bilder abgebrochen nach 0 von ") + QString::number(lines.size()));
        return;
    }
    RunAside([&] { ListNew(lines, parts.fetchRemoved, chosen); });
    const QStringList &newLines = chosen.lines;
    const qsizetype held = chosen.held;
    // Fixed now: the oldest new picture (last in the list) gets the lowest new number.
    const qsizetype m = newLines.size();
    const qint64 first = highest + 1;
    qint64 spare = first + m;
    // Numbers from 10^15 on are foreign to the program: it would not count what it wrote there.
    if (m > 0 && first + m > ForeignImageNumber) {
        outcome = {.held = held, .removed = chosen.removed, .notKept = true};
        parts.showMessage(NoFreeNumberMessage);
        return;
    }
    std::vector<LinePlan> plans;
    plans.reserve(size_t(m));
    for (const QString &line : newLines)
        plans.emplace_back(parts.facts, parts.embed, line);

    // 2. Download into staging files; 3. place each under its number without replacing
    // anything; 4. record it: the record is what makes it count as held.
    qsizetype reported = 0;
    qsizetype stored = 0;
    QString recordFailure;
    // A batch whose lines cannot be written takes its pictures back: unrecorded, they would be
    // stored again by the next run.
    RecordBatch batch(index, [&](const RecordFailure &failure, const QStringList &names) {
        for (const QString &name : names) {
            QFile::remove(folder + name);
            RemoveOwnSidecar(folder, name);
        }
        stored -= names.size();
        if (IsDiskFull(failure.Error()))
            run.HaltOnFullDisk();
        else
            recordFailure = failure.Message();
        run.Halt();
    });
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
            if (placed.error == EOVERFLOW) {
                recordFailure = NoFreeNumberMessage;
                run.Halt();
            }
            return false;
        }
        // Before the record, which keeps the time the file ends with.
        if (parts.facts)
            parts.facts->ApplyTime(newLines[j], folder + placed.name);
        const QByteArray sha256 = download.sha256;
        ++stored;
        batch.Add({chosen.keys[j], placed.name, sha256});
        return true;
    };
    steps.report = [&](qsizetype j, bool ok) {
        reported = j + 1;
        if (ok)
            parts.setCaption(parts.programTitle + QStringLiteral(" Neue Bilder: ") + QString::number(reported) + QStringLiteral(" von ") + QString::number(m));
        else if (!run.Halted())
            parts.showMessage(QStringLiteral("Error while downloading ") + newLines[j]);
    };
    bool ended = true;
    try {
        DownloadInLineOrder(downloader, newLines, steps, run.Stop());
    } catch (const Stopped &) {
        ended = false;
    }
    batch.Finish();
    if (!ended || run.Halted()) {
        const bool notKept = run.DiskFull() || !recordFailure.isEmpty();
        outcome = {.stored = stored, .held = held, .removed = chosen.removed, .failed = reported - stored, .stopped = !notKept, .notKept = notKept};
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
    outcome = {.stored = stored, .held = held, .removed = chosen.removed, .failed = m - stored};
    (parts.showSummary ? parts.showSummary : parts.showMessage)(NewImagesSummary(outcome));
}

} // namespace kalvuna
