#pragma once

#include "crawler/CrawlCommand.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace kalvuna {

// tmp/crawl_place.txt: where the walks that ended before the account's last page go on, the
// stretches of the account that no run has covered yet. CR LF after each line: the API ("graph"
// or "v1"), the account ID, then one address a stretch, the newest first, and, once a walk has
// reached the account's oldest post, the line "bounded". An address is kept as the service wrote
// it, the access_token's value taken out and put back in its place when used, so that a renewed
// token does no harm and the address read again is the one the service links to.
struct CrawlPlace {
    CrawlApi api = CrawlApi::V1;
    QString accountId;
    QStringList addresses;
    // The oldest post was reached: every stretch ends where the posts a run covered begin. Else
    // the last stretch runs to the account's end.
    bool bounded = false;
    // When it was kept (the file's time).
    QDateTime kept;

    // The service advises against keeping cursors longer.
    static constexpr qint64 MaxAgeSeconds = 7 * 24 * 3600;
    // Whether the place belongs to this API and account and is young enough to use; a place that
    // is not is said in `why`.
    bool UsableFor(CrawlApi forApi, const QString &forAccount, const QDateTime &now, QString *why = nullptr) const;

    // Reads the file, keeping only the addresses that fit this API, host and account
    // (AddressFits); nullopt when it is missing, unreadable or not of this form. A dropped
    // address is said in `dropped`.
    static std::optional<CrawlPlace> Load(const QString &programDir, const QString &apiHost,
                                          QStringList *dropped = nullptr);
    // Replaces the file whole, or removes it when there is no address. The addresses given may
    // hold the token; it never reaches the file. Throws Failure.
    static void Keep(const QString &programDir, CrawlApi api, const QString &accountId, const QStringList &addresses,
                     bool bounded, const QString &token);
    static void Drop(const QString &programDir);
};

// The address with its access_token's value taken out; the parameter's name stays in its place.
QString WithoutAccessToken(const QString &address);
// An address as it is kept on disk: WithoutAccessToken, and the token masked anywhere else in it.
QString KeptAddress(const QString &address, const QString &token);
// The address of WithoutAccessToken with the token put back in its place, or at its end when it
// has no such parameter.
QString WithAccessToken(const QString &address, const QString &token);
// Whether a kept address may be asked with the token: https on the API's host, and the path of
// that API's media of this account (an empty account is the token's own, whose id the service
// writes into its links).
bool AddressFits(const QString &address, CrawlApi api, const QString &apiHost, const QString &accountId);

QString CrawlApiName(CrawlApi api); // "graph", "v1"

} // namespace kalvuna
