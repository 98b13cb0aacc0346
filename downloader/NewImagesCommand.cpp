#include "downloader/NewImagesCommand.h"

#include "downloader/ImageIndex.h"
#include "downloader/PostFiles.h"
#include "downloader/RecordBatch.h"
#include "platform/WorkPool.h"
#include "platform/files/PostFacts.h"
#include "platform/files/TextFile.h"

#include <QFile>
#include <QScopeGuard>
#include <QSet>
#include <QTimer>

#include <atomic>

#include <algorithm>
#include <optional>
#include <vector>

#include <cerrno>
#include <unistd.h>

namespace kalvuna {

namespace {

// The list's stills whose reel the service gave without its video; each address once.
qsizetype ReelsWithoutVideo(const QStringList &lines, const PostFacts *facts)
{
    if (!facts)
        return 0;
    QSet<QString> counted;
    for (const QString &line : lines) {
        const PostFact *fact = facts->Find(line);
        if (fact && fact->kind == MediumKind::Still && fact->videoWithheld && fact->IsReel())
            counted.insert(line);
    }
    return counted.size();
}

// Calls work(from, to) on shares of [0, count) at once, one share per core of the pool's, on at
// most 4: the look-ups of a long list each cost a stat(), which the system answers on every core.
template <typename Work> void InShares(qsizetype count, const Work &work)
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
    Outcome<> synced;
    const QMetaObject::Connection onStop =
        QObject::connect(run.Stop(), &StopSignal::requested, [&stop] { stop = true; });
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
        // Synced here, as the command may end before its batch of records, also after a failure; a
        // line that cannot be written ends the command, as an index that cannot be read does.
        const auto syncing = qScopeGuard([&] { synced = index.SyncRecords(); });
        for (qsizetype c = 0; c < n; ++c) {
            if (!same[size_t(c)])
                continue;
            if (const Outcome<> adopted = index.Adopt(choice.looks[size_t(choice.toCheck[size_t(c)])].record); !adopted)
                throw Failure(adopted.Why().message);
        }
        for (const QString &key : choice.newlyRemoved) {
            if (const Outcome<> recorded = index.RecordRemoval(key); !recorded)
                throw Failure(recorded.Why().message);
        }
    });
    QObject::disconnect(onStop);
    progress.stop();
    if (!synced)
        throw Failure(synced.Why().message);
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
// taken after its sidecar was placed (the sidecar then goes), moves both on.
Outcome<> PlaceOnce(const QString &staged, const QString &folder, const QString &name, const LinePlan &plan)
{
    if (plan.NeedsSidecar()) {
        if (Outcome<> placed = PlaceSidecar(folder, name, *plan.Fact(), false); !placed)
            return placed;
    }
    Outcome<> renamed = RenameWithoutReplacing(staged, folder + name);
    if (!renamed && plan.NeedsSidecar())
        QFile::remove(folder + SidecarName(name));
    return renamed;
}

// The name the picture got; EOVERFLOW with NoFreeNumberMessage when the numbers are used up.
Outcome<QString> PlaceStaged(const QString &staged, const QString &folder, qint64 number, qint64 &spare,
                             const LinePlan &plan)
{
    QString name = ImageFileName(number, plan.Extension());
    for (int attempt = 0;; ++attempt) {
        const Outcome<> placed = PlaceOnce(staged, folder, name, plan);
        if (placed)
            return name;
        if (placed.Error() != EEXIST || attempt >= 1000)
            return placed.Why();
        if (spare >= ForeignImageNumber)
            return Reason{EOVERFLOW, NoFreeNumberMessage};
        name = ImageFileName(number = spare++, plan.Extension());
    }
}

// One run of the command. Its steps share what the run has found so far; every way it ends
// goes through Finish, which tells the outcome.
class NewImagesRun {
public:
    explicit NewImagesRun(const DownloadCommandParts &parts)
        : parts_(parts), run_(parts), folder_(ImagesFolderOf(parts.programDir)), index_(parts.programDir)
    {}

    void Run();

private:
    enum class Ending {
        // The folder's lock was refused; nothing was done.
        Refused,
        // Stopped while the moved files were read.
        StoppedChecking,
        // The new pictures would need numbers from 10^15 on.
        NumbersUsedUp,
        // A stop, a full disk or a record that failed ended the downloads early.
        CutShort,
        Done,
    };
    Ending Fetch();
    QString StagingFile(qsizetype j) const { return folder_ + StagingFileName(j, plans_[size_t(j)].Extension()); }
    bool Ended(qsizetype j, const UrlDownloader::Stored &download);
    void Report(qsizetype j, bool ok);
    void BatchFailed(const Reason &why, const QStringList &names);
    void Finish(Ending ending);

    const DownloadCommandParts &parts_;
    FolderRun run_;
    const QString folder_;
    // The result list as it stands when the run starts.
    QStringList lines_;
    ImageIndex index_;
    Choice chosen_;
    // The new lines' numbers: the first, and the next spare one beyond them.
    qint64 first_ = 0;
    qint64 spare_ = 0;
    // Of chosen_.lines.
    qsizetype count_ = 0;
    std::vector<LinePlan> plans_;
    std::optional<UrlDownloader> downloader_;
    std::optional<RecordBatch> batch_;
    qsizetype reported_ = 0;
    qsizetype stored_ = 0;
    // A message that ends the downloads early: a record that failed, the numbers used up.
    QString recordFailure_;
};

void NewImagesRun::Run()
{
    if (!run_.Started())
        return Finish(Ending::Refused);
    // A large index and list take a while to free: aside, once the command is done and its
    // transfers have gone.
    const auto release = qScopeGuard([this] {
        batch_.reset();
        downloader_.reset();
        ClearAside(index_, [this] { chosen_ = Choice(); });
    });
    Finish(Fetch());
}

NewImagesRun::Ending NewImagesRun::Fetch()
{
    // 1. Choose. An index that cannot be read stops the command here, before any transfer, and
    // stays as it is. Reading a large folder and index, and a stat() of every held picture,
    // take a while: they run aside while the window stays alive.
    lines_ = LinesOf(parts_.resultList);
    qint64 highest = -1;
    // Made before the choice, so that it reads the certificate authorities meanwhile.
    downloader_.emplace(parts_.downloadOptions);
    RunAside([&] {
        highest = run_.TidyAndLoad(index_);
        chosen_ = ChooseNew(lines_, index_, parts_.fetchRemoved);
        // A walk over every record: aside too, so that a large index never pauses the window.
        highest = std::max(highest, index_.HighestNumber());
    });
    if (!CheckMoved(parts_, run_, index_, chosen_))
        return Ending::StoppedChecking;
    RunAside([&] { ListNew(lines_, parts_.fetchRemoved, chosen_); });
    // Fixed now: the oldest new picture (last in the list) gets the lowest new number.
    count_ = chosen_.lines.size();
    first_ = highest + 1;
    spare_ = first_ + count_;
    // Numbers from 10^15 on are foreign to the program: it would not count what it wrote there.
    if (count_ > 0 && first_ + count_ > ForeignImageNumber)
        return Ending::NumbersUsedUp;
    plans_.reserve(size_t(count_));
    for (const QString &line : chosen_.lines)
        plans_.emplace_back(parts_.facts, parts_.embed, line);

    // 2. Download into staging files; 3. place each under its number without replacing
    // anything; 4. record it: the record is what makes it count as held.
    batch_.emplace(index_, [this](const Reason &why, const QStringList &names) { BatchFailed(why, names); });
    InLineOrderSteps steps;
    steps.progress = parts_.showProgress;
    steps.silence = parts_.showSilence;
    steps.fileFor = [this](qsizetype j) { return StagingFile(j); };
    steps.workFor = [this](qsizetype j) { return plans_[size_t(j)].Work(); };
    steps.ended = [this](qsizetype j, const UrlDownloader::Stored &download) { return Ended(j, download); };
    steps.report = [this](qsizetype j, bool ok) { Report(j, ok); };
    bool ended = true;
    try {
        DownloadInLineOrder(*downloader_, chosen_.lines, steps, run_.Stop());
    } catch (const Stopped &) {
        ended = false;
    }
    batch_->Finish();
    return !ended || run_.Halted() ? Ending::CutShort : Ending::Done;
}

bool NewImagesRun::Ended(qsizetype j, const UrlDownloader::Stored &download)
{
    const QString staged = StagingFile(j);
    if (download.result == UrlDownloader::DiskFull)
        run_.HaltOnFullDisk();
    if (download.result != UrlDownloader::Ok || run_.Halted()) {
        QFile::remove(staged);
        return false;
    }
    const Outcome<QString> placed = PlaceStaged(staged, folder_, first_ + (count_ - 1 - j), spare_, plans_[size_t(j)]);
    if (!placed) {
        QFile::remove(staged);
        if (IsDiskFull(placed.Error()))
            run_.HaltOnFullDisk();
        if (placed.Error() == EOVERFLOW) {
            recordFailure_ = placed.Why().message;
            run_.Halt();
        }
        return false;
    }
    // Before the record, which keeps the time the file ends with.
    if (parts_.facts)
        parts_.facts->ApplyTime(chosen_.lines[j], folder_ + placed.Value());
    ++stored_;
    batch_->Add({chosen_.keys[j], placed.Value(), download.sha256});
    return true;
}

void NewImagesRun::Report(qsizetype j, bool ok)
{
    reported_ = j + 1;
    if (ok)
        parts_.setCaption(parts_.programTitle + QStringLiteral(" Neue Bilder: ") + QString::number(reported_) +
                          QStringLiteral(" von ") + QString::number(count_));
    else if (!run_.Halted())
        parts_.showMessage(QStringLiteral("Error while downloading ") + chosen_.lines[j]);
}

// A batch whose lines cannot be written takes its pictures back: unrecorded, they would be
// stored again by the next run.
void NewImagesRun::BatchFailed(const Reason &why, const QStringList &names)
{
    for (const QString &name : names) {
        QFile::remove(folder_ + name);
        RemoveOwnSidecar(folder_, name);
    }
    stored_ -= names.size();
    if (IsDiskFull(why.error))
        run_.HaltOnFullDisk();
    else
        recordFailure_ = why.message;
    run_.Halt();
}

void NewImagesRun::Finish(Ending ending)
{
    const bool notKept = ending == Ending::NumbersUsedUp ||
                         (ending == Ending::CutShort && (run_.DiskFull() || !recordFailure_.isEmpty()));
    const NewImagesOutcome outcome{
        .stored = stored_,
        .held = chosen_.held,
        .removed = chosen_.removed,
        .failed = (ending == Ending::Done ? count_ : reported_) - stored_,
        .reelsWithoutVideo = ReelsWithoutVideo(lines_, parts_.facts),
        .busy = ending == Ending::Refused && !run_.LockFailed(),
        .lockFailed = ending == Ending::Refused && run_.LockFailed(),
        .stopped = (ending == Ending::StoppedChecking || ending == Ending::CutShort) && !notKept,
        .notKept = notKept,
    };
    if (parts_.outcome)
        *parts_.outcome = outcome;
    const auto stoppedAfter = [this](qsizetype done, qsizetype of) {
        parts_.setCaption(parts_.programTitle + QStringLiteral(" Neue Bilder abgebrochen nach ") +
                          QString::number(done) + QStringLiteral(" von ") + QString::number(of));
    };
    switch (ending) {
    case Ending::Refused:
        break;
    case Ending::StoppedChecking:
        stoppedAfter(0, lines_.size());
        break;
    case Ending::NumbersUsedUp:
        parts_.showMessage(NoFreeNumberMessage);
        break;
    case Ending::CutShort:
        if (run_.DiskFull()) {
            parts_.showMessage(DiskFullMessage(parts_.programDir, stored_, count_));
            break;
        }
        if (!recordFailure_.isEmpty())
            parts_.showMessage(recordFailure_);
        stoppedAfter(reported_, count_);
        break;
    case Ending::Done:
        (parts_.showSummary ? parts_.showSummary : parts_.showMessage)(NewImagesSummary(outcome));
        break;
    }
}

} // namespace

const QString NoFreeNumberMessage = QStringLiteral("Keine freie Bildnummer mehr.");

QString NewImagesSummary(const NewImagesOutcome &outcome)
{
    QString summary = QStringLiteral("Neue Bilder: %1 gespeichert, %2 schon vorhanden, %3 fehlgeschlagen.")
                          .arg(outcome.stored)
                          .arg(outcome.held)
                          .arg(outcome.failed);
    if (outcome.removed == 1)
        summary +=
            QStringLiteral(" 1 der vorhandenen Bilder wurde aus dem Ordner entfernt und wird nicht wieder geholt.");
    else if (outcome.removed > 1)
        summary +=
            QStringLiteral(" %1 der vorhandenen Bilder wurden aus dem Ordner entfernt und werden nicht wieder geholt.")
                .arg(outcome.removed);
    if (outcome.reelsWithoutVideo == 1)
        summary += QStringLiteral(" 1 Reel ohne Video.");
    else if (outcome.reelsWithoutVideo > 1)
        summary += QStringLiteral(" %1 Reels ohne Video.").arg(outcome.reelsWithoutVideo);
    return summary;
}

void RunNewImagesCommand(const DownloadCommandParts &parts)
{
    NewImagesRun(parts).Run();
}

} // namespace kalvuna
