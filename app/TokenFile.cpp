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

TokenFileRead ReadTokenFile(const QString &path)
{
    TokenFileRead read;
    // O_NONBLOCK: a FIFO is opened without a writer and refused below, never waited on.
    Fd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        read.error = CannotOpenMessage(path, SystemErrorText(errno));
        return read;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        read.error = TokenFileModeMessage(path);
        return read;
    }
    LeadingLines lines(1, LineBuffer::MaxLineLength);
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            read.error = CannotOpenMessage(path, SystemErrorText(errno));
            return read;
        }
        if (got == 0 || !lines.Feed(QByteArrayView(buffer, got)))
            break;
    }
    read.token = lines.Finish().value(0);
    return read;
}

int WriteTokenFile(const QString &path, const QString &token)
{
    // Through a link, the file it names is the one read, so that one gets the new token; the
    // link stays as it is.
    const QFileInfo info(path);
    const QString target = info.isSymLink() && !info.canonicalFilePath().isEmpty() ? info.canonicalFilePath() : path;
    FileReplacement file;
    if (const int error = file.Open(target, 0600))
        return error;
    // The new file's mode is 0600 whatever the umask.
    if (::fchmod(file.Descriptor(), 0600) != 0)
        return errno;
    if (const int error = file.Write(EncodeText(token + u'\n')))
        return error;
    return file.Commit(true);
}

} // namespace kalvuna
