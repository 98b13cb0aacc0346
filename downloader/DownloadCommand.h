#pragma once

#include "downloader/ImagesFolder.h"
#include "downloader/InLineOrder.h"
#include "platform/LineBuffer.h"
#include "platform/Stop.h"
#include "platform/download/UrlDownload.h"
#include "platform/files/ImageNames.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace kalvuna {

struct NewImagesOutcome;
class PostFacts;

// What the download command works on; the window hands over its parts, a test its own.
struct DownloadCommandParts {
    // The result list, read as it stands; the command does not change it.
    const LineBuffer &resultList;
    // Ends with the path separator; the images go to its folder "images".
    QString programDir;
    // The first part of every caption.
    QString programTitle;
    // Sets the window caption and repaints it at once.
    std::function<void(const QString &)> setCaption;
    // Shows a modal message box and returns once it is closed.
    std::function<void(const QString &)> showMessage;
    UrlDownloadOptions downloadOptions;
    // Ends the command early; what is stored stays.
    const StopSignal *stop = nullptr;
    // Lines reported so far, of all; after each report, in line order.
    std::function<void(qsizetype done, qsizetype total)> showProgress = nullptr;
    // While transfers run, now and then: how long none of them has received a byte.
    std::function<void(qint64 silentMs)> showSilence = nullptr;
    // The summary at the end of "Neue Bilder ergänzen"; empty: showMessage.
    std::function<void(const QString &)> showSummary = nullptr;
    // The caller holds the folder's lock (FolderLock) already, for longer than the command.
    bool lockHeld = false;
    // Where "Neue Bilder ergänzen" tells how it ended; may be null.
    NewImagesOutcome *outcome = nullptr;
    // The facts of the crawl's posts by address; null: none. A line with facts gets its post's
    // time as its file's time, and the facts inside its picture or in a sidecar beside it.
    const PostFacts *facts = nullptr;
    // "Angaben in die Bilder schreiben": off, every file is stored as it came, with a sidecar.
    bool embed = true;
    // "Entfernte Bilder wieder holen": the pictures the user removed are fetched again too.
    bool fetchRemoved = false;
};

// A run of a command that writes images/: it holds the folder's lock, and stops on the user's stop
// or on a failure that ends it early (a full disk, a record that cannot be written).
class ImageIndex;

class FolderRun {
public:
    // Tries the folder's lock once; when another program holds it, or the lock file cannot be
    // opened, shows the lock's refusal.
    explicit FolderRun(const DownloadCommandParts &parts);
    FolderRun(const FolderRun &) = delete;
    FolderRun &operator=(const FolderRun &) = delete;

    // Whether the lock is held; false once the refusal has been shown.
    bool Started() const { return !lock_ || lock_->Refusal().isEmpty(); }
    // Refused for a lock file that cannot be opened or locked, rather than for another program.
    bool LockFailed() const { return lock_ && lock_->Failed(); }
    // Removes the leftovers of a killed run and loads the index beside it, as two pieces of the
    // WorkPool, then rewrites the index when worth it; returns the highest picture number of the
    // folder. A blocking step: its callers run it through RunAside. Throws the index's Failure
    // when it cannot be read; the clean-up is done either way.
    qint64 TidyAndLoad(ImageIndex &index) const;
    // What the transfers stop on.
    const StopSignal *Stop() const { return &stop_; }
    // Ends the run early; a stop of the user's looks the same to the transfers.
    void Halt() { stop_.Request(); }
    void HaltOnFullDisk()
    {
        diskFull_ = true;
        Halt();
    }
    bool Halted() const { return stop_.Requested(); }
    bool DiskFull() const { return diskFull_; }

private:
    QString programDir_;
    std::optional<FolderLock> lock_;
    StopSignal stop_;
    bool diskFull_ = false;
};

// The lines of the result list as they stand, each as the command takes it.
QStringList LinesOf(const LineBuffer &list);

// The image file of line index of the result list; a video's ends in ".mp4".
QString ImageFilePath(const QString &programDir, qsizetype index, QStringView extension = u".jpg");

// Downloads every line of the result list, as it stands when the command starts, into its
// numbered image file, several at once, and records each stored file in index.txt. The caption
// after each success and the message box for each failure come in line order, whatever order the
// transfers end in; the transfers go on while a box is open. A stop drops every transfer not yet
// ended, keeps what is stored, and ends with the caption "Download abgebrochen nach i von n". A
// full disk stops it the same way, with one message. An index that cannot be kept is said once,
// at the end; the files stay.
void RunDownloadCommand(const DownloadCommandParts &parts);

} // namespace kalvuna
