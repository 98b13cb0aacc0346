#include "app/VideoChoice.h"

#include "app/CrawlCompletion.h"
#include "app/ProgramTexts.h"
#include "platform/files/ProgramFolderEntries.h"

#include <QAction>
#include <QMenu>
#include <QSettings>

namespace kalvuna {

namespace {
const QString VideosKey = QStringLiteral("Graph/Videos");
} // namespace

bool VideoChoice::Load(const QString &programDir)
{
    return QSettings(programDir + entries::Settings(), QSettings::IniFormat).value(VideosKey, true).toBool();
}

void VideoChoice::Save(const QString &programDir, bool videos)
{
    {
        QSettings settings(programDir + entries::Settings(), QSettings::IniFormat);
        if (settings.value(VideosKey, true).toBool() == videos)
            return;
        settings.setValue(VideosKey, videos);
        settings.sync();
    }
    // The walk on record listed other lines: the daily run must walk everything again.
    crawl_completion::Clear(programDir);
}

QAction *VideoChoice::AddItem(QMenu *menu, QAction *after)
{
    const QList<QAction *> items = menu->actions();
    const qsizetype at = items.indexOf(after) + 1;
    auto *item = new QAction(QStringLiteral("&Videos mitnehmen"), menu);
    item->setCheckable(true);
    item->setChecked(true);
    menu->insertAction(at > 0 && at < items.size() ? items[at] : nullptr, item);
    // Only what the user chose is kept: the check the window sets at its start is no choice.
    QObject::connect(item, &QAction::triggered, item, [](bool checked) { Save(ProgramDir, checked); });
    return item;
}

} // namespace kalvuna
