#pragma once

#include "platform/LineBuffer.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <functional>

namespace kalvuna {

class HttpClient;
class PostFacts;
class StopSignal;

// Which of the service's APIs a crawl speaks: version 1, or the Graph API of today.
enum class CrawlApi { V1, Graph };

// The longest wait for the Graph API's rate limit in one crawl, in minutes, and the first wait
// when the service announces none (doubled on each further refusal of the same page).
inline constexpr int CrawlRateLimitBudgetMinutes = 60;
inline constexpr int CrawlRateLimitFirstWaitMinutes = 5;
// The longest announced wait taken as given: the service's budget is a rolling day.
inline constexpr int CrawlLongestAnnouncedMinutes = 24 * 60;

// What the crawl command works on. The window hands over its controls and its client; a test
// hands over its own, and may shorten the pauses between tries.
struct CrawlParts {
    LineBuffer &workBuffer;                              // Memo1
    LineBuffer &resultList;                              // Memo2
    std::function<QString()> nextAddress;                // reads Edit1
    std::function<void(const QString &)> setNextAddress; // writes Edit1
    QString accountId;                                   // Edit2
    QString token;                                       // Edit3
    HttpClient &http;                                    // IdHTTP1
    std::function<void(const QString &)> setCaption;     // repaints at once
    std::function<void(const QString &)> showMessage;    // returns once the box is closed
    std::function<void(int milliseconds)> pause;         // throws Stopped on a stop
    QString programDir;                                  // ends with the separator
    QString programTitle;
    QString apiHost;
    const StopSignal *stop = nullptr;                 // ends the crawl early
    std::function<void(int page)> showPage = nullptr; // the page about to be asked for
    CrawlApi api = CrawlApi::V1;                      // apiHost is that API's host
    int minuteMs = 60'000;                            // a minute of the rate limit's waits
    // A page has been read: its number, its pictures, all so far (duplicates included).
    std::function<void(int page, qsizetype found, qsizetype total)> pageRead = nullptr;
    // The facts of every line a Graph crawl lists: emptied by a crawl, added to by its
    // continuation; null: they stand only in tmp/scrape_posts.txt.
    PostFacts *facts = nullptr;
    // "Videos mitnehmen": a Graph crawl lists each video after its still; off: the still alone.
    bool videos = true;
    // The longest wait for the rate limit in all, in minutes.
    int rateLimitBudgetMinutes = CrawlRateLimitBudgetMinutes;
    // The minutes waited so far, for a budget shared by several crawls of one run; null: each
    // crawl has a budget of its own.
    int *rateLimitWaitedMinutes = nullptr;
    // A medium or a page asked for by itself: the service's "does not exist" (Graph error 100)
    // ends the crawl quietly, with CrawlProgress::gone, since the post has left the account.
    bool mediumMayBeGone = false;
    // Each second of a rate-limit wait, with the seconds left of it and its length; null: the
    // countdown in the caption.
    std::function<void(int secondsLeft, int seconds)> rateLimitTick = nullptr;
    // The message when a wait would pass the budget, for its announced end; null: the window's.
    std::function<QString(const QDateTime &until)> rateLimitEnd = nullptr;
};

// How a crawl ended: every page read, stopped, or cut short by a failure it has told of.
enum class CrawlEnd { Complete, Stopped, Failed };

// How a crawl ended, as far as "Crawl fortsetzen" and a run without a window need to know.
struct CrawlProgress {
    // Ended early with the next address still in Edit1: a stop, a page whose tries ran out on
    // failures that a retry may cure, or the rate limit's budget used up.
    bool resumable = false;
    // The page number of every address read, so that the loop guard covers a continuation too.
    QHash<QString, int> pagesRead;
    // The number of the page in Edit1.
    int nextPage = 1;
    // Ended on the rate limit, whose next wait would have passed the budget.
    bool rateLimited = false;
    // With mediumMayBeGone: the service no longer has what was asked for.
    bool gone = false;
    CrawlEnd end = CrawlEnd::Complete;
};

// Tries of one page before the crawl stops, and the pauses before the second and later tries.
inline constexpr int CrawlMaxTries = 5;
inline constexpr int CrawlRetryPausesMs[CrawlMaxTries - 1] = {1000, 2000, 4000, 8000};
// The longest Retry-After of a 429 or 503 that the crawl waits for.
inline constexpr int CrawlMaxRetryAfterSeconds = 120;

// "https://" + host + "/v1/users/" + account ID + "/media/recent/?access_token=" + token.
QString FirstPageAddress(const QString &apiHost, const QString &accountId, const QString &token);

// Requests every page of the account's recent media, collects the image addresses in the
// result list, writes tmp/scrape_tmp.txt and tmp/scrape_finish.txt after every page and removes
// duplicates at the end. A page that cannot be had, or a next link back to a page already
// read, ends the crawl with a message; a stop ends it quietly, the list kept. Every crawl first
// removes tmp/scrape_posts.txt and the older tmp/scrape_dates.txt; a Graph crawl writes the
// facts of its lines to the first (anew at its first page read, appended after each later one),
// keeps them in `facts`, and waits out the rate limit.
CrawlProgress RunCrawl(const CrawlParts &parts);

// Goes on from the address in Edit1 after a crawl that ended early: appends to the list as it
// stands, to the working files and to the facts, and removes duplicates across the whole list at
// the end.
CrawlProgress ContinueCrawl(const CrawlParts &parts, const CrawlProgress &before);

// Minutes to wait after a rate-limit refusal: the largest estimated_time_to_regain_access in the
// X-Business-Use-Case-Usage header's value, clamped to 1 to CrawlLongestAnnouncedMinutes; 0 when
// it names none above 0.
int AnnouncedWaitMinutes(const QByteArray &usageHeader);

// The time left of a wait: MM:SS, and H:MM:SS from an hour on.
QString RateLimitCountdown(int seconds);

} // namespace kalvuna
