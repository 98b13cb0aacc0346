#include "app/EmbedChoice.h"

#include "app/ApiChoice.h"

#include <QAction>
#include <QMenu>
#include <QSettings>

namespace kalvuna {

namespace {
const QString EmbedKey = QStringLiteral("Graph/Embed");
} // namespace

bool LoadEmbedChoice(const QString &programDir)
{
    return QSettings(ApiIniPath(programDir), QSettings::IniFormat).value(EmbedKey, true).toBool();
}

void SaveEmbedChoice(const QString &programDir, bool on)
{
    QSettings settings(ApiIniPath(programDir), QSettings::IniFormat);
    settings.setValue(EmbedKey, on);
}

QAction *AddEmbedChoice(QMenu *menu, QAction *after, const QString &programDir)
{
    auto *item = new QAction(QStringLiteral("&Angaben in die Bilder schreiben"), menu);
    item->setObjectName(QStringLiteral("AngabenInDieBilderSchreiben1"));
    item->setCheckable(true);
    item->setChecked(LoadEmbedChoice(programDir));
    // With the program's other choices, beside the item before it.
    const QList<QAction *> items = menu->actions();
    menu->insertAction(items.value(items.indexOf(after) + 1), item);
    // Only the user's choice is kept; the check set from the file is not written back.
    QObject::connect(item, &QAction::triggered, item, [programDir](bool on) { SaveEmbedChoice(programDir, on); });
    return item;
}

} // namespace kalvuna
