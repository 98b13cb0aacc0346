#include "app/ProgramFolder.h"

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
    // AppDataLocation of an application named Kalvuna; the Qt application itself keeps the name
    // of its program file.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Kalvuna");
}

} // namespace kalvuna
