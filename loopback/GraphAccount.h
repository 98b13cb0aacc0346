#pragma once

#include "loopback/LoopbackServer.h"

#include <QHash>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

namespace kalvuna::loopback {

// The Graph API of one account on loopback, as the service pages it: 50 posts a page, the next
// page after the cursor of the last post, so that a cursor stays good while the account grows.
// Posts can be added at the top, pinned, and given a rate limit from a page on.
class GrowingAccount {
public:
    static constexpr int PageSize = 50;

    GrowingAccount(int posts, QString account, QString token, int pageDelayMs = 0)
        : account_(std::move(account)), token_(std::move(token)), pageDelayMs_(pageDelayMs)
    {
        for (int i = posts; i >= 1; --i)
            posts_ << QStringLiteral("p%1").arg(i);
        server_.SetHandler([this](const Request &request) {
            const bool page = request.target.startsWith("/" + account_.toUtf8() + "/media");
            QByteArray bytes = Serve(request);
            if (bytes.isEmpty())
                return Answer{.bytes = {}, .close = true};
            return Answer{.bytes = bytes, .stallMs = page ? pageDelayMs_ : 0};
        });
    }

    // Every n-th post becomes a video with its still (its id ends in "v").
    void VideosEvery(int n)
    {
        std::lock_guard lock(mutex_);
        for (QString &post : posts_) {
            if (post.mid(1).toInt() % n == 0 && !post.endsWith(u'v'))
                post += u'v';
        }
    }
    void AddNew(int count)
    {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < count; ++i)
            posts_.insert(pinned_, QStringLiteral("n%1").arg(++added_));
    }
    // Moves three old posts to the top, as the service shows pinned ones.
    void PinThreeOld()
    {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < 3; ++i)
            posts_.prepend(posts_.takeAt(posts_.size() / 2));
        pinned_ = 3;
    }
    // From this page of the current list on, every page is refused for the rate limit, with this
    // wait announced in minutes; 0: none.
    void RateLimitFrom(int page, int minutes)
    {
        std::lock_guard lock(mutex_);
        limitFrom_ = page;
        limitMinutes_ = minutes;
    }
    // The next `requests` requests for pages or media are answered, every later one is refused
    // for the rate limit with this wait announced, as when the app's calls of the hour are used
    // up; with `lifts`, the refusal comes once and the next `requests` are answered again. -1: no
    // budget.
    void RequestBudget(int requests, int minutes, bool lifts = false)
    {
        std::lock_guard lock(mutex_);
        budget_ = requests;
        budgetLeft_ = requests;
        limitMinutes_ = minutes;
        budgetLifts_ = lifts;
    }
    void FailPicture(const QString &post)
    {
        std::lock_guard lock(mutex_);
        failing_ = post;
    }
    // Called, before the answer, when this post's picture is asked for; an empty post: never.
    void WhenPictureAsked(const QString &post, std::function<void()> act)
    {
        std::lock_guard lock(mutex_);
        watched_ = post;
        act_ = std::move(act);
    }
    // Called, before the answer, each time this page of the current list is asked for; 0: never.
    void WhenPageAsked(int page, std::function<void()> act)
    {
        std::lock_guard lock(mutex_);
        watchedPage_ = page;
        pageAct_ = std::move(act);
    }
    // From this page of the current list on, every page request finds its connection closed
    // without an answer, as on a line that dropped; 0: none.
    void DropLineFrom(int page)
    {
        std::lock_guard lock(mutex_);
        dropFrom_ = page;
    }
    // The post leaves the account, as when its owner deletes it.
    void Delete(const QString &post)
    {
        std::lock_guard lock(mutex_);
        posts_.removeAll(post);
    }
    // Each post's medium asked for by itself since the last call, by its id.
    QStringList TakeMediaAsked()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(mediaAsked_, {});
    }
    // The page that the cursor after this post begins answers with this instead; empty: as usual again.
    void AnswerAfter(const QString &post, const QByteArray &answer)
    {
        std::lock_guard lock(mutex_);
        if (answer.isEmpty())
            special_.remove(post);
        else
            special_[post] = answer;
    }
    // The pages asked for since the last call, by their number in the current list.
    QList<int> TakePagesAsked()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(pagesAsked_, {});
    }
    int PictureRequests() const { return pictures_; }
    // Page requests since the start.
    int PagesAskedInAll() const { return pagesInAll_; }
    // Requests for a medium by its id since the start.
    int MediaAskedInAll() const { return mediaInAll_; }
    QString HostPort() const { return server_.HostPort(); }
    QString CursorOfPage(int page) const { return posts_[(page - 1) * PageSize - 1]; }
    int Posts() const { return int(posts_.size()); }
    QString Post(int at) const { return posts_[at]; }

private:
    QByteArray Serve(const Request &request)
    {
        std::lock_guard lock(mutex_);
        const QUrl url(QStringLiteral("https://h") + QString::fromUtf8(request.target));
        if (url.path().startsWith(QStringLiteral("/img/"))) {
            ++pictures_;
            const QString post = url.path().section(u'/', 2).section(u'.', 0, 0);
            if (!watched_.isEmpty() && post == watched_ && act_)
                act_();
            if (post == failing_)
                return HttpAnswer(404, "gone");
            return HttpAnswer(200, "picture " + post.toUtf8());
        }
        const QUrlQuery query(url);
        if (query.queryItemValue(QStringLiteral("access_token")) != token_)
            return HttpAnswer(400, R"({"error":{"message":"Invalid OAuth access token","code":190}})");
        if (url.path() != u'/' + account_ + QStringLiteral("/media")) {
            // One medium by its id, as the service answers it.
            const QString id = url.path().mid(1);
            mediaAsked_ << id;
            ++mediaInAll_;
            if (OverBudget())
                return RateLimitAnswer();
            if (!posts_.contains(id))
                return HttpAnswer(
                    400, R"({"error":{"message":"Unsupported get request. Object does not exist","code":100}})",
                    {"Content-Type: application/json"});
            return HttpAnswer(200, Medium(id), {"Content-Type: application/json"});
        }
        const QString after = query.queryItemValue(QStringLiteral("after"));
        if (special_.contains(after))
            return special_.value(after);
        const qsizetype start = after.isEmpty() ? 0 : posts_.indexOf(after) + 1;
        if (!after.isEmpty() && start == 0)
            return HttpAnswer(400, R"({"error":{"message":"Invalid cursor","code":100}})");
        const int page = int(start / PageSize) + 1;
        pagesAsked_ << page;
        ++pagesInAll_;
        if (watchedPage_ == page && pageAct_)
            pageAct_();
        if (OverBudget())
            return RateLimitAnswer();
        if (dropFrom_ > 0 && page >= dropFrom_)
            return {};
        if (limitFrom_ > 0 && page >= limitFrom_)
            return RateLimitAnswer();
        QByteArray data;
        const qsizetype end = std::min(start + PageSize, posts_.size());
        for (qsizetype i = start; i < end; ++i) {
            if (!data.isEmpty())
                data += ',';
            data += Medium(posts_[i]);
        }
        QByteArray page_ = R"({"data":[)" + data + "]";
        if (end < posts_.size()) {
            // The token first, as the service writes its links.
            page_ += R"(,"paging":{"next":"https://)" + server_.HostPort().toUtf8() + "/" + account_.toUtf8() +
                     "/media?access_token=" + token_.toUtf8() +
                     "&fields=id,media_type&limit=50&after=" + posts_[end - 1].toUtf8() + R"("})";
        }
        return HttpAnswer(200, page_ + "}", {"Content-Type: application/json"});
    }

    bool OverBudget()
    {
        if (budget_ < 0 || budgetLeft_-- > 0)
            return false;
        // Lifted: the try after the refusal passes, at least.
        if (budgetLifts_)
            budgetLeft_ = std::max(budget_, 1);
        return true;
    }

    QByteArray RateLimitAnswer() const
    {
        return HttpAnswer(
            400, R"({"error":{"message":"Application request limit reached","code":4}})",
            {"Content-Type: application/json",
             R"(X-Business-Use-Case-Usage: {"1":[{"type":"instagram","call_count":100,"estimated_time_to_regain_access":)" +
                 QByteArray::number(limitMinutes_) + "}]}"});
    }

    // A post's medium: a picture, or for a post whose id ends in "v" a video with its still.
    QByteArray Medium(const QString &post) const
    {
        const QByteArray id = post.toUtf8();
        const QByteArray base = "https://" + server_.HostPort().toUtf8() + "/img/" + id;
        if (post.endsWith(u'v'))
            return R"({"id":")" + id + R"(","media_type":"VIDEO","media_url":")" + base + R"(.mp4","thumbnail_url":")" +
                   base + R"(.jpg","timestamp":"2020-01-01T00:00:00+0000"})";
        return R"({"id":")" + id + R"(","media_type":"IMAGE","media_url":")" + base +
               R"(.jpg","timestamp":"2020-01-01T00:00:00+0000"})";
    }

    QString account_;
    QString token_;
    int pageDelayMs_;
    LoopbackServer server_;
    std::mutex mutex_;
    QStringList posts_;
    int added_ = 0;
    int pinned_ = 0;
    int limitFrom_ = 0;
    int limitMinutes_ = 0;
    QString failing_;
    QString watched_;
    std::function<void()> act_;
    QHash<QString, QByteArray> special_;
    QList<int> pagesAsked_;
    QStringList mediaAsked_;
    int watchedPage_ = 0;
    std::function<void()> pageAct_;
    int dropFrom_ = 0;
    int budget_ = -1;
    int budgetLeft_ = 0;
    bool budgetLifts_ = false;
    std::atomic<int> pictures_ = 0;
    std::atomic<int> pagesInAll_ = 0;
    std::atomic<int> mediaInAll_ = 0;
};

} // namespace kalvuna::loopback
