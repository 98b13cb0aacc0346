#include "downloader/ImagesFolder.h"

#include "downloader/PostFiles.h"
#include "platform/files/ImageNames.h"
#include "platform/files/ProgramFolderEntries.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvuna {

namespace {

int SystemRenameNoReplace(const char *from, const char *to)
{
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

bool IsStagingName(QStringView fileName)
{
    if (!fileName.startsWith(u".new-") || !(fileName.endsWith(u".jpg") || fileName.endsWith(u".mp4")))
        return false;
    const QStringView middle = fileName.mid(5, fileName.size() - 9);
    const qsizetype dash = middle.indexOf(u'-');
    const auto digits = [](QStringView text) {
        return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    };
    return dash > 0 && digits(middle.left(dash)) && digits(middle.mid(dash + 1));
}

} // namespace

RenameCall RenameNoReplace = SystemRenameNoReplace;

const QString FolderBusyMessage =
    QStringLiteral("Der Bilder-Ordner wird gerade von einem anderen Kalvuna benutzt. Bitte später noch einmal versuchen.");

QString ImagesFolderOf(const QString &programDir)
{
    return programDir + entries::Images() + u'/';
}

FolderLock::FolderLock(const QString &programDir)
{
    const QByteArray path = QFile::encodeName(programDir + entries::FolderLock());
    // Not inherited by a program that the window starts (a file manager): it would hold the
    // folder after this program has ended.
    fd_.Reset(::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd_.get() < 0)
        fd_.Reset(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd_.get() >= 0 && ::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0)
        busy_ = errno == EWOULDBLOCK;
}

QString DiskFullMessage(const QString &programDir, qsizetype stored, qsizetype total)
{
    return QStringLiteral("Auf dem Datenträger ist kein Platz mehr (") + QDir::toNativeSeparators(programDir + entries::Images()) +
           QStringLiteral("). Gespeichert: ") + QString::number(stored) + QStringLiteral(" von ") + QString::number(total) + u'.';
}

QString StagingFileName(qsizetype line, QStringView extension)
{
    return QStringLiteral(".new-%1-%2").arg(QCoreApplication::applicationPid()).arg(line) + extension.toString();
}

bool IsLeftoverName(QStringView fileName)
{
    return FileReplacement::IsTemporaryName(fileName) || IsStagingName(fileName);
}

qint64 TidyImagesFolder(const QString &programDir)
{
    qint64 highest = -1;
    DIR *folder = ::opendir(QFile::encodeName(ImagesFolderOf(programDir)).constData());
    if (!folder)
        return highest;
    const int fd = ::dirfd(folder);
    QSet<QString> names;
    QStringList sidecars;
    while (const dirent *entry = ::readdir(folder)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (!IsLeftoverName(name)) {
            highest = std::max(highest, ImageNumberOf(name));
            names.insert(name);
            if (name.endsWith(u".xmp") && ImageNumberOf(name) >= 0)
                sidecars << name;
            continue;
        }
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            ::unlinkat(fd, entry->d_name, 0);
    }
    ::closedir(folder);
    // A sidecar whose file is missing is the trace of a kill between the two, when this program
    // wrote it; another program's stays.
    const QString images = ImagesFolderOf(programDir);
    for (const QString &sidecar : std::as_const(sidecars)) {
        if (!names.contains(sidecar.chopped(4)) && IsOwnSidecarFile(images + sidecar))
            QFile::remove(images + sidecar);
    }
    return highest;
}

int RenameWithoutReplacing(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (RenameNoReplace(source.constData(), target.constData()) == 0)
        return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
        return error;
    struct stat info {};
    if (::lstat(target.constData(), &info) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    return ::rename(source.constData(), target.constData()) == 0 ? 0 : errno;
}

} // namespace kalvuna
