#include "app/CrawlContinuation.h"

#include "app/CrawlCompletion.h"
#include "crawler/CrawlPlace.h"
#include "crawler/PageRules.h"
#include "downloader/ImagesFolder.h"
#include "platform/Failure.h"

#include <utility>

namespace kalvuna {

namespace {

std::optional<CrawlPlace> UsablePlace(const QString &programDir, CrawlApi api, const QString &accountId,
                                      const QString &apiHost)
{
    std::optional<CrawlPlace> place = CrawlPlace::Load(programDir);
    if (place && !place->UsableFor(api, accountId, apiHost, QDateTime::currentDateTimeUtc()))
        place.reset();
    return place;
}

// The crawl writes tmp/ of the program folder: under the folder's lock, as every command that
// writes there, so that a run without a window never rewrites its files halfway.
bool Refused(const FolderLock &lock, const CrawlParts &parts)
{
    if (lock.Refusal().isEmpty())
        return false;
    parts.showMessage(lock.Refusal());
    return true;
}

} // namespace

void CrawlContinuation::Crawl(const QString &token, CrawlApi api, const PartsFor &partsFor)
{
    token_ = token;
    api_ = api;
    const CrawlParts parts = partsFor(token_, api_);
    const FolderLock lock(parts.programDir);
    if (Refused(lock, parts))
        return;
    last_ = RunCrawl(parts);
    Ended(parts);
}

void CrawlContinuation::Continue(const QString &token, CrawlApi api, const PartsFor &partsFor)
{
    if (!last_.resumable) {
        const CrawlParts parts = partsFor(token, api);
        const FolderLock lock(parts.programDir);
        if (Refused(lock, parts))
            return;
        // Read under the lock: a run without a window may have kept or dropped it meanwhile.
        const std::optional<CrawlPlace> place = UsablePlace(parts.programDir, api, parts.accountId, parts.apiHost);
        if (!place)
            return;
        token_ = token;
        api_ = api;
        parts.setNextAddress(place->AddressWith(token));
        last_ = ContinueCrawl(parts, CrawlProgress{});
        Ended(parts);
        return;
    }
    const CrawlParts parts = partsFor(token_, api_);
    const FolderLock lock(parts.programDir);
    if (Refused(lock, parts))
        return;
    const CrawlProgress before = std::exchange(last_, {});
    last_ = ContinueCrawl(parts, before);
    Ended(parts);
}

void CrawlContinuation::Ended(const CrawlParts &parts)
{
    try {
        if (last_.end == CrawlEnd::Complete) {
            CrawlPlace::Drop(parts.programDir);
            crawl_completion::Set(parts.programDir, parts.api, parts.accountId);
        } else if (last_.resumable && parts.nextAddress() != Finished) {
            CrawlPlace::Keep(parts.programDir, parts.api, parts.accountId, parts.nextAddress(), parts.token);
        }
    } catch (const Failure &failure) {
        // The list is whole; only the next run's short cut is lost.
        parts.showMessage(WithFinalPeriod(failure.Message()));
    }
}

void CrawlContinuation::ApiChosen(CrawlApi api)
{
    if (api != api_)
        last_.resumable = false;
}

bool CrawlContinuation::Resumable(const QString &programDir, CrawlApi api, const QString &accountId,
                                  const QString &apiHost) const
{
    return last_.resumable || (!programDir.isEmpty() && UsablePlace(programDir, api, accountId, apiHost).has_value());
}

} // namespace kalvuna
