#include "app/ProgramFolder.h"
#include "platform/files/ProgramFolderEntries.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace kalvuna {

namespace {

bool IsInstallBindir(const QString &folder)
{
    // Root may write /usr/bin, and a root run must not make /usr/bin/images.
    const QString bindir = QStringLiteral(KALVUNA_INSTALL_BINDIR);
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return folder == bindir || (!canonical.isEmpty() && canonical == QFileInfo(bindir).canonicalFilePath());
}

} // namespace

QString ProgramFolderFor(const QString &executableFolder, const QString &dataFolder)
{
    // access(2) underneath: root too is refused on a read-only mount.
    QString folder =
        !IsInstallBindir(executableFolder) && QFileInfo(executableFolder).isWritable() ? executableFolder : dataFolder;
    if (folder == dataFolder)
        QDir().mkpath(folder);
    if (!folder.endsWith(u'/'))
        folder += u'/';
    return folder;
}

bool IsDefaultProgramDir(const QString &dir)
{
    const QString executableFolder = QCoreApplication::applicationDirPath();
    const QString usual = !IsInstallBindir(executableFolder) && QFileInfo(executableFolder).isWritable()
                              ? executableFolder
                              : UserDataFolder();
    const auto same = [](const QString &a, const QString &b) {
        const QString canonicalA = QFileInfo(a).canonicalFilePath();
        return QDir::cleanPath(a) == QDir::cleanPath(b) ||
               (!canonicalA.isEmpty() && canonicalA == QFileInfo(b).canonicalFilePath());
    };
    return same(dir, usual);
}

QString UserDataFolder()
{
    // AppDataLocation of an application named Kalvuna; the Qt application itself keeps the name
    // of its program file.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Kalvuna");
}

QString PrepareProgramDir(const QString &chosen)
{
    QString dir =
        chosen.isEmpty() ? ProgramFolderFor(QCoreApplication::applicationDirPath(), UserDataFolder()) : chosen;
    if (!dir.endsWith(u'/'))
        dir += u'/';
    for (const QString &folder : {entries::Tmp(), entries::Images()}) {
        const QString path = dir + folder;
        // A folder that cannot be made shows up later, when a command writes into it.
        if (!QFileInfo(path).isDir())
            QDir().mkdir(path);
    }
    return dir;
}

} // namespace kalvuna
