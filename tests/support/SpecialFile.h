#pragma once

#include <QFile>
#include <QString>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kalvuna::test {

// Puts at path something that is no regular file: a "fifo" nobody writes to, a "device link" (a
// symbolic link to /dev/zero, which reads without end) or a "socket".
inline void MakeSpecialFile(const QString &path, const QString &kind)
{
    const QByteArray native = QFile::encodeName(path);
    bool made = false;
    if (kind == QLatin1String("fifo")) {
        made = ::mkfifo(native.constData(), 0644) == 0;
    } else if (kind == QLatin1String("device link")) {
        made = ::symlink("/dev/zero", native.constData()) == 0;
    } else if (kind == QLatin1String("socket")) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd >= 0 && native.size() < qsizetype(sizeof address.sun_path)) {
            std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
            // The socket file stays when the socket is closed.
            made = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        }
        if (fd >= 0)
            ::close(fd);
    }
    if (!made)
        qFatal("cannot make a %s at %s", qPrintable(kind), native.constData());
}

} // namespace kalvuna::test
