#include "app/CrawlContinuation.h"

#include "downloader/ImagesFolder.h"

#include <utility>

namespace kalvuna {

namespace {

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
    if (!Refused(lock, parts))
        last_ = RunCrawl(parts);
}

void CrawlContinuation::Continue(const PartsFor &partsFor)
{
    const CrawlParts parts = partsFor(token_, api_);
    const FolderLock lock(parts.programDir);
    if (Refused(lock, parts))
        return;
    const CrawlProgress before = std::exchange(last_, {});
    last_ = ContinueCrawl(parts, before);
}

bool CrawlContinuation::ApiChosen(CrawlApi api)
{
    if (api == api_)
        return false;
    last_.resumable = false;
    return true;
}

} // namespace kalvuna
