#pragma once

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kalvuna::test {

// Holds an existing file open under an advisory lock (LOCK_EX or LOCK_SH), as another program
// would, until it goes out of scope.
class HeldFile {
public:
    HeldFile(const QString &path, int lock) : fd_(::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC))
    {
        if (fd_ < 0 || ::flock(fd_, lock | LOCK_NB) != 0)
            qFatal("cannot hold %s", qPrintable(path));
    }
    ~HeldFile() { ::close(fd_); }
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;

private:
    int fd_;
};

} // namespace kalvuna::test
