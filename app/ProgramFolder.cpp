#include "app/ProgramFolder.h"

#include "platform/ui/Dialogs.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace kalvuna {

QString ProgramFolderFor(const QString &executableFolder, const QString &dataFolder)
{
    // access(2) underneath: root too is refused on a read-only mount.
    QString folder = QFileInfo(executableFolder).isWritable() ? executableFolder : dataFolder;
    if (folder == dataFolder)
        QDir().mkpath(folder);
    if (!folder.endsWith(u'/'))
        folder += u'/';
    return folder;
}

QString UserDataFolder()
{
    // Named like the application title, as AppDataLocation would be for an application of that name.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u'/' + ApplicationTitle();
}

} // namespace kalvuna
