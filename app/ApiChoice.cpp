/*
 * Records in the program folder's ini file which API the crawl uses, and builds the menu to choose
 * it. Only the value "graph" means Graph; anything else means version 1. Saving a different choice
 * clears the crawl completion before the new value is written. The menu starts with version 1
 * checked and does not read the saved choice.
 */
#include "app/ApiChoice.h"
#include "app/CrawlCompletion.h"
#include "platform/files/ProgramFolderEntries.h"

#include <QActionGroup>
#include <QMenu>
#include <QSettings>

namespace kalvuna {

QString ApiIniPath(const QString &programDir)
{
    return programDir + entries::Settings();
}

CrawlApi LoadApiChoice(const QString &programDir)
{
    const QString api =
        QSettings(ApiIniPath(programDir), QSettings::IniFormat).value(QStringLiteral("Crawl/Api")).toString();
    // Any other value, and a missing key, both mean version 1.
    return api == QLatin1String("graph") ? CrawlApi::Graph : CrawlApi::V1;
}

void SaveApiChoice(const QString &programDir, CrawlApi api)
{
    // Another API lists other addresses: the account is walked again.
    if (LoadApiChoice(programDir) != api)
        crawl_completion::Clear(programDir);
    QSettings settings(ApiIniPath(programDir), QSettings::IniFormat);
    settings.setValue(QStringLiteral("Crawl/Api"),
                      api == CrawlApi::Graph ? QStringLiteral("graph") : QStringLiteral("v1"));
    // sync() writes the file at once rather than when the QSettings object is destroyed.
    settings.sync();
}

QMenu *AddApiMenu(QMenu *program, QAction *before, QAction *&v1, QAction *&graph)
{
    auto *menu = new QMenu(QStringLiteral("&Schnittstelle"), program);
    menu->setObjectName(QStringLiteral("Schnittstelle1"));
    v1 = menu->addAction(QStringLiteral("API v&1"));
    v1->setObjectName(QStringLiteral("ApiV11"));
    graph = menu->addAction(QStringLiteral("&Graph API"));
    graph->setObjectName(QStringLiteral("GraphApi1"));
    // The group makes the two checkable items exclusive. It is parented to the menu, so it is
    // destroyed with it.
    auto *choice = new QActionGroup(menu);
    choice->setExclusive(true);
    for (QAction *item : {v1, graph}) {
        item->setCheckable(true);
        choice->addAction(item);
    }
    v1->setChecked(true);
    // The submenu goes in before the item `before`, and its owner is the program menu.
    program->insertMenu(before, menu);
    return menu;
}

} // namespace kalvuna
