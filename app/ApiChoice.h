#pragma once

#include "crawler/CrawlCommand.h"

#include <QString>

class QAction;
class QMenu;

namespace kalvuna {

// kalvuna.ini in the program folder, which keeps the API that "Crawle Bilder" speaks.
QString ApiIniPath(const QString &programDir);

// The API of the last choice; a missing file, or anything else in it, means version 1.
CrawlApi LoadApiChoice(const QString &programDir);
void SaveApiChoice(const QString &programDir, CrawlApi api);

// The menu "&Schnittstelle" with its two exclusive items, version 1 checked, in program before
// the item before.
QMenu *AddApiMenu(QMenu *program, QAction *before, QAction *&v1, QAction *&graph);

// The host the crawl speaks to for the API.
inline QString CrawlHostFor(CrawlApi api, const QString &apiHost, const QString &graphHost)
{
    return api == CrawlApi::Graph ? graphHost : apiHost;
}

} // namespace kalvuna
