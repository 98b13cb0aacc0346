#pragma once

#include "app/KnownPosts.h"
#include "crawler/CrawlCommand.h"

#include <QSet>
#include <QString>
#include <functional>
#include <optional>

namespace kalvuna {

// "Crawle Bilder" and "Crawl fortsetzen" of the window: how the last crawl ended, and the token
// and the API it spoke with, which a continuation goes on with. What a crawl walked is recorded
// only once a "Download" or "Neue Bilder ergänzen" of its list has run (ListStored): then its
// posts not stored go to tmp/failed_posts.txt, where it ended early goes to tmp/crawl_place.txt
// (which "Crawl fortsetzen" also offers after a restart), and a walk from the first page to the
// last is recorded as complete. A crawl whose list is never stored leaves both as they were.
class CrawlContinuation {
public:
    // What the crawl commands are handed for a token and an API.
    using PartsFor = std::function<CrawlParts(const QString &token, CrawlApi api)>;

    // Before a new crawl: nothing to go on with, also when the crawl does not start.
    void Forget()
    {
        last_ = {};
        walked_.reset();
    }
    void Crawl(const QString &token, CrawlApi api, const PartsFor &partsFor);
    // Goes on with the last crawl, with the token and API it spoke with; without one, from the
    // kept place of this API and account, with the token and API given.
    void Continue(const QString &token, CrawlApi api, const PartsFor &partsFor);
    // Going on through another API would mix two lists: drops the continuation in memory.
    void ApiChosen(CrawlApi api);
    // Whether there is a crawl to go on with, in memory or kept for this API, account and host.
    bool Resumable(const QString &programDir, CrawlApi api, const QString &accountId, const QString &apiHost) const;
    // After a "Download" or "Neue Bilder ergänzen" of the list: records what the crawls since the
    // last record walked, under the folder's lock, as the journal now holds it. A failure is said
    // through `showMessage`; nothing is recorded when the journal cannot be read.
    void ListStored(const QString &programDir, const std::function<void(const QString &)> &showMessage);

private:
    // What the crawls of the list walked since it was last recorded.
    struct Walked {
        CrawlApi api = CrawlApi::V1;
        QString accountId;
        QString apiHost;
        QString token;
        // The walk began at the account's first page; else at this kept place.
        bool fromTop = false;
        QString startPlace;
        QList<PagePost> posts;
        // The pages read, without the token.
        QSet<QString> pages;
        bool reachedEnd = false;
        // Where it ended early and can go on, without the token; empty otherwise.
        QString next;
    };

    void BeginWalk(const CrawlParts &parts, CrawlApi api, const QString &token);
    // The crawl's parts, with its pages noted in walked_.
    CrawlParts Watched(CrawlParts parts);
    void Ended(const CrawlParts &parts);

    CrawlProgress last_;
    QString token_;
    CrawlApi api_ = CrawlApi::V1;
    std::optional<Walked> walked_;
    QString asked_;
};

} // namespace kalvuna
