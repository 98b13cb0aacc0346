#pragma once

#include <QString>
#include <QStringList>

namespace kalvuna {

// One page of an account's media from the Graph API, as JSON:
// {"data": [{"media_type": ..., "media_url": ..., "thumbnail_url": ..., "timestamp": ..., "children": {"data": [...]}}],
//  "paging": {"next": ...}}
struct GraphPage {
    // The pictures in the answer's order: an IMAGE's media_url, a VIDEO's thumbnail_url, each
    // child of a CAROUSEL_ALBUM by the same rule (the album's own media_url only when it has no
    // children); other media are skipped, and so is an address longer than MaxGraphAddressLength
    // or holding a control character.
    QStringList images;
    // The post's time of each picture, as the service sent it ("2017-08-31T18:10:00+0000"); a
    // child without one has its album's; empty when there is none, or it holds a control character.
    QStringList timestamps;
    // paging.next, empty when there is none.
    QString next;
};

// Throws Failure when the text is not such a page.
GraphPage ParseGraphPage(const QString &text);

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

} // namespace kalvuna
