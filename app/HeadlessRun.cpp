#include "app/HeadlessRun.h"

#include "app/AccountSettings.h"
#include "app/ApiChoice.h"
#include "app/CommandLine.h"
#include "app/DailyCrawl.h"
#include "app/DesktopNotice.h"
#include "app/EmbedChoice.h"
#include "app/GraphTokenLife.h"
#include "app/KnownPosts.h"
#include "app/LastRun.h"
#include "app/ProgramFolder.h"
#include "app/ProgramTexts.h"
#include "app/TokenFile.h"
#include "app/Unit1.h"
#include "app/VideoChoice.h"
#include "crawler/CrawlCommand.h"
#include "downloader/ImageIndex.h"
#include "downloader/ImagesFolder.h"
#include "downloader/NewImagesCommand.h"
#include "platform/LineBuffer.h"
#include "platform/Stop.h"
#include "platform/files/PostFacts.h"
#include "platform/files/ProgramFolderEntries.h"
#include "platform/files/TextFile.h"
#include "platform/http/HttpClient.h"
#include "platform/secrets/SecretStore.h"
#include "platform/secrets/TokenMask.h"

#include <QDateTime>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace kalvuna {

namespace {

constexpr qsizetype BarWidth = 20;
// A log hears of a rate limit's wait this often, in seconds.
constexpr qsizetype WaitLogSeconds = 5 * 60;
// Erases the terminal's line before it is drawn again.
const QString RedrawLine = QStringLiteral("\r\x1b[K");

QString Bar(qsizetype done, qsizetype total)
{
    const qsizetype filled = total > 0 ? done * BarWidth / total : 0;
    return u'[' + QString(filled, u'#') + QString(BarWidth - filled, u'.') + u']';
}

// A crawl has no known end: a block that moves along the bar with each page.
QString BusyBar(int page)
{
    constexpr qsizetype Block = 4;
    const qsizetype at = (page - 1) % (BarWidth - Block + 1);
    return u'[' + QString(at, u'.') + QString(Block, u'#') + QString(BarWidth - Block - at, u'.') + u']';
}

// SIGINT and SIGTERM reach the event loop through this pipe: the handler only writes a byte.
int stopPipe[2] = {-1, -1};
volatile sig_atomic_t stopSignalNumber = 0;

extern "C" void OnStopSignal(int signalNumber)
{
    const int saved = errno;
    stopSignalNumber = signalNumber;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &byte, 1);
    errno = saved;
}

// Turns SIGINT and SIGTERM into the run's stop for as long as it lives.
class SignalStop {
public:
    explicit SignalStop(StopSignal &stop)
    {
        if (::pipe2(stopPipe, O_NONBLOCK | O_CLOEXEC) != 0)
            return;
        notifier_ = std::make_unique<QSocketNotifier>(stopPipe[0], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, &stop, [&stop] {
            char bytes[16];
            while (::read(stopPipe[0], bytes, sizeof bytes) > 0) {}
            stop.Request();
        });
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signalNumber : {SIGINT, SIGTERM})
            ::sigaction(signalNumber, &action, nullptr);
    }

    // After the clean-up: the signal's default action again, and the signal, so that the shell
    // and systemd see a death by it.
    static void DieIfSignalled()
    {
        const int signalNumber = stopSignalNumber;
        if (signalNumber == 0)
            return;
        std::fflush(stdout);
        std::fflush(stderr);
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(signalNumber, &action, nullptr);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signalNumber);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(signalNumber);
    }

private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

// Standard error, with the token masked in everything it is given.
class ProgressOutput {
public:
    ProgressOutput() : terminal_(::isatty(STDERR_FILENO) == 1) {}
    void SetToken(const QString &token) { token_ = token; }
    void Show(const ProgressStep &step)
    {
        // Only a line that is there needs clearing.
        if (step.kind == ProgressStep::End && !drawn_)
            return;
        QString text = ProgressText(step, terminal_);
        if (text.isEmpty())
            return;
        drawn_ = terminal_ && step.kind != ProgressStep::Message && step.kind != ProgressStep::End;
        const QByteArray bytes = MaskedToken(text, token_).toLocal8Bit();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
        std::fflush(stderr);
    }
    void Say(const QString &message)
    {
        lastSaid = MaskedToken(message, token_);
        Show({.kind = ProgressStep::Message, .text = message});
    }
    // What tmp/last_run.txt says of a run that ended with this code: the summary, or else the last
    // message. One that did not end well keeps its message after the summary, since the summary
    // of a walk cut by the rate limit, "0 gespeichert", says nothing of why.
    QString EndText(int code) const
    {
        if (summary.isEmpty())
            return lastSaid;
        return code != ExitOk && !lastSaid.isEmpty() ? summary + u' ' + lastSaid : summary;
    }
    QString summary;
    QString lastSaid;
    // The new pictures that the summaries counted: none where no download got as far as its summary.
    qsizetype stored = 0;
    // Refused by the folder's lock: the run wrote nothing, and leaves the folder to its owner.
    bool refused = false;

private:
    bool terminal_;
    bool drawn_ = false;
    QString token_;
};

// The Graph API token's automatic renewal before a crawl, as the window does it before "Crawle
// Bilder". A renewed token is kept where the old one came from, the --token-file or the secret
// store; when it cannot be kept there, the renewal is dropped and the old token used. A refusal
// is silent: the crawl tells if the old token no longer works.
void RenewTokenBeforeCrawl(CrawlApi api, const FormOptions &options, const QString &accountId, QString &token,
                           const QString &tokenFile, const StopSignal *stop, ProgressOutput &output)
{
    if (api != CrawlApi::Graph)
        return;
    const GraphTokenLife life = TokenLifeFor(options);
    if (!life.RenewalDue())
        return;
    const QString oldKept = QStringLiteral("Das bisherige Access-Token wird weiter benutzt.");
    const GraphTokenLife::Keep keep =
        tokenFile.isEmpty()
            ? life.InSecretStore([stop](const SecretJob &write) { write.Wait(stop); }, oldKept)
            : GraphTokenLife::Keep{.store =
                                       [&tokenFile, &oldKept](const QString &renewed) {
                                           const Outcome<> written = WriteTokenFile(tokenFile, renewed);
                                           return written ? QString()
                                                          : WithFinalPeriod(written.Why().message) + u'\n' + oldKept;
                                       },
                                   .inSecretStore = false};
    const GraphTokenLife::Renewal renewal = life.Renew(token, accountId, keep, stop);
    if (renewal.saved) {
        token = renewal.token;
        output.SetToken(token);
    }
    if (!renewal.trouble.isEmpty())
        output.Say(renewal.message);
}

// The length of a rate limit's minute: KALVUNA_TEST_MINUTE_MS shortens it for the tests, as
// FormOptions::rateLimitMinuteMs does in the window's.
int TestMinuteMs()
{
    bool number = false;
    const int ms = qEnvironmentVariableIntValue("KALVUNA_TEST_MINUTE_MS", &number);
    return number && ms >= 60 && ms <= 60'000 ? ms : 60'000;
}

// What a run met on its way, each with its exit code in ExitCodeFor.
enum class Met {
    BadTokenFile,
    // No account or token, or the secret store could not give it.
    NoAccount,
    FolderBusy,
    // The folder's lock file cannot be opened or locked.
    LockFailed,
    // A stop before the download, or a crawl refused before it found anything.
    NothingCrawled,
    // Refused by the service, or another failure no retry cures; what was found is stored.
    CrawlRefused,
    // Ended early for a cause the next run cures.
    CrawlGoesOn,
    // A full disk, an index that cannot be read, a record that failed.
    CopyNotKept,
    // Some pictures failed, or the download was stopped.
    SomeFailed,
};

// The exit code of a run: each thing it met gives its code, and where several apply the first of
// 5, 4, 3, 1, 6 counts (WorstExit); 0 when it met none.
int ExitCodeFor(const QList<Met> &met)
{
    static constexpr struct {
        Met met;
        ExitCode code;
    } Codes[] = {
        {Met::BadTokenFile, ExitUsage},
        {Met::NoAccount, ExitNothingCrawled},
        {Met::FolderBusy, ExitFolderBusy},
        {Met::LockFailed, ExitCopyNotKept},
        {Met::NothingCrawled, ExitNothingCrawled},
        {Met::CrawlRefused, ExitNothingCrawled},
        {Met::CrawlGoesOn, ExitGoesOn},
        {Met::CopyNotKept, ExitCopyNotKept},
        {Met::SomeFailed, ExitSomeFailed},
    };
    int code = ExitOk;
    for (const Met each : met) {
        for (const auto &row : Codes) {
            if (row.met == each)
                code = WorstExit({code, row.code});
        }
    }
    return code;
}

// The steps of a run, from the token to the list of failed posts; each step that fails ends the
// run, and Run returns what it met.
class DailyRun {
public:
    DailyRun(const CommandLine &line, const StopSignal &stop, ProgressOutput &output)
        : line_(line), stop_(stop), output_(output)
    {}
    QList<Met> Run();

private:
    std::optional<Met> LoadAccount();
    CrawlParts CrawlPartsFor(LineBuffer &workBuffer, LineBuffer &resultList, QString &nextAddress, HttpClient &http,
                             PostFacts &facts);
    DownloadCommandParts DownloadParts(const LineBuffer &resultList, NewImagesOutcome &outcome, const PostFacts &facts);

    const CommandLine &line_;
    const StopSignal &stop_;
    ProgressOutput &output_;
    const FormOptions options_ = OptionsFor(line_);
    CrawlApi api_ = CrawlApi::V1;
    QString host_;
    QString accountId_;
    QString token_;
};

QList<Met> DailyRun::Run()
{
    if (!line_.tokenFile.isEmpty()) {
        const Outcome<QString> read = ReadTokenFile(line_.tokenFile);
        if (!read) {
            output_.Say(read.Why().message);
            return {Met::BadTokenFile};
        }
        token_ = read.Value();
        output_.SetToken(token_);
    }

    ProgramDir = PrepareProgramDir(line_.programDir);
    ProgramTitle = QLatin1String(ProgramTitleText);
    api_ = LoadApiChoice(ProgramDir);
    host_ = CrawlHostFor(api_, options_.apiHost, options_.graphHost);
    if (const std::optional<Met> missing = LoadAccount())
        return {*missing};
    output_.SetToken(token_);

    // Held from before the crawl to the end, so that the working files of a window busy on the
    // same folder are never overwritten.
    const FolderLock lock(ProgramDir);
    if (!lock.Refusal().isEmpty()) {
        output_.Say(lock.Refusal());
        output_.refused = true;
        return {lock.Busy() ? Met::FolderBusy : Met::LockFailed};
    }

    HttpClient http(options_.ClientOptions());
    try {
        RenewTokenBeforeCrawl(api_, options_, accountId_, token_, line_.tokenFile, &stop_, output_);
    } catch (const Stopped &) {
        return {Met::NothingCrawled};
    }

    // What the journal holds, for the crawl's stop at what is known. An index that cannot be read
    // knows nothing here; the download below then says why.
    ImageIndex index(ProgramDir);
    bool indexRead = true;
    try {
        index.Load();
    } catch (const Failure &) {
        indexRead = false;
    }
    const auto known = [&](const QString &address) { return indexRead && LineIsKnown(index, address); };

    LineBuffer workBuffer;
    LineBuffer resultList;
    QString nextAddress;
    // This run's own crawl's facts, for its download; never those of a window's crawl.
    PostFacts facts;
    const DailyCrawlEnd crawled = RunDailyCrawl(CrawlPartsFor(workBuffer, resultList, nextAddress, http, facts),
                                                DailyCrawlRules{.knownInARow = line_.knownInARow,
                                                                .walkAll = line_.alsoRemoved,
                                                                .known = known,
                                                                .failedPosts = LoadFailedPosts(ProgramDir)});
    // Ended early, what was found is stored all the same: the next run goes on, unless the
    // service refused. The posts this run has seen and not stored stay listed however it ends.
    const auto listFailed = [&](const std::function<bool(const QString &)> &isKnown) {
        try {
            UpdateFailedPosts(ProgramDir, crawled.posts, isKnown, crawled.walkedAll, crawled.gone);
        } catch (const Failure &failure) {
            output_.Say(WithFinalPeriod(failure.Message()));
        }
    };
    const bool refused = crawled.end == CrawlEnd::Failed && !crawled.resumable;
    if (crawled.end == CrawlEnd::Stopped || (refused && resultList.Count() == 0)) {
        if (indexRead)
            listFailed(known);
        output_.Show({.kind = ProgressStep::End});
        return {Met::NothingCrawled};
    }
    QList<Met> met;
    if (crawled.end == CrawlEnd::Failed)
        met << (refused ? Met::CrawlRefused : Met::CrawlGoesOn);

    // Listed before the downloads as well, the posts not yet held with the rest: a kill during
    // them leaves a list from which the next run takes up every post this crawl has passed.
    if (indexRead)
        listFailed(known);

    NewImagesOutcome outcome;
    try {
        RunNewImagesCommand(DownloadParts(resultList, outcome, facts));
    } catch (const Stopped &) {
        outcome.stopped = true;
    } catch (const Failure &failure) {
        // An index that cannot be read stops the command before any transfer.
        output_.Say(WithFinalPeriod(failure.Message()));
        return met << Met::CopyNotKept;
    }
    output_.Show({.kind = ProgressStep::End});
    // Which posts the next run must ask for again: read the journal anew, as the downloads left it.
    try {
        ImageIndex after(ProgramDir);
        after.Load();
        listFailed([&](const QString &address) { return LineIsKnown(after, address); });
    } catch (const Failure &failure) {
        output_.Say(WithFinalPeriod(failure.Message()));
    }
    if (outcome.notKept)
        met << Met::CopyNotKept;
    else if (outcome.failed > 0 || outcome.stopped)
        met << Met::SomeFailed;
    return met;
}

// The account and its token, as the window loads them; a token of --token-file is kept.
// NoAccount when either is missing or cannot be had; what failed is said.
std::optional<Met> DailyRun::LoadAccount()
{
    // Another account's token, withheld by the store: the same word as for no token at all.
    bool withheld = false;
    try {
        AccountSettings::Loaded account = AccountSettings(ProgramDir, host_).Load(line_.tokenFile.isEmpty());
        accountId_ = account.accountId;
        if (line_.tokenFile.isEmpty())
            token_ = account.token;
        if (account.tokenRead && !accountId_.isEmpty()) {
            account.tokenRead->Wait(&stop_);
            const QString message = AccountSettings::LoadMessage(*account.tokenRead);
            if (!message.isEmpty()) {
                output_.Say(message);
                return Met::NoAccount;
            }
            token_ = account.tokenRead->Text().value_or(QString());
            withheld = account.tokenRead->Withheld();
        }
    } catch (const Stopped &) {
        return Met::NoAccount;
    } catch (const Failure &failure) {
        output_.Say(WithFinalPeriod(failure.Message()));
        return Met::NoAccount;
    }
    if (accountId_.isEmpty()) {
        output_.Say(QStringLiteral("Es ist keine Account-ID gespeichert (") + ProgramDir + entries::Account() +
                    QStringLiteral(")."));
        return Met::NoAccount;
    }
    if (token_.isEmpty()) {
        // A folder reads its own entry alone: where that is missing, the host's belongs to the
        // default folder, and perhaps to another account.
        output_.Say(withheld || !IsDefaultProgramDir(ProgramDir)
                        ? QStringLiteral("Für diesen Ordner ist kein Token gespeichert. Bitte im Fenster mit "
                                         "--ordner … speichern oder --token-file verwenden.")
                        : QStringLiteral("Es ist kein Access-Token gespeichert."));
        return Met::NoAccount;
    }
    return std::nullopt;
}

// The crawl without a window: its progress and messages to standard error.
CrawlParts DailyRun::CrawlPartsFor(LineBuffer &workBuffer, LineBuffer &resultList, QString &nextAddress,
                                   HttpClient &http, PostFacts &facts)
{
    const int minuteMs = TestMinuteMs();
    ProgressOutput &output = output_;
    const StopSignal &stop = stop_;
    return CrawlParts{
        .workBuffer = workBuffer,
        .resultList = resultList,
        .nextAddress = [&nextAddress] { return nextAddress; },
        .setNextAddress = [&nextAddress](const QString &address) { nextAddress = address; },
        .accountId = accountId_,
        .token = token_,
        .http = http,
        .setCaption = [](const QString &) {},
        .showMessage = [&output](const QString &message) { output.Say(message); },
        .pause =
            options_.retryPause ? options_.retryPause
                                : [&stop, minuteMs](int milliseconds) {
                                      // A test's short minute shortens the pauses between tries alike.
                                      PauseFor(std::max(1, int(qint64(milliseconds) * minuteMs / 60'000)), &stop);
                                  },
        .programDir = ProgramDir,
        .programTitle = ProgramTitle,
        .apiHost = host_,
        .stop = &stop,
        .showPage =
            [&output, &resultList](int page) {
                output.Show({.kind = ProgressStep::PageAsked, .page = page, .total = resultList.Count()});
            },
        .api = api_,
        .minuteMs = minuteMs,
        .pageRead =
            [&output](int page, qsizetype found, qsizetype total) {
                output.Show({.kind = ProgressStep::PageRead, .page = page, .count = found, .total = total});
            },
        .facts = &facts,
        .videos = VideoChoice::Load(ProgramDir),
        .rateLimitBudgetMinutes = line_.waitAtMostMinutes,
        .rateLimitTick =
            [&output, minuteMs, ends = QString()](int left, int seconds) mutable {
                if (left == seconds)
                    ends = QDateTime::currentDateTime()
                               .addMSecs(qint64(seconds) * minuteMs / 60)
                               .toString(QStringLiteral("HH:mm"));
                output.Show({.kind = ProgressStep::Waiting, .count = left, .total = seconds, .text = ends});
            },
        .rateLimitEnd =
            [](const QDateTime &until) {
                return QStringLiteral("Die Grenze der Graph API ist erreicht (bis ") +
                       until.toString(QStringLiteral("dd.MM. HH:mm")) +
                       QStringLiteral("). Der nächste Lauf macht an dieser Stelle weiter.");
            },
    };
}

// "Neue Bilder ergänzen" without a window: the progress to standard error, the summary to
// standard output, under the lock the run holds.
DownloadCommandParts DailyRun::DownloadParts(const LineBuffer &resultList, NewImagesOutcome &outcome,
                                             const PostFacts &facts)
{
    ProgressOutput &output = output_;
    return DownloadCommandParts{
        .resultList = resultList,
        .programDir = ProgramDir,
        .programTitle = ProgramTitle,
        .setCaption = [](const QString &) {},
        .showMessage = [&output](const QString &message) { output.Say(message); },
        .downloadOptions = options_.DownloadOptions(),
        .stop = &stop_,
        .showProgress =
            [&output](qsizetype done, qsizetype total) {
                output.Show({.kind = ProgressStep::Picture, .count = done, .total = total});
            },
        .showSummary =
            [&output, &outcome](const QString &text) {
                // The outcome is filled before its summary is said.
                output.stored += outcome.stored;
                output.summary = text;
                output.Show({.kind = ProgressStep::End});
                std::fputs(qPrintable(text + u'\n'), stdout);
                std::fflush(stdout);
            },
        .lockHeld = true,
        .outcome = &outcome,
        .facts = &facts,
        // As the window's "Angaben in die Bilder schreiben" was last left.
        .embed = LoadEmbedChoice(ProgramDir),
        .fetchRemoved = line_.alsoRemoved,
    };
}

} // namespace

QString ProgressText(const ProgressStep &step, bool terminal)
{
    switch (step.kind) {
    case ProgressStep::PageAsked:
        if (!terminal)
            return {};
        return RedrawLine +
               QStringLiteral("Seite %1  %2  %3 Adressen").arg(step.page).arg(BusyBar(step.page)).arg(step.total);
    case ProgressStep::PageRead:
        if (terminal)
            return RedrawLine +
                   QStringLiteral("Seite %1  %2  %3 Adressen").arg(step.page).arg(BusyBar(step.page)).arg(step.total);
        return QStringLiteral("Seite %1: %2 Adressen, zusammen %3\n").arg(step.page).arg(step.count).arg(step.total);
    case ProgressStep::Waiting: {
        const QString left =
            QStringLiteral("Grenze der Graph API erreicht, weiter in ") + RateLimitCountdown(int(step.count));
        if (terminal)
            return RedrawLine + (step.count > 0 ? left : QString());
        if (step.count == step.total)
            return QStringLiteral("Grenze der Graph API erreicht, Pause bis ") + step.text + QStringLiteral(".\n");
        if (step.count == 0)
            return QStringLiteral("Die Pause für die Grenze der Graph API ist vorbei.\n");
        return (step.total - step.count) % WaitLogSeconds == 0 ? left + u'\n' : QString();
    }
    case ProgressStep::Picture:
        if (!terminal || step.total <= 0)
            return {};
        return RedrawLine + QStringLiteral("Bild %1 von %2  %3  %4 %")
                                .arg(step.count)
                                .arg(step.total)
                                .arg(Bar(step.count, step.total))
                                .arg(step.count * 100 / step.total);
    case ProgressStep::Message:
        return (terminal ? RedrawLine : QString()) + step.text + u'\n';
    case ProgressStep::End:
        return terminal ? RedrawLine : QString();
    }
    return {};
}

int RunNewImagesWithoutWindow(const CommandLine &line)
{
    StopSignal stop;
    const SignalStop signalStop(stop);
    ProgressOutput output;
    const int code = ExitCodeFor(DailyRun(line, stop, output).Run());
    // A bad token file says so before the folder is known; a death by a signal is the shell's to tell.
    if (code != ExitUsage && !ProgramDir.isEmpty() && !output.refused) {
        const int ended = stopSignalNumber != 0 ? 128 + int(stopSignalNumber) : code;
        const int nights = NightsIncompleteAfter(LastRun::Load(ProgramDir), ended, output.stored);
        const LastRun written = WriteLastRun(
            ProgramDir, ended, stopSignalNumber != 0 ? QStringLiteral("Abgebrochen.") : output.EndText(ended), nights);
        // Each night from the third on: a copy that stays incomplete is worth a word every day. The
        // process ends right after, so the notice is awaited, for 10 s at most.
        if (EndsIncomplete(ended, output.stored) && nights >= NightsBeforeWarning)
            SendDesktopNotice(IncompleteNotice(ProgramDir, written), 10'000);
    }
    SignalStop::DieIfSignalled();
    return code;
}

} // namespace kalvuna
