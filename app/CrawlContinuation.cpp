#include "app/CrawlContinuation.h"

#include "app/CrawlCompletion.h"
#include "crawler/CrawlPlace.h"
#include "crawler/PageRules.h"
#include "downloader/ImageIndex.h"
#include "downloader/ImagesFolder.h"
#include "platform/Failure.h"

#include <utility>

namespace kalvuna {

namespace {

std::optional<CrawlPlace> UsablePlace(const QString &programDir, CrawlApi api, const QString &accountId,
                                      const QString &apiHost)
{
    std::optional<CrawlPlace> place = CrawlPlace::Load(programDir, apiHost);
    if (place && (!place->UsableFor(api, accountId, QDateTime::currentDateTimeUtc()) || place->addresses.isEmpty()))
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

void CrawlContinuation::BeginWalk(const CrawlParts &parts, CrawlApi api, const QString &token)
{
    walked_ = Walked{};
    walked_->api = api;
    walked_->accountId = parts.accountId;
    walked_->apiHost = parts.apiHost;
    walked_->token = token;
}

CrawlParts CrawlContinuation::Watched(CrawlParts parts)
{
    const auto showPage = parts.showPage;
    parts.showPage = [this, showPage, next = parts.nextAddress](int page) {
        asked_ = next();
        if (showPage)
            showPage(page);
    };
    const auto pageRead = parts.pageRead;
    parts.pageRead = [this, pageRead, api = parts.api, videos = parts.videos, &work = parts.workBuffer,
                      &list = parts.resultList](int page, qsizetype found, qsizetype total) {
        if (pageRead)
            pageRead(page, found, total);
        if (!walked_)
            return;
        QList<PagePost> posts = PostsJustRead(api, videos, work, list, found);
        const QString here = KeptAddress(asked_, walked_->token);
        for (PagePost &post : posts)
            post.page = here;
        walked_->posts += posts;
        walked_->pages.insert(here);
    };
    return parts;
}

void CrawlContinuation::Crawl(const QString &token, CrawlApi api, const PartsFor &partsFor)
{
    token_ = token;
    api_ = api;
    const CrawlParts parts = partsFor(token_, api_);
    const FolderLock lock(parts.programDir);
    if (Refused(lock, parts))
        return;
    BeginWalk(parts, api, token);
    walked_->fromTop = true;
    last_ = RunCrawl(Watched(parts));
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
        BeginWalk(parts, api, token);
        walked_->startPlace = place->addresses.first();
        parts.setNextAddress(WithAccessToken(place->addresses.first(), token));
        last_ = ContinueCrawl(Watched(parts), CrawlProgress{});
        Ended(parts);
        return;
    }
    const CrawlParts parts = partsFor(token_, api_);
    const FolderLock lock(parts.programDir);
    if (Refused(lock, parts))
        return;
    // The list was stored and recorded since: this walk goes on from where that record ends.
    if (!walked_) {
        BeginWalk(parts, api_, token_);
        walked_->startPlace = KeptAddress(parts.nextAddress(), token_);
    }
    walked_->next.clear();
    const CrawlProgress before = std::exchange(last_, {});
    last_ = ContinueCrawl(Watched(parts), before);
    Ended(parts);
}

void CrawlContinuation::Ended(const CrawlParts &parts)
{
    if (!walked_)
        return;
    walked_->reachedEnd = last_.end == CrawlEnd::Complete;
    if (last_.resumable && parts.nextAddress() != Finished)
        walked_->next = KeptAddress(parts.nextAddress(), walked_->token);
}

void CrawlContinuation::ListStored(const QString &programDir, const std::function<void(const QString &)> &showMessage)
{
    if (!walked_ || programDir.isEmpty())
        return;
    const FolderLock lock(programDir);
    if (!lock.Refusal().isEmpty())
        return;
    const Walked walked = *std::exchange(walked_, std::nullopt);
    ImageIndex index(programDir);
    try {
        index.Load();
    } catch (const Failure &) {
        // The command has said why; what the walk covered is not known.
        return;
    }
    try {
        UpdateFailedPosts(
            programDir, walked.posts, [&](const QString &address) { return LineIsKnown(index, address); },
            walked.fromTop && walked.reachedEnd);

        std::optional<CrawlPlace> kept = UsablePlace(programDir, walked.api, walked.accountId, walked.apiHost);
        QStringList places = kept ? kept->addresses : QStringList{};
        bool bounded = kept && kept->bounded;
        const qsizetype start = walked.fromTop ? 0 : std::max<qsizetype>(0, places.indexOf(walked.startPlace));
        // A kept stretch that this walk came to was walked on by it, to where this walk ended: that
        // is known only once it reached the end or can go on.
        if (walked.reachedEnd || !walked.next.isEmpty()) {
            if (!walked.fromTop)
                places.removeAll(walked.startPlace);
            for (const QString &page : walked.pages)
                places.removeAll(page);
        }
        if (walked.reachedEnd) {
            places = places.first(std::min(start, places.size()));
            bounded = true;
        } else if (!walked.next.isEmpty()) {
            places.insert(std::min(start, places.size()), walked.next);
        }
        CrawlPlace::Keep(programDir, walked.api, walked.accountId, places, bounded, walked.token);
        if (places.isEmpty() && (bounded || crawl_completion::IsComplete(programDir, walked.api, walked.accountId)))
            crawl_completion::Set(programDir, walked.api, walked.accountId);
    } catch (const Failure &failure) {
        // The copy is whole; only the next run's short cut is lost.
        showMessage(WithFinalPeriod(failure.Message()));
    }
}

void CrawlContinuation::ApiChosen(CrawlApi api)
{
    if (api != api_) {
        last_.resumable = false;
        walked_.reset();
    }
}

bool CrawlContinuation::Resumable(const QString &programDir, CrawlApi api, const QString &accountId,
                                  const QString &apiHost) const
{
    // A walk whose list is not stored yet goes on only where it ended itself.
    return last_.resumable ||
           (!walked_ && !programDir.isEmpty() && UsablePlace(programDir, api, accountId, apiHost).has_value());
}

} // namespace kalvuna
