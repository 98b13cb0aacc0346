#include "app/DailyCrawl.h"

#include "app/CrawlCompletion.h"
#include "crawler/CrawlPlace.h"
#include "crawler/GraphPage.h"
#include "crawler/PageRules.h"
#include "platform/Failure.h"
#include "platform/secrets/TokenMask.h"

#include <QDateTime>

#include <memory>

namespace kalvuna {

namespace {

// The walks and asks of one daily run, page by page.
class DailyWalk {
public:
    DailyWalk(CrawlParts parts, const DailyCrawlRules &rules) : parts_(std::move(parts)), rules_(rules) {}
    DailyCrawlEnd Run();

private:
    enum class Mode { Walk, AskPage, AskMedium };

    void LoadPlaces();
    void PageAsked(int page);
    void PageRead(int page, qsizetype found, qsizetype total);
    void WalkPageRead(const QList<PagePost> &posts);
    // Whether the stretch being walked ends where covered posts begin again.
    bool Bounded() const { return complete_ || bounded_ || endReached_ || at_ < places_.size() - 1; }
    // The stretches as they stand, and the page's posts that are not held yet: what a kill leaves.
    void KeepState(const QList<PagePost> &posts);
    void KeepPlaces();
    // A walk of the stretch at_, from its address; false when it ended early (result_ says how).
    bool WalkStretch(bool top);
    // The listed posts that no walk met, by their pages where several share one, else by their ids.
    void AskListed();
    // One page or medium asked for by itself; false when the run must end (result_ says how).
    bool Ask(Mode mode, const QString &address, const QString &id = {});
    void Ended(const CrawlProgress &progress);
    QString Clean(const QString &address) const { return KeptAddress(address, parts_.token); }
    bool Graph() const { return parts_.api == CrawlApi::Graph; }

    CrawlParts parts_;
    const DailyCrawlRules &rules_;
    std::function<void(int)> showPage_;
    std::function<void(int, qsizetype, qsizetype)> pageRead_;
    int waitedMinutes_ = 0;
    CrawlProgress progress_;
    DailyCrawlEnd result_;

    // The stretches no run has covered yet, the newest first; while a stretch is walked, at_ is
    // its place in the list and its address where the walk stands.
    QStringList places_;
    qsizetype at_ = 0;
    bool bounded_ = false;
    bool complete_ = false;
    bool endReached_ = false;
    QSet<QString> listed_;

    Mode mode_ = Mode::Walk;
    bool top_ = true;
    bool firstOfStretch_ = true;
    std::unique_ptr<KnownStop> knownStop_;
    QString asked_;
    QString askedId_;
    QSet<QString> pagesRead_;
    QString first_;
};

void DailyWalk::LoadPlaces()
{
    const QString &dir = parts_.programDir;
    QStringList dropped;
    std::optional<CrawlPlace> place = CrawlPlace::Load(dir, parts_.apiHost, &dropped);
    QString why;
    if (place && !place->UsableFor(parts_.api, parts_.accountId, QDateTime::currentDateTimeUtc(), &why)) {
        parts_.showMessage(QStringLiteral("Die gemerkte Stelle des Crawls wird verworfen: ") + why + u'.');
        CrawlPlace::Drop(dir);
        return;
    }
    for (const QString &address : dropped)
        parts_.showMessage(QStringLiteral("Die gemerkte Stelle ") + MaskedToken(address, parts_.token) +
                           QStringLiteral(" passt nicht zu Host, Account und Schnittstelle und wird verworfen."));
    if (!place)
        return;
    places_ = place->addresses;
    bounded_ = place->bounded;
}

void DailyWalk::PageAsked(int page)
{
    asked_ = parts_.nextAddress();
    if (showPage_)
        showPage_(page);
}

void DailyWalk::PageRead(int page, qsizetype found, qsizetype total)
{
    if (pageRead_)
        pageRead_(page, found, total);
    QList<PagePost> posts =
        PostsJustRead(parts_.api, parts_.videos, parts_.workBuffer, parts_.resultList, found, mode_ == Mode::AskMedium);
    const QString page_ = Clean(asked_);
    for (PagePost &post : posts)
        post.page = mode_ == Mode::AskMedium ? rules_.failedPosts.value(askedId_) : page_;
    result_.posts += posts;
    pagesRead_.insert(page_);
    if (mode_ != Mode::Walk) {
        parts_.setNextAddress(Finished);
        return;
    }
    WalkPageRead(posts);
}

void DailyWalk::WalkPageRead(const QList<PagePost> &posts)
{
    // An empty page where a kept place points: the cursor is no longer good.
    if (!top_ && firstOfStretch_ && posts.isEmpty()) {
        places_.removeAt(at_);
        parts_.setNextAddress(Finished);
        KeepPlaces();
        return;
    }
    firstOfStretch_ = false;
    // A stretch further down that this walk has come to is walked on by it.
    const QString here = Clean(asked_);
    for (qsizetype j = places_.size() - 1; j > at_; --j) {
        if (places_[j] == here)
            places_.removeAt(j);
    }
    const bool stopHere = knownStop_->PageRead(posts) && Bounded();
    const QString next = parts_.nextAddress();
    if (next == Finished) {
        endReached_ = true;
        // From the account's first page to its last in this run.
        result_.walkedAll = top_;
        places_ = places_.first(at_);
    } else if (stopHere || (!top_ && pagesRead_.contains(Clean(next)))) {
        // Covered posts again, or a page this run has read already: the stretch is whole.
        places_.removeAt(at_);
        parts_.setNextAddress(Finished);
    } else {
        places_[at_] = Clean(next);
    }
    KeepState(posts);
}

void DailyWalk::KeepState(const QList<PagePost> &posts)
{
    try {
        // Listed first: a place that has moved on never skips a post that is not held.
        QList<PagePost> unlisted;
        for (const PagePost &post : posts) {
            if (!listed_.contains(post.postId))
                unlisted << post;
        }
        ListUnknownPosts(parts_.programDir, unlisted, rules_.known);
    } catch (const Failure &failure) {
        parts_.showMessage(WithFinalPeriod(failure.Message()));
    }
    KeepPlaces();
}

void DailyWalk::KeepPlaces()
{
    // The account's first page is where every run begins anyway.
    QStringList kept = places_;
    kept.removeAll(Clean(first_));
    try {
        CrawlPlace::Keep(parts_.programDir, parts_.api, parts_.accountId, kept, complete_ || bounded_ || endReached_,
                         parts_.token);
    } catch (const Failure &failure) {
        parts_.showMessage(WithFinalPeriod(failure.Message()));
    }
}

void DailyWalk::Ended(const CrawlProgress &progress)
{
    result_.end = progress.end;
    result_.resumable = progress.resumable;
}

bool DailyWalk::WalkStretch(bool top)
{
    top_ = top;
    mode_ = Mode::Walk;
    firstOfStretch_ = true;
    // Posts listed to be asked for by their ids count as covered; through version 1 the walk has
    // to list them again.
    knownStop_ = std::make_unique<KnownStop>(rules_.walkAll ? 0 : rules_.knownInARow, rules_.known,
                                             Graph() ? QSet<QString>{} : listed_, Graph() ? listed_ : QSet<QString>{});
    const QString start = places_[at_];
    if (top) {
        progress_ = RunCrawl(parts_);
    } else {
        parts_.setNextAddress(WithAccessToken(start, parts_.token));
        progress_ = ContinueCrawl(parts_, progress_);
    }
    Ended(progress_);
    if (progress_.end == CrawlEnd::Complete)
        return true;
    if (!progress_.resumable) {
        // Refused (a 4xx other than the rate limit) or not a page. Nothing is lost where the walk had
        // not moved from the account's first page; else where that stretch ends is not known.
        const bool moved = at_ < places_.size() && places_[at_] != Clean(first_);
        if (at_ < places_.size())
            places_.removeAt(at_);
        if (moved || !top) {
            // Where that stretch ends is not known any more: the next run walks every page again.
            places_.clear();
            try {
                crawl_completion::Clear(parts_.programDir);
            } catch (const Failure &) {}
        }
    }
    KeepPlaces();
    return false;
}

bool DailyWalk::Ask(Mode mode, const QString &address, const QString &id)
{
    mode_ = mode;
    askedId_ = id;
    parts_.setNextAddress(address);
    parts_.mediumMayBeGone = true;
    progress_ = ContinueCrawl(parts_, progress_);
    parts_.mediumMayBeGone = false;
    if (progress_.gone) {
        if (mode == Mode::AskMedium)
            result_.gone.insert(id);
        return true;
    }
    if (progress_.end != CrawlEnd::Complete) {
        Ended(progress_);
        return false;
    }
    return true;
}

void DailyWalk::AskListed()
{
    QSet<QString> met;
    for (const PagePost &post : std::as_const(result_.posts))
        met.insert(post.postId);
    // By page, where a page holds several: one request instead of one a post.
    QHash<QString, QStringList> byPage;
    QStringList byId;
    for (auto each = rules_.failedPosts.cbegin(); each != rules_.failedPosts.cend(); ++each) {
        if (met.contains(each.key()))
            continue;
        if (!each.value().isEmpty() && AddressFits(each.value(), parts_.api, parts_.apiHost, parts_.accountId))
            byPage[each.value()] << each.key();
        else
            byId << each.key();
    }
    QStringList pages = byPage.keys();
    pages.sort();
    for (const QString &page : std::as_const(pages)) {
        if (byPage.value(page).size() < 2) {
            byId += byPage.value(page);
            continue;
        }
        const qsizetype before = result_.posts.size();
        if (!Ask(Mode::AskPage, WithAccessToken(page, parts_.token)))
            return;
        for (qsizetype i = before; i < result_.posts.size(); ++i)
            met.insert(result_.posts[i].postId);
        // Moved to another page meanwhile, or the page is gone: by id.
        for (const QString &id : byPage.value(page)) {
            if (!met.contains(id))
                byId << id;
        }
    }
    byId.sort();
    for (const QString &id : std::as_const(byId)) {
        if (!Ask(Mode::AskMedium, GraphMediumAddress(parts_.apiHost, id, parts_.token), id))
            return;
    }
}

DailyCrawlEnd DailyWalk::Run()
{
    // One budget for the rate limit's waits of every crawl of the run.
    parts_.rateLimitWaitedMinutes = &waitedMinutes_;
    showPage_ = parts_.showPage;
    pageRead_ = parts_.pageRead;
    parts_.showPage = [this](int page) { PageAsked(page); };
    parts_.pageRead = [this](int page, qsizetype found, qsizetype total) { PageRead(page, found, total); };
    first_ = Graph() ? GraphFirstPageAddress(parts_.apiHost, parts_.accountId, parts_.token)
                     : FirstPageAddress(parts_.apiHost, parts_.accountId, parts_.token);
    const QList<QString> listed = rules_.failedPosts.keys();
    listed_ = QSet<QString>(listed.begin(), listed.end());

    LoadPlaces();
    complete_ = crawl_completion::IsComplete(parts_.programDir, parts_.api, parts_.accountId);
    // The top of the account is a stretch like the others, the newest.
    places_.prepend(Clean(first_));
    at_ = 0;
    if (!WalkStretch(true))
        return std::move(result_);
    while (!places_.isEmpty()) {
        at_ = 0;
        // A page this run has read already: that stretch was walked on by a walk above it.
        if (pagesRead_.contains(places_[0])) {
            places_.removeFirst();
            continue;
        }
        const qsizetype before = places_.size();
        if (!WalkStretch(false))
            return std::move(result_);
        // Every walk that ends takes its stretch off the list; this one is never walked twice.
        if (places_.size() == before)
            places_.removeFirst();
    }
    KeepPlaces();
    if (complete_ || bounded_ || endReached_)
        crawl_completion::Set(parts_.programDir, parts_.api, parts_.accountId);
    if (Graph())
        AskListed();
    return std::move(result_);
}

} // namespace

DailyCrawlEnd RunDailyCrawl(CrawlParts parts, const DailyCrawlRules &rules)
{
    return DailyWalk(std::move(parts), rules).Run();
}

} // namespace kalvuna
