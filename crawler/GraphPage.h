#pragma once

#include "platform/files/PostFacts.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace kalvuna {

// One page of an account's media from the Graph API, as JSON:
// {"data": [{"id": ..., "caption": ..., "media_type": ..., "media_product_type": ..., "media_url": ...,
//            "thumbnail_url": ...,
//            "permalink": ..., "timestamp": ..., "children": {"data": [...]}}],
//  "paging": {"next": ...}}
struct GraphPage {
    // The lines in the answer's order: an IMAGE's media_url; a VIDEO's thumbnail_url, then (with
    // videos) its media_url; each child of a CAROUSEL_ALBUM by the same rule (the album's own
    // media_url only when it has no children). Other media are skipped, and so is an address
    // longer than MaxGraphAddressLength or holding a control character.
    QStringList images;
    // The facts of each line, in the same order. A child has its album's post id, permalink and
    // caption, and its album's time when it has none of its own. A field holds what a reader of
    // tmp/scrape_posts.txt gets back: no control characters but TAB, CR and LF, the caption cut
    // to MaxCaptionCodePoints, the token masked. An id or permalink longer than
    // MaxGraphAddressLength stands empty (a child repeats its album's on every line), and so does
    // a time of that length or with a control character (a child's: its album's). A child has its
    // album's product type too; a VIDEO's still without the video's media_url has videoWithheld.
    QList<PostFact> facts;
    // paging.next, empty when there is none.
    QString next;
};

// Throws Failure when the text is not such a page. Without videos, a VIDEO gives its still
// alone. The token, when not empty, is masked in every field of the facts but the address (the
// list keeps its address as found, and looks its facts up by it).
GraphPage ParseGraphPage(const QString &text, bool videos = true, const QString &token = {});

// The service's refusal, {"error": {"message": ..., "code": ...}}; code -1 when there is none.
struct GraphError {
    QString message;
    int code = -1;
    // Codes 4, 17, 32, 613 and 80002 (the per-account throttle): a rate limit, which a later try
    // passes once the service lets the app in again.
    bool RateLimited() const;
};
GraphError ParseGraphError(const QString &text);

inline constexpr qsizetype MaxGraphAddressLength = 4096;
// The largest Graph page the crawl reads; one of 50 media is about 30 KB.
inline constexpr qint64 MaxGraphPageBytes = 4LL * 1024 * 1024;

// "https://" + host + "/" + (account ID, or "me") + "/media?fields=…&limit=50&access_token=" + token.
QString GraphFirstPageAddress(const QString &graphHost, const QString &accountId, const QString &token);
// One medium by its id, with the fields of a page: "https://" + host + "/" + id + "?fields=…&access_token=" + token.
QString GraphMediumAddress(const QString &graphHost, const QString &mediumId, const QString &token);
// The answer for one medium ({"id": …}) as a page of that medium alone; any other text as it is.
QString GraphMediumAsPage(const QString &text);

} // namespace kalvuna
