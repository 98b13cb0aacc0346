#pragma once

#include "crawler/CrawlCommand.h"

#include <QString>
#include <functional>

namespace kalvuna {

// "Crawle Bilder" and "Crawl fortsetzen" of one run of the window: how the last crawl ended, and
// the token and the API it spoke with, which a continuation goes on with.
class CrawlContinuation {
public:
    // What the crawl commands are handed for a token and an API.
    using PartsFor = std::function<CrawlParts(const QString &token, CrawlApi api)>;

    // Before a new crawl: nothing to go on with, also when the crawl does not start.
    void Forget() { last_ = {}; }
    void Crawl(const QString &token, CrawlApi api, const PartsFor &partsFor);
    // Goes on with the last crawl, with the token and API it spoke with.
    void Continue(const PartsFor &partsFor);
    // Going on through another API would mix two lists: true when that dropped the continuation.
    bool ApiChosen(CrawlApi api);
    bool Resumable() const { return last_.resumable; }

private:
    CrawlProgress last_;
    QString token_;
    CrawlApi api_ = CrawlApi::V1;
};

} // namespace kalvuna
