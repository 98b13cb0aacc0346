#pragma once

#include "crawler/CrawlCommand.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

namespace kalvuna {

class ImageIndex;

// One post of a page: its id and the addresses it lists (an album's children, a video's still).
struct PagePost {
    QString postId;
    QStringList addresses;
    // The address of the page it was read on, without the token; empty when not known.
    QString page{};
};

// The posts of a Graph API page, in its order, each with the lines ParseGraphPage lists for it,
// with or without videos as the crawl lists them; a medium without an id has none. Empty for a
// text that is no such page.
QList<PagePost> PostsOfGraphPage(const QString &pageText, bool videos);
// A version 1 page names no posts that the list keeps: each line stands for a post of its own.
QList<PagePost> PostsOfLines(const QStringList &lines);
// The posts of the page a crawl has just read, for its pageRead: through the Graph API the page in
// the work buffer (with oneMedium, the answer for one medium asked by itself), through version 1
// the `found` lines at the list's end.
QList<PagePost> PostsJustRead(CrawlApi api, bool videos, const LineBuffer &workBuffer, const LineBuffer &resultList,
                              qsizetype found, bool oneMedium = false);

// Whether the folder has a line's picture, so that a daily run need not list it: held in the
// journal, removed by the user, or in a moved folder with its recorded size (its bytes are read
// when a crawl lists it). The one place that says what counts as known.
bool LineIsKnown(const ImageIndex &index, const QString &address);

// Counts known posts in a row, page by page, and says where a daily run may stop: at the end of
// the page on which `inARow` consecutive posts were known, once every post of the failed list
// has been listed again. A post counts once, however many lines it has and however often it
// comes; a post of `covered` (listed to be fetched by its id) counts as known. inARow 0: never.
class KnownStop {
public:
    KnownStop(int inARow, std::function<bool(const QString &address)> known, QSet<QString> failedPosts,
              QSet<QString> covered = {});
    // After a page; true when the crawl may end after it.
    bool PageRead(const QList<PagePost> &posts);

private:
    int inARow_;
    std::function<bool(const QString &)> known_;
    QSet<QString> unlisted_;
    QSet<QString> covered_;
    QSet<QString> counted_;
    int run_ = 0;
    bool reached_ = false;
};

// tmp/failed_posts.txt: the posts a crawl has seen whose lines the folder does not hold yet, one
// a line, CR LF: the post's id and, where known, a TAB and the page it was read on (its address
// without the token). By id, the page it was read on.
using FailedPosts = QHash<QString, QString>;
FailedPosts LoadFailedPosts(const QString &programDir);
// While a crawl runs, after each page: its posts that are not known are added at the file's end,
// so that a run killed before its downloads still leaves them listed. Throws Failure.
void ListUnknownPosts(const QString &programDir, const QList<PagePost> &posts,
                      const std::function<bool(const QString &)> &known);
// After the downloads, or a stop: a post seen by this run leaves the file once all its lines are
// known, and comes in when one is not; one not seen stays, unless `walkedAll` (the account has it
// no more) or it is `gone` (the service said so). The file is replaced whole, or removed when it
// would be empty. Throws Failure.
void UpdateFailedPosts(const QString &programDir, const QList<PagePost> &seen,
                       const std::function<bool(const QString &)> &known, bool walkedAll,
                       const QSet<QString> &gone = {});

} // namespace kalvuna
