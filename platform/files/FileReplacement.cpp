#include "platform/files/FileReplacement.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kalvuna {

void Fd::Reset(int fd)
{
    Close();
    fd_ = fd;
}

int Fd::Close()
{
    const int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return result;
}

bool IsDiskFull(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

int WriteAll(int fd, QByteArrayView bytes)
{
    const char *data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += written;
        left -= written;
    }
    return 0;
}

FileReplacement::~FileReplacement()
{
    if (!temporary_.isEmpty()) {
        fd_.Close();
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

int FileReplacement::Place(const QString &target, RenameFunction rename)
{
    if (fd_.get() >= 0 && fd_.Close() != 0)
        return errno;
    if (const int error = rename(QFile::decodeName(temporary_), target))
        return error;
    temporary_.clear();
    return 0;
}

int FileReplacement::Open(const QString &target, mode_t mode)
{
    const QFileInfo info(target);
    target_ = QFile::encodeName(target);
    folder_ = QFile::encodeName(info.absolutePath());
    const QString stem = info.absolutePath() + QStringLiteral("/.") + info.fileName() + u'.';
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name =
            QFile::encodeName(stem + RandomPart() + QStringLiteral(".tmp"));
        fd_.Reset(::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd_.get() >= 0) {
            temporary_ = name;
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

int FileReplacement::Write(QByteArrayView bytes)
{
    return WriteAll(fd_.get(), bytes);
}

int FileReplacement::Commit(bool durable)
{
    if ((durable && ::fsync(fd_.get()) != 0) || fd_.Close() != 0)
        return errno;
    if (::rename(temporary_.constData(), target_.constData()) != 0)
        return errno;
    temporary_.clear();
    if (durable) {
        // Makes the rename itself survive a crash; the new file is in place either way.
        Fd folder(::open(folder_.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() >= 0)
            ::fsync(folder.get());
    }
    return 0;
}

} // namespace kalvuna
