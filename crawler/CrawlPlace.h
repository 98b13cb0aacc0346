#pragma once

#include "crawler/CrawlCommand.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace kalvuna {

// tmp/crawl_place.txt: where a walk that ended before the account's last page goes on. Three
// lines, CR LF each: the API ("graph" or "v1"), the account ID, and the next page's address
// without its access_token, which is added again when the place is used, so that a token renewed
// between two runs does no harm.
struct CrawlPlace {
    CrawlApi api = CrawlApi::V1;
    QString accountId;
    QString address;
    // When it was kept (the file's time).
    QDateTime kept;

    // The service advises against keeping cursors longer.
    static constexpr qint64 MaxAgeSeconds = 7 * 24 * 3600;
    // Whether the place belongs to this API and account, points to its host (the token is added
    // to the address, so it never goes elsewhere), and is young enough to use.
    bool UsableFor(CrawlApi forApi, const QString &forAccount, const QString &apiHost, const QDateTime &now) const;
    // The address with the token in it.
    QString AddressWith(const QString &token) const;

    // Reads the file; nullopt when it is missing, unreadable or not of this form.
    static std::optional<CrawlPlace> Load(const QString &programDir);
    // Replaces the file whole. The address given may hold the token; it never reaches the file.
    // Throws Failure.
    static void Keep(const QString &programDir, CrawlApi api, const QString &accountId, const QString &address,
                     const QString &token);
    static void Drop(const QString &programDir);
};

// The address without its access_token parameter.
QString WithoutAccessToken(const QString &address);

QString CrawlApiName(CrawlApi api); // "graph", "v1"

} // namespace kalvuna
