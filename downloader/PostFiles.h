#pragma once

#include "platform/Outcome.h"
#include "platform/download/UrlDownload.h"
#include "platform/files/PostFacts.h"

#include <QSet>
#include <QString>

#include <atomic>
#include <memory>

namespace kalvuna {

// How one line of the list is stored, from its post's facts (or none) and the choice to write
// them into the pictures: a video as img_<n>.mp4, everything else as img_<n>.jpg; a JPEG with
// facts worked on in memory and given them in its header; a file that cannot take them, a video,
// or every file while embedding is off, a sidecar img_<n>.<ext>.xmp beside it instead. A line
// without facts is stored as it came, with no sidecar.
class LinePlan {
public:
    LinePlan(const PostFacts *facts, bool embed, const QString &address);

    const PostFact *Fact() const { return fact_; }
    // ".mp4" or ".jpg".
    QStringView Extension() const;
    // What the downloader does with the body in memory, off the window's thread; null where the
    // body is streamed to its file.
    UrlDownloader::Work Work() const;
    // Once stored: whether the file gets a sidecar, since its facts are not inside it.
    bool NeedsSidecar() const { return fact_ && !embedded_->load(); }

private:
    const PostFact *fact_ = nullptr;
    bool embed_ = true;
    // Set by the work once the facts are in the picture; read after the download has reported.
    std::shared_ptr<std::atomic<bool>> embedded_ = std::make_shared<std::atomic<bool>>(false);
};

// Whether the file is a sidecar this program wrote (xmp:CreatorTool "Kalvuna"); reads at most its
// first MiB. What is no regular file (a FIFO, a folder, a symbolic link) is none, and is never
// waited on.
bool IsOwnSidecarFile(const QString &path);

// Places the sidecar of folder + fileName beside it, with the fact's XMP packet, never over a
// sidecar of another program (digiKam and darktable write the same names with the user's edits);
// with replaceOwn, over one of this program's. Fails with EEXIST when the name is taken, or with
// another errno value; nothing to write counts as placed.
Outcome<> PlaceSidecar(const QString &folder, const QString &fileName, const PostFact &fact, bool replaceOwn);

// Removes this program's own sidecar of folder + fileName, which no longer tells its file's facts.
void RemoveOwnSidecar(const QString &folder, const QString &fileName);
// The names of the sidecars in the folder ("*.xmp"), read once before a long run of stored
// pictures: a look for each picture's sidecar would wait for the disk's other writes.
QSet<QString> SidecarNamesIn(const QString &folder);
// As RemoveOwnSidecar, where `present` holds the folder's sidecars from before the run.
void RemoveOwnSidecar(const QString &folder, const QString &fileName, const QSet<QString> &present);

} // namespace kalvuna
