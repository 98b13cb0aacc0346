#pragma once

#include "platform/Outcome.h"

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
    ~Fd() { (void)Close(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void Reset(int fd);
    // Fails with the errno value when closing reported a failure.
    Outcome<> Close();

private:
    int fd_;
};

// A new file that takes the place of a target only once it is complete. It is written under a
// hidden name of its own beside the target, ".<name>.<13 of [0-9a-z]>.tmp", and renamed over the target by
// Commit, so that a failed or interrupted write leaves the target as it was. Dropped before
// Commit, it is removed. Each step fails with the errno value of its failure. Opened unnamed, it
// has no name at all until Commit links it in place (or, where the target exists, under the
// hidden name, to be renamed over it).
class FileReplacement {
public:
    FileReplacement() = default;
    ~FileReplacement();
    FileReplacement(const FileReplacement &) = delete;
    FileReplacement &operator=(const FileReplacement &) = delete;

    // Creates the new file, with `mode` as open(2) takes it.
    Outcome<> Open(const QString &target, mode_t mode);
    // As Open, but without a name in the folder (O_TMPFILE): the creation takes no lock of the
    // folder, which another thread may be renaming files in meanwhile, and a killed program leaves
    // nothing behind. Where the file system has no unnamed files, it is Open.
    Outcome<> OpenUnnamed(const QString &target, mode_t mode);
    int Descriptor() const { return fd_.get(); }
    Outcome<> Write(QByteArrayView bytes);
    // Closes the new file and renames it over the target. Durable: the bytes and the rename are
    // on the disk before it returns.
    Outcome<> Commit(bool durable);
    // As Commit(false), but only where no file has the target's name; fails with EEXIST
    // otherwise (or where that cannot be told), the new file kept for Commit.
    Outcome<> CommitIfNew();
    // Closes the new file and moves it to `target` through `rename` (failing with EEXIST or
    // another errno value), which may refuse to replace; on a failure the new file stays, for
    // another try.
    using RenameFunction = Outcome<> (*)(const QString &from, const QString &to);
    Outcome<> Place(const QString &target, RenameFunction rename);

private:
    void Aim(const QString &target);
    QByteArray HiddenName() const;
    // Gives the unnamed file the hidden name, for a rename.
    Outcome<> Name();
    // Links the unnamed file to the target and closes it; EEXIST where the name is taken.
    Outcome<> LinkInPlace();

    QByteArray target_;
    QByteArray temporary_;
    QByteArray folder_;
    // The hidden names' part before the random one: "<folder>/.<name>.".
    QString stem_;
    Fd fd_;
    // Open, and without a name yet.
    bool unnamed_ = false;
};

// Whether a write failed because the disk or the user's quota is full.
bool IsDiskFull(int error);

// Writes every byte, going on after an interrupted write; fails with the errno value.
Outcome<> WriteAll(int fd, QByteArrayView bytes);

} // namespace kalvuna
