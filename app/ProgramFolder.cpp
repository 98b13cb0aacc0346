#include "app/ProgramFolder.h"
#include "platform/files/ProgramFolderEntries.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cctype>

namespace kalvuna {

namespace {

bool IsInstallBindir(const QString &folder)
{
    // Root may write /usr/bin, and a root run must not make /usr/bin/images.
    const QString bindir = QStringLiteral(KALVUNA_INSTALL_BINDIR);
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return folder == bindir || (!canonical.isEmpty() && canonical == QFileInfo(bindir).canonicalFilePath());
}

// The name as systemd unescapes an instance: \xNN is a byte ("-" stays, as %i keeps it).
QString Unescaped(const QString &name)
{
    const QByteArray bytes = name.toUtf8();
    QByteArray plain;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes.mid(i, 2) == "\\x" && i + 3 < bytes.size() && std::isxdigit(uchar(bytes[i + 2])) &&
            std::isxdigit(uchar(bytes[i + 3]))) {
            plain += char(bytes.mid(i + 2, 2).toInt(nullptr, 16));
            i += 3;
        } else {
            plain += bytes[i];
        }
    }
    return QString::fromUtf8(plain);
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

std::optional<UnitInstance> RefusedUnitInstance(const QString &chosen)
{
    // The units write %h/.local/share/Kalvuna/%i; the data folder differs from it only where
    // XDG_DATA_HOME points elsewhere. The text as written counts: cleaned, ".." would be gone.
    for (const QString &base : {UserDataFolder(), QDir::homePath() + QStringLiteral("/.local/share/Kalvuna")}) {
        const QString prefix = QDir::cleanPath(base) + u'/';
        if (!chosen.startsWith(prefix))
            continue;
        const QString name = chosen.mid(prefix.size());
        // A separator at the end, as a shell's completion adds it, still names the folder.
        const QString plain = Unescaped(name.size() > 1 && name.endsWith(u'/') ? name.chopped(1) : name);
        if (plain.isEmpty() || plain == u'.' || plain == QStringLiteral("..") || plain.contains(u'/'))
            return UnitInstance{prefix, name};
        return std::nullopt;
    }
    return std::nullopt;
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
