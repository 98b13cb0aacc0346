#include "app/CrawlContinuation.h"

#include <utility>

namespace kalvuna {

void CrawlContinuation::Crawl(const QString &token, CrawlApi api, const PartsFor &partsFor)
{
    token_ = token;
    api_ = api;
    last_ = RunCrawl(partsFor(token_, api_));
}

void CrawlContinuation::Continue(const PartsFor &partsFor)
{
    const CrawlProgress before = std::exchange(last_, {});
    last_ = ContinueCrawl(partsFor(token_, api_), before);
}

bool CrawlContinuation::ApiChosen(CrawlApi api)
{
    if (api == api_)
        return false;
    last_.resumable = false;
    return true;
}

} // namespace kalvuna
