#include "downloader/ImagesFolder.h"

#include "downloader/PostFiles.h"
#include "platform/files/ImageNames.h"
#include "platform/files/ProgramFolderEntries.h"
#include "platform/files/TextFile.h"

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

// A number as the program writes it: decimal digits without a leading zero.
bool IsPlainNumber(QStringView text)
{
    return !text.isEmpty() && (text.size() == 1 || text[0] != u'0') &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

bool EndsWithMediaSuffix(QStringView fileName)
{
    return fileName.endsWith(u".jpg") || fileName.endsWith(u".mp4");
}

// .new-<pid>-<line>.jpg or .mp4.
bool IsStagingName(QStringView fileName)
{
    if (!fileName.startsWith(u".new-") || !EndsWithMediaSuffix(fileName))
        return false;
    const QStringView middle = fileName.mid(5, fileName.size() - 9);
    const qsizetype dash = middle.indexOf(u'-');
    return dash > 0 && IsPlainNumber(middle.left(dash)) && IsPlainNumber(middle.mid(dash + 1));
}

// img_<n>.jpg or img_<n>.mp4, or one of their .xmp sidecars, n as the program numbers.
bool IsNumberedName(QStringView fileName)
{
    if (fileName.endsWith(u".xmp"))
        fileName.chop(4);
    if (fileName.size() <= 8 || !fileName.startsWith(u"img_") || !EndsWithMediaSuffix(fileName))
        return false;
    const QStringView digits = fileName.mid(4, fileName.size() - 8);
    return IsPlainNumber(digits) && digits.size() <= 15;
}

// "." + a name the program writes in images/ + "." + the random part + ".tmp", as FileReplacement
// and the downloads name their new files. Older random parts were not padded, but a 64-bit
// number in base 36 has fewer than 11 digits only once in about 2 million.
bool IsTemporaryName(QStringView fileName)
{
    if (!fileName.startsWith(u'.') || !fileName.endsWith(u".tmp"))
        return false;
    const QStringView rest = fileName.mid(1, fileName.size() - 5);
    const qsizetype dot = rest.lastIndexOf(u'.');
    if (dot < 0)
        return false;
    const QStringView random = rest.mid(dot + 1);
    if (random.size() < 11 || random.size() > 13 || !std::all_of(random.begin(), random.end(), [](QChar c) {
            return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z');
        }))
        return false;
    const QStringView target = rest.left(dot);
    return IsNumberedName(target) || target == u"index.txt" || target == u"hashes.txt" || IsStagingName(target);
}

} // namespace

RenameCall RenameNoReplace = SystemRenameNoReplace;

const QString FolderBusyMessage = QStringLiteral(
    "Der Bilder-Ordner wird gerade von einem anderen Kalvuna benutzt. Bitte später noch einmal versuchen.");

QString ImagesFolderOf(const QString &programDir)
{
    return programDir + entries::Images() + u'/';
}

FolderLock::FolderLock(const QString &programDir)
{
    const QByteArray path = QFile::encodeName(programDir + entries::FolderLock());
    // Not inherited by a program that the window starts (a file manager): it would hold the
    // folder after this program has ended.
    // O_NONBLOCK: a FIFO in its place must not hang the command until someone writes to it.
    constexpr int Flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    fd_.Reset(::open(path.constData(), O_RDWR | O_CREAT | Flags, 0644));
    if (fd_.get() < 0)
        fd_.Reset(::open(path.constData(), O_RDONLY | Flags));
    const auto fail = [&](int error) {
        failure_ =
            CannotOpenMessage(QDir::toNativeSeparators(programDir + entries::FolderLock()), SystemErrorText(error));
        (void)fd_.Close();
    };
    struct stat info {};
    if (fd_.get() < 0) {
        const int error = errno;
        // Nothing there, and none can be made: the commands fail line by line, as without a lock.
        if (::lstat(path.constData(), &info) != 0)
            return;
        fail(error);
        return;
    }
    if (::fstat(fd_.get(), &info) != 0) {
        fail(errno);
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
        return;
    }
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            busy_ = true;
        else
            fail(errno);
    }
}

QString FolderLock::Refusal() const
{
    return busy_ ? FolderBusyMessage : failure_;
}

QString DiskFullMessage(const QString &programDir, qsizetype stored, qsizetype total)
{
    return QStringLiteral("Auf dem Datenträger ist kein Platz mehr (") +
           QDir::toNativeSeparators(programDir + entries::Images()) + QStringLiteral("). Gespeichert: ") +
           QString::number(stored) + QStringLiteral(" von ") + QString::number(total) + u'.';
}

QString StagingFileName(qsizetype line, QStringView extension)
{
    return QStringLiteral(".new-%1-%2").arg(QCoreApplication::applicationPid()).arg(line) + extension.toString();
}

bool IsLeftoverName(QStringView fileName)
{
    return IsTemporaryName(fileName) || IsStagingName(fileName);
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

Outcome<> RenameWithoutReplacing(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (RenameNoReplace(source.constData(), target.constData()) == 0)
        return {};
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
        return Outcome<>::FromError(error);
    struct stat info {};
    if (::lstat(target.constData(), &info) == 0)
        return Outcome<>::FromError(EEXIST);
    if (errno != ENOENT)
        return Outcome<>::FromError(errno);
    return Outcome<>::FromError(::rename(source.constData(), target.constData()) == 0 ? 0 : errno);
}

} // namespace kalvuna
