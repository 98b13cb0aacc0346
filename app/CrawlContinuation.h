#pragma once

#include "crawler/CrawlCommand.h"

#include <QString>
#include <functional>

namespace kalvuna {

// "Crawle Bilder" and "Crawl fortsetzen" of the window: how the last crawl ended, and the token
// and the API it spoke with, which a continuation goes on with. A crawl that ends before the last
// page keeps its place in tmp/crawl_place.txt, which "Crawl fortsetzen" also offers after a
// restart; one that reaches it drops the place and records the complete walk.
class CrawlContinuation {
public:
    // What the crawl commands are handed for a token and an API.
    using PartsFor = std::function<CrawlParts(const QString &token, CrawlApi api)>;

    // Before a new crawl: nothing to go on with, also when the crawl does not start.
    void Forget() { last_ = {}; }
    void Crawl(const QString &token, CrawlApi api, const PartsFor &partsFor);
    // Goes on with the last crawl, with the token and API it spoke with; without one, from the
    // kept place of this API and account, with the token and API given.
    void Continue(const QString &token, CrawlApi api, const PartsFor &partsFor);
    // Going on through another API would mix two lists: drops the continuation in memory.
    void ApiChosen(CrawlApi api);
    // Whether there is a crawl to go on with, in memory or kept for this API, account and host.
    bool Resumable(const QString &programDir, CrawlApi api, const QString &accountId, const QString &apiHost) const;

private:
    void Ended(const CrawlParts &parts);

    CrawlProgress last_;
    QString token_;
    CrawlApi api_ = CrawlApi::V1;
};

} // namespace kalvuna
