#pragma once

#include "app/KnownPosts.h"
#include "crawler/CrawlCommand.h"

#include <QList>
#include <QSet>

#include <functional>

namespace kalvuna {

// What a daily run's crawl may skip.
struct DailyCrawlRules {
    // Known posts in a row after which the top of the account is taken as walked; 0: every page.
    int knownInARow = 50;
    // Every page, whatever is known (--auch-entfernte).
    bool walkAll = false;
    // Whether a line's picture is known (LineIsKnown on the journal).
    std::function<bool(const QString &address)> known;
    // Posts whose lines failed before: the crawl does not stop before it has listed them again.
    QSet<QString> failedPosts;
};

struct DailyCrawlEnd {
    // How the last of its crawls ended.
    CrawlEnd end = CrawlEnd::Complete;
    // Ended early for a cause the next run may cure (the rate limit, failures a retry may cure,
    // a stop); the place to go on from is kept.
    bool resumable = false;
    // Every page of the account was read by this run, from the top.
    bool walkedAll = false;
    // The posts of every page read, in order.
    QList<PagePost> posts;
};

// The crawl of kalvuna --neue-bilder. After a complete walk (crawl_completion), or while a kept
// place (CrawlPlace) waits, it takes the new posts from the top until KnownStop says they end,
// then goes on from the kept place to the last page; otherwise it walks every page. It keeps,
// drops and uses tmp/crawl_place.txt, and sets the Complete keys once the last page is reached
// with nothing unfinished. parts.pageRead is still called for every page.
DailyCrawlEnd RunDailyCrawl(CrawlParts parts, const DailyCrawlRules &rules);

} // namespace kalvuna
