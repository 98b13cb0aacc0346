#include "app/ApiChoice.h"
#include "app/CrawlCompletion.h"
#include "platform/files/ProgramFolderEntries.h"

#include <QSettings>

namespace kalvuna {

QString ApiIniPath(const QString &programDir)
{
    return programDir + entries::Settings();
}

CrawlApi LoadApiChoice(const QString &programDir)
{
    const QString api = QSettings(ApiIniPath(programDir), QSettings::IniFormat).value(QStringLiteral("Crawl/Api")).toString();
    return api == QLatin1String("graph") ? CrawlApi::Graph : CrawlApi::V1;
}

void SaveApiChoice(const QString &programDir, CrawlApi api)
{
    // Another API lists other addresses: the account is walked again.
    if (LoadApiChoice(programDir) != api)
        crawl_completion::Clear(programDir);
    QSettings settings(ApiIniPath(programDir), QSettings::IniFormat);
    settings.setValue(QStringLiteral("Crawl/Api"), api == CrawlApi::Graph ? QStringLiteral("graph") : QStringLiteral("v1"));
    settings.sync();
}

} // namespace kalvuna
