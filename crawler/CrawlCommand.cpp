#include "crawler/CrawlCommand.h"

#include "crawler/GraphPage.h"
#include "crawler/PageRules.h"
#include "crawler/RemoveDuplicates.h"
#include "platform/Failure.h"
#include "platform/Stop.h"
#include "platform/files/PostFacts.h"
#include "platform/files/ProgramFolderEntries.h"
#include "platform/files/TextFile.h"
#include "platform/http/HttpClient.h"
#include "platform/secrets/TokenMask.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <optional>

namespace kalvuna {

namespace {

// Why a pass failed, as far as the crawl needs to know.
struct PassFailure {
    QString reason;
    bool retryable = false;
    // How long to wait before the next try instead of the usual pause; -1: the usual pause.
    int waitMs = -1;
    // The Graph API refused the token itself (code 190): only a new one helps.
    bool tokenRefused = false;
    // The Graph API's rate limit: waited out, not counted as a try.
    bool rateLimited = false;
    // The Graph API's error 100: no such object, or a parameter it does not take.
    bool noSuchObject = false;
    // The wait the service announced, in minutes; 0: none.
    int announcedMinutes = 0;
};

const QString UsageHeader = QStringLiteral("x-business-use-case-usage");

// The service explains a refusal in the answer's JSON: {"meta": {"error_message": ...}} in v1,
// {"error": {"message": ...}} in the Graph API, read already into `graph`.
QString ServiceErrorMessage(const QString &body, const GraphError &graph)
{
    const QJsonObject answer = QJsonDocument::fromJson(body.toUtf8()).object();
    QString message = answer.value(QStringLiteral("meta")).toObject().value(QStringLiteral("error_message")).toString();
    if (message.isEmpty())
        message = answer.value(QStringLiteral("error_message")).toString();
    if (message.isEmpty())
        message = graph.message;
    // A message box is no place for a whole page of text.
    constexpr qsizetype MaxShown = 300;
    if (message.size() > MaxShown)
        message = message.left(MaxShown) + QStringLiteral("…");
    return message.simplified();
}

PassFailure Describe(const HttpFailure &failure, CrawlApi api)
{
    PassFailure described;
    described.retryable = failure.Retryable();
    const int status = failure.Status();
    const bool answered =
        failure.FailureKind() == HttpFailure::Kind::Status || failure.FailureKind() == HttpFailure::Kind::Redirect;
    if (!answered) {
        described.reason = failure.Message();
        return described;
    }
    described.reason = QStringLiteral("HTTP-Status %1").arg(status);
    const GraphError graph = ParseGraphError(failure.Body());
    const QString serviceMessage = ServiceErrorMessage(failure.Body(), graph);
    if (!serviceMessage.isEmpty())
        described.reason += QStringLiteral(": ") + serviceMessage;
    // The Graph API's rate limits come as refusals with a code of their own; they pass, as a 429 does.
    if (graph.RateLimited())
        described.retryable = true;
    described.tokenRefused = graph.code == 190;
    described.noSuchObject = graph.code == 100 && status == 400;
    if (graph.RateLimited() && api == CrawlApi::Graph) {
        described.rateLimited = true;
        described.announcedMinutes = AnnouncedWaitMinutes(failure.KeptHeader());
    }
    if ((status == 429 || status == 503) && failure.RetryAfterSeconds() >= 0)
        described.waitMs = std::min(failure.RetryAfterSeconds(), CrawlMaxRetryAfterSeconds) * 1000;
    return described;
}

QString CountCaption(const CrawlParts &parts)
{
    return parts.programTitle + u' ' + QString::number(parts.resultList.Count()) +
           QStringLiteral(" Bilder gefunden / gecrawled");
}

// What one page gave: its pictures, their facts (Graph only) and the address after it.
struct PageYield {
    QStringList images;
    QString next;
    QList<PostFact> facts;
};

// A v1 page: split by the six replacements, the image lines and the next-page rule.
PageYield ReadV1Page(const CrawlParts &parts, const QString &text)
{
    LineBuffer &work = parts.workBuffer;
    work.SetText(text);
    work.SetText(SplitPage(work.TextRef()));
    // The next-page link in the page carries the token; no copy on disk may.
    WriteTextFile(parts.programDir + entries::CrawlWork(), MaskedToken(work.Text(), parts.token));
    PageYield yield;
    const qsizetype count = work.Count();
    for (qsizetype i = 0; i < count; ++i) {
        const QString line = work.Line(i);
        if (IsImageLine(line))
            yield.images << line;
    }
    yield.next = NextPageAddress(work);
    return yield;
}

// A Graph API page: JSON, read as such.
PageYield ReadGraphPage(const CrawlParts &parts, const QString &text)
{
    parts.workBuffer.SetText(text);
    WriteTextFile(parts.programDir + entries::CrawlWork(), MaskedToken(text, parts.token));
    const GraphPage page =
        ParseGraphPage(parts.mediumMayBeGone ? GraphMediumAsPage(text) : text, parts.videos, parts.token);
    return {.images = page.images, .next = page.next.isEmpty() ? Finished : page.next, .facts = page.facts};
}

// Writes the facts' lines of a page to tmp/scrape_posts.txt, anew or at its end; the token
// masked in the address too. In pieces of whole lines: an album's children repeat its caption on
// every line, so that the lines of a page can be a hundred times the page itself.
void WriteFactLines(const CrawlParts &parts, const QList<PostFact> &facts, bool anew)
{
    constexpr qsizetype PieceChars = qsizetype(1) << 20;
    const QString path = parts.programDir + entries::PostFacts();
    QString piece;
    const auto write = [&] {
        (anew ? WriteTextFile : AppendTextFile)(path, MaskedToken(piece, parts.token));
        anew = false;
        piece.clear();
    };
    for (PostFact fact : facts) {
        fact.address = MaskedToken(fact.address, parts.token);
        piece += FormatFactLine(fact);
        if (piece.size() >= PieceChars)
            write();
    }
    if (!piece.isEmpty() || anew)
        write();
}

// Steps 1 to 8 of one page; any failure ends the pass. The first page of a crawl writes
// scrape_finish.txt anew, every later one appends its lines, so that the file holds the list.
void Pass(const CrawlParts &parts, bool firstPage)
{
    parts.workBuffer.Clear();
    const QString text =
        parts.api == CrawlApi::Graph
            ? parts.http.Get(parts.nextAddress(), parts.stop,
                             GetLimits{.maxBodyBytes = MaxGraphPageBytes, .keptHeader = UsageHeader.toLatin1()})
            : parts.http.Get(parts.nextAddress(), parts.stop);
    const PageYield yield = parts.api == CrawlApi::Graph ? ReadGraphPage(parts, text) : ReadV1Page(parts, text);
    const qsizetype listed = parts.resultList.TextRef().size();
    for (const QString &image : yield.images)
        parts.resultList.Append(image);
    const QString finish = parts.programDir + entries::CrawlResult();
    if (firstPage)
        WriteTextFile(finish, MaskedToken(parts.resultList.Text(), parts.token));
    else
        AppendTextFile(finish, MaskedToken(parts.resultList.TextRef().sliced(listed), parts.token));
    if (parts.api == CrawlApi::Graph) {
        WriteFactLines(parts, yield.facts, firstPage);
        // Kept once the file holds them, so that memory and file agree after a failed write.
        if (parts.facts) {
            for (const PostFact &fact : yield.facts)
                parts.facts->Add(fact);
        }
    }
    parts.setNextAddress(yield.next);
    parts.setCaption(CountCaption(parts));
}

// What the user is told when the crawl ends at `page` for `reason`, after `tries` tries of it.
QString EndMessage(int page, int tries, const QString &reason, qsizetype found)
{
    const QString tried = tries > 1 ? QStringLiteral(" nach %1 Versuchen").arg(tries) : QString();
    // Joined, not formatted: the service's text may hold "%" signs of its own.
    return QStringLiteral("Das Crawlen wurde bei Seite ") + QString::number(page) + tried +
           QStringLiteral(" abgebrochen.\nGrund: ") + WithFinalPeriod(reason) +
           QStringLiteral("\nDie bis dahin gefundenen Bilder (") + QString::number(found) +
           QStringLiteral(") stehen in der Liste.");
}

// Counts the wait down in the caption, one second after the other; throws Stopped on a stop.
void WaitOutRateLimit(const CrawlParts &parts, int minutes)
{
    const int secondMs = std::max(1, parts.minuteMs / 60);
    for (int left = minutes * 60; left > 0; --left) {
        if (parts.rateLimitTick)
            parts.rateLimitTick(left, minutes * 60);
        else
            parts.setCaption(CountCaption(parts) + QStringLiteral(" – Grenze der Graph API erreicht, weiter in ") +
                             RateLimitCountdown(left));
        parts.pause(secondMs);
    }
    if (parts.rateLimitTick)
        parts.rateLimitTick(0, minutes * 60);
}

// After a refusal for the rate limit: waits it out and returns nothing, or, where the wait would
// pass the budget, returns the message that ends the crawl instead. Throws Stopped on a stop.
std::optional<QString> WaitWithinBudget(const CrawlParts &parts, const PassFailure &failure, int &refusalsOfPage,
                                        int &waitedMinutes)
{
    const int minutes = failure.announcedMinutes > 0 ? failure.announcedMinutes
                                                     : CrawlRateLimitFirstWaitMinutes << std::min(refusalsOfPage, 4);
    ++refusalsOfPage;
    if (waitedMinutes + minutes > parts.rateLimitBudgetMinutes) {
        const QDateTime until = QDateTime::currentDateTime().addSecs(qint64(minutes) * 60);
        if (parts.rateLimitEnd)
            return parts.rateLimitEnd(until);
        return QStringLiteral("Die Grenze der Graph API ist erreicht. Ab ") + until.toString(QStringLiteral("HH:mm")) +
               QStringLiteral(" kann mit „Crawl fortsetzen“ weiter gecrawlt werden.");
    }
    waitedMinutes += minutes;
    WaitOutRateLimit(parts, minutes);
    return std::nullopt;
}

} // namespace

QString FirstPageAddress(const QString &apiHost, const QString &accountId, const QString &token)
{
    return QStringLiteral("https://") + apiHost + QStringLiteral("/v1/users/") + accountId +
           QStringLiteral("/media/recent/?access_token=") + token;
}

namespace {

// How the page cycle of a crawl ends.
enum class CycleEnd {
    // The page without a next one was read.
    LastPage,
    // The user's stop, during a page, a pause or a wait.
    Stopped,
    // A page that cannot be had (its tries used up, or a failure no retry cures), or a link back.
    PageFailed,
    // The rate limit's next wait would pass the budget.
    RateLimitBudget,
    // What was asked for by itself is no longer there (mediumMayBeGone).
    Gone,
};

} // namespace

// The page cycle of a crawl or its continuation, from the address in Edit1.
static CrawlProgress Crawl(const CrawlParts &parts, CrawlProgress progress)
{
    int &page = progress.nextPage;
    int tries = 0;
    // The page number of every address read, so that a link back is seen.
    QHash<QString, int> &pagesRead = progress.pagesRead;
    CycleEnd cycleEnd = CycleEnd::LastPage;
    // PageFailed: why.
    PassFailure ended;
    // RateLimitBudget: the message instead of the usual end message.
    QString budgetMessage;
    int ownWaitedMinutes = 0;
    int &waitedMinutes = parts.rateLimitWaitedMinutes ? *parts.rateLimitWaitedMinutes : ownWaitedMinutes;
    int refusalsOfPage = 0;
    progress.resumable = false;
    progress.rateLimited = false;
    progress.gone = false;
    do {
        PassFailure failure;
        try {
            const QString address = parts.nextAddress();
            if (parts.showPage)
                parts.showPage(page);
            const qsizetype before = parts.resultList.Count();
            // Also a continuation of a crawl stopped before its first page: the file then still holds
            // the list of an earlier crawl.
            Pass(parts, pagesRead.isEmpty());
            if (parts.pageRead)
                parts.pageRead(page, parts.resultList.Count() - before, parts.resultList.Count());
            pagesRead.insert(address, page);
            ++page;
            tries = 0;
            refusalsOfPage = 0;
            if (const auto earlier = pagesRead.constFind(parts.nextAddress()); earlier != pagesRead.cend()) {
                ended =
                    PassFailure{QStringLiteral("Der Link zur nächsten Seite führt zurück zu Seite %1").arg(*earlier)};
                cycleEnd = CycleEnd::PageFailed;
                break;
            }
            continue;
        } catch (const Stopped &) {
            cycleEnd = CycleEnd::Stopped;
            break;
        } catch (const HttpFailure &error) {
            failure = Describe(error, parts.api);
        } catch (...) {
            failure.reason = CurrentFailureMessage();
        }
        if (failure.rateLimited) {
            std::optional<QString> overBudget;
            try {
                overBudget = WaitWithinBudget(parts, failure, refusalsOfPage, waitedMinutes);
            } catch (const Stopped &) {
                cycleEnd = CycleEnd::Stopped;
                break;
            }
            if (!overBudget)
                continue;
            budgetMessage = *overBudget;
            progress.resumable = true;
            progress.rateLimited = true;
            cycleEnd = CycleEnd::RateLimitBudget;
            break;
        }
        if (failure.noSuchObject && parts.mediumMayBeGone) {
            progress.gone = true;
            cycleEnd = CycleEnd::Gone;
            break;
        }
        ++tries;
        if (!failure.retryable || tries >= CrawlMaxTries) {
            progress.resumable = failure.retryable;
            ended = failure;
            cycleEnd = CycleEnd::PageFailed;
            break;
        }
        parts.setCaption(
            CountCaption(parts) +
            QStringLiteral(" – Seite %1, neuer Versuch %2 von %3").arg(page).arg(tries + 1).arg(CrawlMaxTries));
        try {
            parts.pause(failure.waitMs >= 0 ? failure.waitMs : CrawlRetryPausesMs[tries - 1]);
        } catch (const Stopped &) {
            cycleEnd = CycleEnd::Stopped;
            break;
        }
    } while (parts.nextAddress() != Finished);

    const bool stopped = cycleEnd == CycleEnd::Stopped;
    if (stopped)
        progress.resumable = parts.nextAddress() != Finished;
    RemoveDuplicates(parts.resultList);
    parts.setCaption(CountCaption(parts) + (stopped ? QStringLiteral(" – abgebrochen") : QString()));

    if (cycleEnd == CycleEnd::PageFailed) {
        const QString advice = ended.tokenRefused && parts.api == CrawlApi::Graph
                                   ? QStringLiteral(" Bitte ein neues Access-Token eintragen und speichern.")
                                   : QString();
        parts.showMessage(
            MaskedToken(EndMessage(page, tries, ended.reason, parts.resultList.Count()) + advice, parts.token));
    } else if (cycleEnd == CycleEnd::RateLimitBudget) {
        parts.showMessage(budgetMessage);
    }
    progress.end = cycleEnd == CycleEnd::LastPage ? CrawlEnd::Complete : stopped ? CrawlEnd::Stopped : CrawlEnd::Failed;
    return progress;
}

CrawlProgress RunCrawl(const CrawlParts &parts)
{
    parts.workBuffer.Clear();
    parts.resultList.Clear();
    // The facts of an earlier crawl belong to its list, not to this one.
    QFile::remove(parts.programDir + entries::PostFacts());
    QFile::remove(parts.programDir + entries::PostDates());
    if (parts.facts)
        parts.facts->Clear();
    parts.setNextAddress(parts.api == CrawlApi::Graph
                             ? GraphFirstPageAddress(parts.apiHost, parts.accountId, parts.token)
                             : FirstPageAddress(parts.apiHost, parts.accountId, parts.token));
    return Crawl(parts, CrawlProgress{});
}

CrawlProgress ContinueCrawl(const CrawlParts &parts, const CrawlProgress &before)
{
    return Crawl(parts, before);
}

int AnnouncedWaitMinutes(const QByteArray &usageHeader)
{
    double largest = 0;
    const QJsonObject usage = QJsonDocument::fromJson(usageHeader).object();
    for (const QJsonValue &entries : usage) {
        for (const QJsonValue &entry : entries.toArray())
            largest =
                std::max(largest, entry.toObject().value(QStringLiteral("estimated_time_to_regain_access")).toDouble());
    }
    if (!(largest > 0))
        return 0;
    // Whole minutes, never less than the service said; beyond a day the service's budget is whole again.
    return int(std::min(std::ceil(largest), double(CrawlLongestAnnouncedMinutes)));
}

QString RateLimitCountdown(int seconds)
{
    const QString minutesSeconds = QStringLiteral("%1:%2")
                                       .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
                                       .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return seconds < 3600 ? minutesSeconds : QString::number(seconds / 3600) + u':' + minutesSeconds;
}

} // namespace kalvuna
