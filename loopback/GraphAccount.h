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
            return Answer{.bytes = Serve(request), .stallMs = page ? pageDelayMs_ : 0};
        });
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
    // The page that the cursor after this post begins answers with this instead.
    void AnswerAfter(const QString &post, const QByteArray &answer)
    {
        std::lock_guard lock(mutex_);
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
        if (url.path() != u'/' + account_ + QStringLiteral("/media"))
            return HttpAnswer(404, "unknown");
        const QUrlQuery query(url);
        if (query.queryItemValue(QStringLiteral("access_token")) != token_)
            return HttpAnswer(400, R"({"error":{"message":"Invalid OAuth access token","code":190}})");
        const QString after = query.queryItemValue(QStringLiteral("after"));
        if (special_.contains(after))
            return special_.value(after);
        const qsizetype start = after.isEmpty() ? 0 : posts_.indexOf(after) + 1;
        if (!after.isEmpty() && start == 0)
            return HttpAnswer(400, R"({"error":{"message":"Invalid cursor","code":100}})");
        const int page = int(start / PageSize) + 1;
        pagesAsked_ << page;
        ++pagesInAll_;
        if (limitFrom_ > 0 && page >= limitFrom_) {
            return HttpAnswer(
                400, R"({"error":{"message":"Application request limit reached","code":4}})",
                {"Content-Type: application/json",
                 R"(X-Business-Use-Case-Usage: {"1":[{"type":"instagram","call_count":100,"estimated_time_to_regain_access":)" +
                     QByteArray::number(limitMinutes_) + "}]}"});
        }
        QByteArray data;
        const qsizetype end = std::min(start + PageSize, posts_.size());
        for (qsizetype i = start; i < end; ++i) {
            if (!data.isEmpty())
                data += ',';
            data += R"({"id":")" + posts_[i].toUtf8() + R"(","media_type":"IMAGE","media_url":"https://)" +
                    server_.HostPort().toUtf8() + "/img/" + posts_[i].toUtf8() +
                    R"(.jpg","timestamp":"2020-01-01T00:00:00+0000"})";
        }
        QByteArray page_ = R"({"data":[)" + data + "]";
        if (end < posts_.size()) {
            page_ += R"(,"paging":{"next":"https://)" + server_.HostPort().toUtf8() + "/" + account_.toUtf8() +
                     "/media?fields=id,media_type&limit=50&access_token=" + token_.toUtf8() +
                     "&after=" + posts_[end - 1].toUtf8() + R"("})";
        }
        return HttpAnswer(200, page_ + "}", {"Content-Type: application/json"});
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
    std::atomic<int> pictures_ = 0;
    std::atomic<int> pagesInAll_ = 0;
};

} // namespace kalvuna::loopback
