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
    if (fd_.get() >= 0) {
        if (Outcome<> closed = fd_.Close(); !closed)
            return closed;
    }
    if (Outcome<> renamed = rename(QFile::decodeName(temporary_), target); !renamed)
        return renamed;
    temporary_.clear();
    return {};
}

Outcome<> FileReplacement::Open(const QString &target, mode_t mode)
{
    const QFileInfo info(target);
    target_ = QFile::encodeName(target);
    folder_ = QFile::encodeName(info.absolutePath());
    const QString stem = info.absolutePath() + QStringLiteral("/.") + info.fileName() + u'.';
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = QFile::encodeName(stem + RandomPart() + QStringLiteral(".tmp"));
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

Outcome<> FileReplacement::Write(QByteArrayView bytes)
{
    return WriteAll(fd_.get(), bytes);
}

Outcome<> FileReplacement::Commit(bool durable)
{
    if (durable && ::fsync(fd_.get()) != 0)
        return Outcome<>::FromError(errno);
    if (Outcome<> closed = fd_.Close(); !closed)
        return closed;
    if (::rename(temporary_.constData(), target_.constData()) != 0)
        return Outcome<>::FromError(errno);
    temporary_.clear();
    if (durable) {
        // Makes the rename itself survive a crash; the new file is in place either way.
        Fd folder(::open(folder_.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() >= 0)
            ::fsync(folder.get());
    }
    return {};
}

} // namespace kalvuna
