#pragma once

#include <QString>
#include <QStringList>

namespace kalvuna {

// One page of an account's media from the Graph API, as JSON:
// {"data": [{"media_type": ..., "media_url": ..., "thumbnail_url": ..., "children": {"data": [...]}}],
//  "paging": {"next": ...}}
struct GraphPage {
    // The pictures in the answer's order: an IMAGE's media_url, a VIDEO's thumbnail_url, each
    // child of a CAROUSEL_ALBUM by the same rule (the album's own media_url only when it has no
    // children); other media are skipped.
    QStringList images;
    // paging.next, empty when there is none.
    QString next;
};

// Throws Failure when the text is not such a page.
GraphPage ParseGraphPage(const QString &text);

// The service's refusal, {"error": {"message": ..., "code": ...}}; code -1 when there is none.
struct GraphError {
    QString message;
    int code = -1;
    // Codes 4, 17, 32 and 613: a rate limit, which a later try may pass.
    bool RateLimited() const;
};
GraphError ParseGraphError(const QString &text);

// "https://" + host + "/" + (account ID, or "me") + "/media?fields=…&limit=50&access_token=" + token.
QString GraphFirstPageAddress(const QString &graphHost, const QString &accountId, const QString &token);

} // namespace kalvuna
