#pragma once

#include "app/KnownPosts.h"
#include "crawler/CrawlCommand.h"

#include <QList>
#include <QSet>

#include <functional>

namespace kalvuna {

// What a daily run's crawl may skip.
struct DailyCrawlRules {
    // Known posts in a row after which a stretch is taken as walked; 0: every page.
    int knownInARow = 50;
    // Every page, whatever is known (--auch-entfernte).
    bool walkAll = false;
    // Whether a line's picture is known (LineIsKnown on the journal).
    std::function<bool(const QString &address)> known;
    // tmp/failed_posts.txt as the run found it: through the Graph API each is asked for by itself
    // (by its page where several share one, else by its id); through version 1 the walk does not
    // stop before it has listed them again.
    FailedPosts failedPosts;
};

struct DailyCrawlEnd {
    // How the last of its crawls ended.
    CrawlEnd end = CrawlEnd::Complete;
    // Ended early for a cause the next run may cure (the rate limit, failures a retry may cure,
    // a stop); the place to go on from is kept.
    bool resumable = false;
    // Every page of the account was read by this run, from the top.
    bool walkedAll = false;
    // The posts of every page read, in order, each with its page.
    QList<PagePost> posts;
    // Listed posts the service no longer has.
    QSet<QString> gone;
};

// The crawl of kalvuna --neue-bilder, which keeps what the copy covers rather than how far a walk
// went. It walks the top of the account, then each stretch that tmp/crawl_place.txt keeps (the
// newest first), each until KnownStop says the covered posts begin again, or to the last page
// where nothing below is covered yet; then it asks for each listed post that no walk met. After
// every page it lists the page's posts that are not held (ListUnknownPosts) and keeps the
// stretches as they stand, so that a stop, a cut line or a kill skips nothing; the Complete keys
// are set once no stretch is left and the oldest post was reached. A kept address that does not
// fit its API, host and account is dropped with a line through parts.showMessage.
// parts.pageRead is still called for every page.
DailyCrawlEnd RunDailyCrawl(CrawlParts parts, const DailyCrawlRules &rules);

} // namespace kalvuna
