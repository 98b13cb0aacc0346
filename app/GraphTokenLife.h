#pragma once

#include "crawler/CrawlCommand.h"
#include "platform/http/HttpClient.h"

#include <QDateTime>
#include <QString>
#include <functional>

namespace kalvuna {

class SecretJob;
class StopSignal;

// The life of the Graph API's token: when it was last renewed or saved and until when it is
// valid, kept in kalvuna.ini under [Graph] as ISO 8601 times in UTC; and its renewal, saved so
// that the new token is never lost. Needs no window: a run without one renews the same way.
class GraphTokenLife {
public:
    struct Times {
        // Invalid when missing, unreadable, or (for renewed) later than now.
        QDateTime renewed;
        QDateTime expires;
    };

    // How a renewal ended.
    struct Renewal {
        // The service gave a new token, which is in `token`, valid until `expires`.
        bool renewed = false;
        // It is in the secret store, and account.txt and the times say so.
        bool saved = false;
        QString token;
        QDateTime expires;
        // What "Token erneuern" tells the user; never holds a token.
        QString message;
        // Why a new token is not kept as it should be; empty when it is, or when none came.
        QString trouble;
    };

    // "Now"; empty: the system's clock.
    using Clock = std::function<QDateTime()>;
    // Waits for the secret store's answer; throws Stopped when the user stops the wait.
    using StoreWait = std::function<void(const SecretJob &)>;
    // Keeps a renewed token where the old one came from: an empty text once it is kept there,
    // otherwise why it is not. May throw Stopped.
    struct Keep {
        std::function<QString(const QString &token)> store;
        // The token is the secret store's: a token line in account.txt would hide it at the next start.
        bool inSecretStore = true;
    };

    GraphTokenLife(QString programDir, QString graphHost, HttpClientOptions clientOptions, Clock now = {});

    QDateTime Now() const;
    Times ReadTimes() const;
    // A token saved by hand: renewed now, its expiry unknown.
    void Saved() const;
    // Whether a crawl should renew first: the last renewal more than 24 hours ago, or unknown.
    bool RenewalDue() const;

    // The secret store under the API's key; when it fails, `notKept` follows its reason.
    Keep InSecretStore(StoreWait wait, QString notKept) const;

    // Asks the service for a new token. The new token is kept first; only once that is confirmed
    // are the times and, for the secret store, account.txt (the saved account ID alone, or
    // `accountId` when there is no file yet) rewritten. A refusal or a failure to keep it changes
    // nothing. Throws Stopped when the stop comes before the service's answer.
    Renewal Renew(const QString &token, const QString &accountId, const Keep &keep, const StopSignal *stop) const;

    // The line that shows the chosen API and how long its token is valid, in local time.
    static QString ApiLabel(CrawlApi api, const Times &times, const QDateTime &now);
    QString ApiLabel(CrawlApi api) const { return ApiLabel(api, ReadTimes(), Now()); }

private:
    QString IniPath() const;
    void WriteTimes(const QDateTime &renewed, const QDateTime &expires) const;

    QString programDir_;
    QString graphHost_;
    HttpClientOptions clientOptions_;
    Clock now_;
};

} // namespace kalvuna
