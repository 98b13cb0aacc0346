#include "app/TokenFile.h"

#include "platform/LineBuffer.h"
#include "platform/files/FileReplacement.h"
#include "platform/files/TextFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvuna {

QString TokenFileModeMessage(const QString &path)
{
    return QStringLiteral("Die Datei ") + path + QStringLiteral(" darf nur für ihren Besitzer lesbar sein.");
}

Outcome<QString> ReadTokenFile(const QString &path)
{
    // O_NONBLOCK: a FIFO is opened without a writer and refused below, never waited on.
    Fd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        const int error = errno;
        return Reason{error, CannotOpenMessage(path, SystemErrorText(error))};
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0)
        return Reason{0, TokenFileModeMessage(path)};
    LeadingLines lines(1, LineBuffer::MaxLineLength);
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            return Reason{error, CannotOpenMessage(path, SystemErrorText(error))};
        }
        if (got == 0 || !lines.Feed(QByteArrayView(buffer, got)))
            break;
    }
    return lines.Finish().value(0);
}

namespace {

Outcome<> WriteTokenFileAt(const QString &path, const QString &token)
{
    // Through a link, the file it names is the one read, so that one gets the new token; the
    // link stays as it is.
    const QFileInfo info(path);
    const QString target = info.isSymLink() && !info.canonicalFilePath().isEmpty() ? info.canonicalFilePath() : path;
    FileReplacement file;
    if (Outcome<> opened = file.Open(target, 0600); !opened)
        return opened;
    // The new file's mode is 0600 whatever the umask.
    if (::fchmod(file.Descriptor(), 0600) != 0)
        return Outcome<>::FromError(errno);
    if (Outcome<> written = file.Write(EncodeText(token + u'\n')); !written)
        return written;
    return file.Commit(true);
}

} // namespace

Outcome<> WriteTokenFile(const QString &path, const QString &token)
{
    const Outcome<> written = WriteTokenFileAt(path, token);
    if (written)
        return written;
    return Reason{written.Error(), CannotCreateMessage(path, SystemErrorText(written.Error()))};
}

} // namespace kalvuna
