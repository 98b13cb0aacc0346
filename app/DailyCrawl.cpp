#include "app/DailyCrawl.h"

#include "app/CrawlCompletion.h"
#include "crawler/CrawlPlace.h"
#include "crawler/PageRules.h"
#include "platform/Failure.h"

#include <QDateTime>

#include <optional>

namespace kalvuna {

namespace {

// The place the next run goes on from; a place that cannot be written is said, and the next run
// walks from the top.
void KeepPlace(const CrawlParts &parts, const std::optional<CrawlPlace> &old)
{
    const QString next = parts.nextAddress();
    if (next == Finished || (old && old->address == WithoutAccessToken(next)))
        return;
    try {
        CrawlPlace::Keep(parts.programDir, parts.api, parts.accountId, next, parts.token);
    } catch (const Failure &failure) {
        parts.showMessage(WithFinalPeriod(failure.Message()));
    }
}

} // namespace

DailyCrawlEnd RunDailyCrawl(CrawlParts parts, const DailyCrawlRules &rules)
{
    const QString &dir = parts.programDir;
    std::optional<CrawlPlace> place = CrawlPlace::Load(dir);
    if (place && !place->UsableFor(parts.api, parts.accountId, parts.apiHost, QDateTime::currentDateTimeUtc())) {
        CrawlPlace::Drop(dir);
        place.reset();
    }
    const bool complete = crawl_completion::IsComplete(dir, parts.api, parts.accountId);
    const bool mayStop = !rules.walkAll && rules.knownInARow > 0 && (complete || place);

    DailyCrawlEnd result;
    KnownStop knownStop(rules.knownInARow, rules.known, rules.failedPosts);
    bool fromPlace = false;
    bool firstPlacePage = true;
    bool placeEmpty = false;
    // Where the walk from the top stopped at what it knows: the address after that page.
    QString stoppedBefore;
    const auto pageRead = parts.pageRead;
    parts.pageRead = [&](int page, qsizetype found, qsizetype total) {
        if (pageRead)
            pageRead(page, found, total);
        QList<PagePost> posts;
        if (parts.api == CrawlApi::Graph) {
            posts = PostsOfGraphPage(parts.workBuffer.Text());
        } else {
            QStringList lines;
            for (qsizetype i = parts.resultList.Count() - found; i < parts.resultList.Count(); ++i)
                lines << parts.resultList.Line(i);
            posts = PostsOfLines(lines);
        }
        result.posts += posts;
        if (fromPlace) {
            // An empty page where the place points: the cursor is no longer good.
            placeEmpty = firstPlacePage && posts.isEmpty();
            firstPlacePage = false;
            if (placeEmpty)
                parts.setNextAddress(Finished);
            return;
        }
        if (mayStop && knownStop.PageRead(posts) && parts.nextAddress() != Finished) {
            stoppedBefore = parts.nextAddress();
            parts.setNextAddress(Finished);
        }
    };

    const CrawlProgress top = RunCrawl(parts);
    result.end = top.end;
    if (top.end != CrawlEnd::Complete) {
        result.resumable = top.resumable;
        // A place further down stays: the next run takes the top again, and then goes on there.
        if (top.resumable && !place)
            KeepPlace(parts, place);
        return result;
    }
    if (stoppedBefore.isEmpty()) {
        result.walkedAll = true;
        CrawlPlace::Drop(dir);
        crawl_completion::Set(dir, parts.api, parts.accountId);
        return result;
    }
    if (!place)
        return result;

    fromPlace = true;
    const QString placeAddress = place->AddressWith(parts.token);
    // The walk from the top already read the kept page: on from where it stopped.
    parts.setNextAddress(top.pagesRead.contains(placeAddress) ? stoppedBefore : placeAddress);
    const CrawlProgress rest = ContinueCrawl(parts, top);
    result.end = rest.end;
    if (placeEmpty) {
        CrawlPlace::Drop(dir);
        return result;
    }
    if (rest.end == CrawlEnd::Complete) {
        CrawlPlace::Drop(dir);
        crawl_completion::Set(dir, parts.api, parts.accountId);
        return result;
    }
    result.resumable = rest.resumable;
    if (rest.resumable)
        KeepPlace(parts, place);
    else
        // Refused (a 4xx other than the rate limit) or not a page: the place is no good.
        CrawlPlace::Drop(dir);
    return result;
}

} // namespace kalvuna
