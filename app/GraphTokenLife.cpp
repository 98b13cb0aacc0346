/*
 * Keeps the Graph token's renewal and expiry times in the program folder's ini, renews the token,
 * and builds the API label from those times. ReadTimes feeds RenewalDue and ApiLabel, while Saved
 * and Renew write the times. Renew goes through the refresh, then the caller's Keep, then the
 * times, then, for the secret store, account.txt. Each later step runs only once the one before it
 * has succeeded. All times are handled and stored in UTC.
 */
#include "app/GraphTokenLife.h"

#include "app/AccountSettings.h"
#include "crawler/TokenRefresh.h"
#include "platform/LineBuffer.h"
#include "platform/Stop.h"
#include "platform/files/ProgramFolderEntries.h"
#include "platform/files/TextFile.h"
#include "platform/secrets/TokenMask.h"

#include <QFileInfo>
#include <QSettings>

namespace kalvuna {

namespace {

const QString RenewedKey = QStringLiteral("Graph/TokenRenewed");
const QString ExpiresKey = QStringLiteral("Graph/TokenExpires");

// An ISO 8601 time; one without a zone is taken as UTC, as the program writes them.
QDateTime ParseTime(const QVariant &value)
{
    QDateTime time = QDateTime::fromString(value.toString(), Qt::ISODate);
    // A string without an offset parses as local time; its clock reading is relabelled as UTC, not
    // converted, so the program's own zoneless values read back unchanged.
    if (time.isValid() && time.timeSpec() == Qt::LocalTime)
        time.setTimeSpec(Qt::UTC);
    return time.isValid() ? time.toUTC() : QDateTime();
}

QString Day(const QDateTime &time)
{
    return time.toLocalTime().toString(QStringLiteral("dd.MM.yyyy"));
}

} // namespace

GraphTokenLife::GraphTokenLife(QString programDir, QString graphHost, HttpClientOptions clientOptions, Clock now)
    : programDir_(std::move(programDir)), graphHost_(std::move(graphHost)), clientOptions_(std::move(clientOptions)),
      now_(std::move(now))
{}

QDateTime GraphTokenLife::Now() const
{
    // An injected clock may return local time; converting it keeps comparisons and stored strings
    // in UTC.
    return (now_ ? now_() : QDateTime::currentDateTimeUtc()).toUTC();
}

QString GraphTokenLife::IniPath() const
{
    return programDir_ + entries::Settings();
}

GraphTokenLife::Times GraphTokenLife::ReadTimes() const
{
    const QSettings ini(IniPath(), QSettings::IniFormat);
    Times times{.renewed = ParseTime(ini.value(RenewedKey)), .expires = ParseTime(ini.value(ExpiresKey))};
    // A renewal in the future is a clock that was set back, or a hand-edited file.
    if (times.renewed.isValid() && times.renewed > Now())
        times.renewed = QDateTime();
    return times;
}

void GraphTokenLife::WriteTimes(const QDateTime &renewed, const QDateTime &expires) const
{
    QSettings ini(IniPath(), QSettings::IniFormat);
    ini.setValue(RenewedKey, renewed.toUTC().toString(Qt::ISODate));
    // An invalid expiry removes the key, so a token saved by hand does not show the old token's
    // date in ApiLabel.
    if (expires.isValid())
        ini.setValue(ExpiresKey, expires.toUTC().toString(Qt::ISODate));
    else
        ini.remove(ExpiresKey);
    ini.sync();
}

void GraphTokenLife::Saved() const
{
    WriteTimes(Now(), QDateTime());
}

bool GraphTokenLife::RenewalDue() const
{
    constexpr qint64 Day = 24 * 3600;
    const QDateTime renewed = ReadTimes().renewed;
    // A missing or future renewal is due, and so is one more than 86400 seconds old. For example,
    // a renewal 25 hours ago is 90000 seconds old, so it is due.
    return !renewed.isValid() || renewed.secsTo(Now()) > Day;
}

GraphTokenLife::Keep GraphTokenLife::InSecretStore(StoreWait wait, QString notKept) const
{
    // Members are captured by value, so the returned Keep does not depend on this object staying
    // alive.
    return {.store = [programDir = programDir_, graphHost = graphHost_, wait = std::move(wait),
                      notKept = std::move(notKept)](const QString &token) {
        const std::unique_ptr<SecretJob> write = AccountSettings(programDir, graphHost).StartRenewedTokenWrite(token);
        QString trouble;
        try {
            wait(*write);
        } catch (const Stopped &) {
            // A stopped wait yields the save-open message, and the job's own result is then not
            // examined.
            trouble = AccountSettings::SaveOpenMessage();
        }
        if (trouble.isEmpty() && !write->Succeeded())
            trouble =
                QStringLiteral("Es konnte aber nicht im Schlüsselbund gespeichert werden. ") + write->ErrorMessage();
        // An empty result means the token was kept; any reason gets `notKept` appended on its own
        // line.
        return trouble.isEmpty() ? trouble : trouble + u'\n' + notKept;
    }};
}

GraphTokenLife::Renewal GraphTokenLife::Renew(const QString &token, const QString &accountId, const Keep &keep,
                                              const StopSignal *stop) const
{
    Renewal renewal;
    TokenRefresh refreshed;
    try {
        refreshed = RefreshGraphToken(clientOptions_, graphHost_, token, stop);
    } catch (const Stopped &) {
        // A stop leaves everything unchanged and reaches the caller; only a Failure becomes a
        // message.
        throw;
    } catch (const Failure &failure) {
        renewal.message =
            MaskedToken(QStringLiteral("Das Access-Token konnte nicht erneuert werden: ") + failure.Message(), token);
        return renewal;
    }
    const QDateTime now = Now();
    renewal.renewed = true;
    renewal.token = refreshed.token;
    // The expiry is counted from this run's clock. For example, 5184000 seconds is 60 days after
    // now.
    renewal.expires = now.addSecs(refreshed.expiresInSeconds);
    renewal.message = QStringLiteral("Das Access-Token wurde erneuert und gilt bis zum ") + Day(renewal.expires) + u'.';

    // Kept first: until the new token is, the old one must stay where it is.
    renewal.trouble = keep.store(refreshed.token);
    if (!renewal.trouble.isEmpty()) {
        renewal.message += u'\n' + renewal.trouble;
        return renewal;
    }
    // The times describe the stored token, so they follow it before anything else can fail.
    WriteTimes(now, renewal.expires);
    renewal.saved = true;
    // A token file keeps the token itself, so account.txt is left untouched.
    if (!keep.inSecretStore)
        return renewal;
    try {
        // A token line of an older account.txt would win over the stored token at the next start.
        const AccountSettings settings(programDir_, graphHost_);
        const QString file = settings.FilePath();
        const bool exists = QFileInfo(file).isFile();
        // Only the existing file's first line, the account ID, is rewritten, which drops any token
        // line after it. Without a file, the caller's account ID is used.
        const QString savedId = exists ? ReadLeadingLines(file, 1, LineBuffer::MaxLineLength).value(0) : accountId;
        settings.SaveAccountId(savedId);
    } catch (const Failure &failure) {
        // The token and times are already saved here, so `saved` stays true while `trouble`
        // reports the failure.
        renewal.trouble = WithFinalPeriod(failure.Message());
        renewal.message += u'\n' + renewal.trouble;
    }
    return renewal;
}

QString GraphTokenLife::ApiLabel(CrawlApi api, const Times &times, const QDateTime &now)
{
    if (api != CrawlApi::Graph)
        return QStringLiteral("API v1");
    if (!times.expires.isValid())
        return QStringLiteral("Graph API");
    if (now > times.expires)
        return QStringLiteral("Graph API – Token abgelaufen am ") + Day(times.expires);
    // "Expires on" is shown from seven days ahead, boundary included. For example, an expiry five
    // days away passes `now.addDays(7) >= expires`.
    if (now.addDays(7) >= times.expires)
        return QStringLiteral("Graph API – Token läuft am ") + Day(times.expires) + QStringLiteral(" ab");
    return QStringLiteral("Graph API – Token gültig bis ") + Day(times.expires);
}

} // namespace kalvuna
