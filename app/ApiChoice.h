#pragma once

#include "crawler/CrawlCommand.h"

#include <QString>

namespace kalvuna {

// kalvuna.ini in the program folder, which keeps the API that "Crawle Bilder" speaks.
QString ApiIniPath(const QString &programDir);

// The API of the last choice; a missing file, or anything else in it, means version 1.
CrawlApi LoadApiChoice(const QString &programDir);
void SaveApiChoice(const QString &programDir, CrawlApi api);

// The host the crawl speaks to for the API.
inline QString CrawlHostFor(CrawlApi api, const QString &apiHost, const QString &graphHost)
{
    return api == CrawlApi::Graph ? graphHost : apiHost;
}

} // namespace kalvuna
