/*
 * Records in the program folder's ini file that one account was walked to its end through one API.
 * Set writes API name, account and the UTC time and syncs; IsComplete needs all three to match;
 * Clear removes them.
 */
#include "app/CrawlCompletion.h"

#include "app/ApiChoice.h"
#include "crawler/CrawlPlace.h"

#include <QDateTime>
#include <QSettings>

namespace kalvuna::crawl_completion {

namespace {

const QString ApiKey = QStringLiteral("Crawl/CompleteApi");
const QString AccountKey = QStringLiteral("Crawl/CompleteAccount");
const QString TimeKey = QStringLiteral("Crawl/CompleteTime");

} // namespace

bool IsComplete(const QString &programDir, CrawlApi api, const QString &accountId)
{
    const QSettings settings(ApiIniPath(programDir), QSettings::IniFormat);
    // The contains check keeps an empty accountId from matching a missing key, whose value reads
    // as an empty string; a missing or unparsable time gives an invalid date, so false.
    return settings.value(ApiKey).toString() == CrawlApiName(api) && settings.contains(AccountKey) &&
           settings.value(AccountKey).toString() == accountId && settings.value(TimeKey).toDateTime().isValid();
}

void Set(const QString &programDir, CrawlApi api, const QString &accountId)
{
    QSettings settings(ApiIniPath(programDir), QSettings::IniFormat);
    settings.setValue(ApiKey, CrawlApiName(api));
    settings.setValue(AccountKey, accountId);
    settings.setValue(TimeKey, QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    settings.sync();
}

void Clear(const QString &programDir)
{
    QSettings settings(ApiIniPath(programDir), QSettings::IniFormat);
    // With none of the keys present, the file is left unwritten.
    if (!settings.contains(ApiKey) && !settings.contains(AccountKey) && !settings.contains(TimeKey))
        return;
    for (const QString &key : {ApiKey, AccountKey, TimeKey})
        settings.remove(key);
    settings.sync();
}

} // namespace kalvuna::crawl_completion
