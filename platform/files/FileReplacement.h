#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <sys/types.h>

namespace kalvuna {

// Owns a file descriptor, closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void Reset(int fd);
    // 0, or -1 with errno set when closing reported a failure.
    int Close();

private:
    int fd_;
};

// A new file that takes the place of a target only once it is complete. It is written under a
// hidden name of its own beside the target, ".<name>.<13 of [0-9a-z]>.tmp", and renamed over the target by
// Commit, so that a failed or interrupted write leaves the target as it was. Dropped before
// Commit, it is removed. Each step returns 0 or the errno value of its failure.
class FileReplacement {
public:
    FileReplacement() = default;
    ~FileReplacement();
    FileReplacement(const FileReplacement &) = delete;
    FileReplacement &operator=(const FileReplacement &) = delete;

    // Creates the new file, with `mode` as open(2) takes it.
    int Open(const QString &target, mode_t mode);
    int Descriptor() const { return fd_.get(); }
    int Write(QByteArrayView bytes);
    // Closes the new file and renames it over the target. Durable: the bytes and the rename are
    // on the disk before it returns.
    int Commit(bool durable);
    // Closes the new file and moves it to `target` through `rename` (0, EEXIST or an errno
    // value), which may refuse to replace; on a failure the new file stays, for another try.
    using RenameFunction = int (*)(const QString &from, const QString &to);
    int Place(const QString &target, RenameFunction rename);

private:
    QByteArray target_;
    QByteArray temporary_;
    QByteArray folder_;
    Fd fd_;
};

// Whether a write failed because the disk or the user's quota is full.
bool IsDiskFull(int error);

// Writes every byte, going on after an interrupted write; 0 or an errno value.
int WriteAll(int fd, QByteArrayView bytes);

} // namespace kalvuna
