#pragma once

#include "platform/files/FileReplacement.h"

#include <QString>
#include <QStringView>

namespace kalvuna {

// The folder of the pictures, images/ under the program folder, with its separator.
QString ImagesFolderOf(const QString &programDir);

// images/.kalvuna.lock, held under flock(LOCK_EX | LOCK_NB) by every command that writes in the
// program folder (images/ and tmp/), for its whole run. It is tried once, without waiting; the
// kernel lets go of it when the process ends in any way, so a lock file left behind never blocks
// a later run.
class FolderLock {
public:
    explicit FolderLock(const QString &programDir);
    // Another program holds the folder. Where the lock file cannot be made at all (no folder
    // images/, or one nobody may write), nothing can be stored either and the lock is not busy.
    bool Busy() const { return busy_; }
    // Something is at the lock's path that cannot be opened or locked as a file (a symbolic link,
    // a folder, a FIFO, a read error): the command must not run unlocked beside another one.
    bool Failed() const { return !failure_.isEmpty(); }
    // What the command says instead of running: FolderBusyMessage, the file error, or empty.
    QString Refusal() const;

private:
    Fd fd_;
    bool busy_ = false;
    QString failure_;
};

// What a second program on the same folder is told, before it touches anything.
extern const QString FolderBusyMessage;

// The one message of a command that a full disk stopped: the folder, then what was stored.
QString DiskFullMessage(const QString &programDir, qsizetype stored, qsizetype total);

// The name under which "Neue Bilder ergänzen" fetches the picture (or, with ".mp4", the video) of
// new line j before it is placed under its number.
QString StagingFileName(qsizetype line, QStringView extension = u".jpg");

// Whether a name in images/ is one that a run of the program writes only for a while, exactly:
// the hidden new files of its pictures, their sidecars, index.txt and hashes.txt
// (".<name>.<11 to 13 of [0-9a-z]>.tmp"), and the staging files of "Neue Bilder ergänzen"
// (".new-<pid>-<n>.jpg" or ".mp4") with theirs. A run that was killed leaves them behind; any
// other name, however alike, is the user's.
bool IsLeftoverName(QStringView fileName);

// With the folder's lock held: removes every leftover regular file in images/, and each sidecar of
// this program's whose picture or video is missing, and returns the highest number of its
// pictures, videos and sidecars (ImageNumberOf), or -1.
qint64 TidyImagesFolder(const QString &programDir);

// Renames the file `from` to `to` unless `to` exists; fails with EEXIST when the name is taken,
// or with another errno value. Uses renameat2(RENAME_NOREPLACE); where the file system lacks it
// (FAT, exFAT, many network shares), checks that the name is free and renames, which the folder's
// lock makes safe against any other Kalvuna.
Outcome<> RenameWithoutReplacing(const QString &from, const QString &to);

// The rename without replacing as the system offers it; a test puts in one that fails as FAT does.
using RenameCall = int (*)(const char *from, const char *to);
extern RenameCall RenameNoReplace;

} // namespace kalvuna
