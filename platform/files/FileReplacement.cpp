#include "platform/files/FileReplacement.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace kalvuna {

void Fd::Reset(int fd)
{
    (void)Close();
    fd_ = fd;
}

Outcome<> Fd::Close()
{
    const int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return Outcome<>::FromError(result == 0 ? 0 : errno);
}

bool IsDiskFull(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

Outcome<> WriteAll(int fd, QByteArrayView bytes)
{
    const char *data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return Outcome<>::FromError(errno);
        }
        data += written;
        left -= written;
    }
    return {};
}

FileReplacement::~FileReplacement()
{
    if (!temporary_.isEmpty()) {
        (void)fd_.Close();
        ::unlink(temporary_.constData());
    }
}

namespace {

// The random part of a new file's name: a 64-bit number in base 36, padded to 13 characters, so
// that the clean-up can tell it by its length.
QString RandomPart()
{
    return QString::number(QRandomGenerator::global()->generate64(), 36).rightJustified(13, u'0');
}

} // namespace

Outcome<> FileReplacement::Place(const QString &target, RenameFunction rename)
{
    if (unnamed_) {
        if (Outcome<> named = Name(); !named)
            return named;
    }
    if (fd_.get() >= 0) {
        if (Outcome<> closed = fd_.Close(); !closed)
            return closed;
    }
    if (Outcome<> renamed = rename(QFile::decodeName(temporary_), target); !renamed)
        return renamed;
    temporary_.clear();
    return {};
}

void FileReplacement::Aim(const QString &target)
{
    const QFileInfo info(target);
    target_ = QFile::encodeName(target);
    folder_ = QFile::encodeName(info.absolutePath());
    stem_ = info.absolutePath() + QStringLiteral("/.") + info.fileName() + u'.';
}

QByteArray FileReplacement::HiddenName() const
{
    return QFile::encodeName(stem_ + RandomPart() + QStringLiteral(".tmp"));
}

Outcome<> FileReplacement::Open(const QString &target, mode_t mode)
{
    Aim(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = HiddenName();
        fd_.Reset(::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd_.get() >= 0) {
            temporary_ = name;
            return {};
        }
        if (errno != EEXIST)
            return Outcome<>::FromError(errno);
    }
    return Outcome<>::FromError(EEXIST);
}

Outcome<> FileReplacement::OpenUnnamed(const QString &target, mode_t mode)
{
    // An unnamed file is linked through its entry in /proc, which a sandbox may lack.
    static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
    if (!linkable)
        return Open(target, mode);
    Aim(target);
    fd_.Reset(::open(folder_.constData(), O_WRONLY | O_TMPFILE | O_CLOEXEC, mode));
    if (fd_.get() >= 0) {
        unnamed_ = true;
        return {};
    }
    // A file system without unnamed files; an old kernel takes the flag for O_DIRECTORY.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
        return Open(target, mode);
    return Outcome<>::FromError(errno);
}

namespace {

// Links the open unnamed file to `name`; fails with EEXIST where the name is taken.
int LinkTo(int fd, const QByteArray &name)
{
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    return ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

void SyncFolder(const QByteArray &folder)
{
    Fd descriptor(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (descriptor.get() >= 0)
        ::fsync(descriptor.get());
}

} // namespace

Outcome<> FileReplacement::Name()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = HiddenName();
        const int error = LinkTo(fd_.get(), name);
        if (error == 0) {
            temporary_ = name;
            unnamed_ = false;
            return {};
        }
        if (error != EEXIST)
            return Outcome<>::FromError(error);
    }
    return Outcome<>::FromError(EEXIST);
}

Outcome<> FileReplacement::Write(QByteArrayView bytes)
{
    return WriteAll(fd_.get(), bytes);
}

Outcome<> FileReplacement::LinkInPlace()
{
    if (const int error = LinkTo(fd_.get(), target_))
        return Outcome<>::FromError(error);
    unnamed_ = false;
    return fd_.Close();
}

Outcome<> FileReplacement::CommitIfNew()
{
    if (unnamed_)
        return LinkInPlace();
    if (::renameat2(AT_FDCWD, temporary_.constData(), AT_FDCWD, target_.constData(), RENAME_NOREPLACE) != 0)
        return Outcome<>::FromError(errno == EINVAL || errno == ENOSYS ? EEXIST : errno);
    temporary_.clear();
    return fd_.Close();
}

Outcome<> FileReplacement::Commit(bool durable)
{
    if (durable && ::fsync(fd_.get()) != 0)
        return Outcome<>::FromError(errno);
    if (unnamed_) {
        // A new target takes the file in one step; one that exists is replaced in one, by a rename.
        Outcome<> linked = LinkInPlace();
        if (linked.Ok() && durable)
            SyncFolder(folder_);
        if (linked.Error() != EEXIST)
            return linked;
        if (Outcome<> named = Name(); !named)
            return named;
    }
    if (Outcome<> closed = fd_.Close(); !closed)
        return closed;
    if (::rename(temporary_.constData(), target_.constData()) != 0)
        return Outcome<>::FromError(errno);
    temporary_.clear();
    // Makes the rename itself survive a crash; the new file is in place either way.
    if (durable)
        SyncFolder(folder_);
    return {};
}

} // namespace kalvuna
