#pragma once

#include <QAbstractListModel>
#include <QCache>
#include <QDateTime>
#include <QFileSystemWatcher>
#include <QListView>
#include <QPixmap>
#include <QSet>
#include <QThreadPool>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace kalvuna {

// Digits of two picture numbers compared by value: "2" before "10"; equal values by their text.
bool ImageNumberLess(QStringView a, QStringView b);

// Drops the decodes not yet begun and waits at most this long for those under way; for the end
// of the program, so that no decode runs while the libraries are taken down.
void FinishThumbnailDecodes(int milliseconds);

// The digits n of a name img_<n>.jpg or img_<n>.mp4; empty for any other name.
QStringView TileNumberDigits(QStringView fileName);

// The pictures img_<n>.jpg and videos img_<n>.mp4 of one folder in the order of their numbers,
// with thumbnails that a small thread pool decodes on request, and each file's date and caption
// from its XMP packet or its sidecar img_<n>.jpg.xmp / img_<n>.mp4.xmp, read by the same jobs.
// A video shows its still (the picture whose XMP carries the video's medium id) under a play
// mark. Everything else in the folder is left out.
class ImageFolderModel : public QAbstractListModel {
    Q_OBJECT
public:
    // StillRole: true for a video whose still was found.
    enum Role { PathRole = Qt::UserRole, StateRole, VideoRole, StillRole, CaptionRole, DateRole };
    enum State { Pending, Ready, Broken };

    explicit ImageFolderModel(QSize thumbnailSize, QObject *parent = nullptr);
    ~ImageFolderModel() override;

    // Thumbnails are decoded with this many device pixels per pixel of the tile.
    void SetDevicePixelRatio(qreal ratio);
    qreal DevicePixelRatio() const { return ratio_; }
    void SetFolder(const QString &folder);
    const QString &Folder() const { return folder_; }
    // Reads the names in the folder and turns the difference into row changes.
    void Rescan();
    // Decodes the thumbnails of these rows, the first ones first; replaces every earlier request.
    // Each row's file is looked at again: one replaced since is decoded anew.
    void Request(const QList<int> &rows);
    State ThumbnailState(int row) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

signals:
    void ThumbnailArrived(int row);

private:
    struct Entry {
        QString name;
        bool video = false;
        // Not known until the row is first requested: a listing of names alone is what lets a
        // folder of ten thousand pictures open at once.
        qint64 size = -1;
        qint64 modified = -1;
        qint64 sidecarSize = -1;
        qint64 sidecarModified = -1;
    };
    struct Thumbnail {
        QPixmap pixmap;
        bool broken;
        bool still;
        QDateTime time;
        QString caption;
        // The listing it was made in: a video without its still looks again once files came.
        quint64 listing;
    };
    struct Job {
        QString name;
        QString key;
        bool video;
        // For a video: the pictures that may be its still, the nearest first.
        QStringList stills;
        quint64 listing;
    };
    struct Decoded;

    QString PathOf(const Entry &entry) const { return folder_ + u'/' + entry.name; }
    // Names the content the thumbnail was made from: a file replaced under its name gets a new key.
    QString KeyOf(const Entry &entry) const;
    int RowOf(const QString &name) const;
    void Merge(std::vector<Entry> found);
    // Takes the file's size and time again; true when they changed since they were last taken.
    bool Restat(Entry &entry);
    void StartJobs();
    void Deliver(const Job &job, const Decoded &decoded);
    QStringList StillsNear(int row) const;
    // The post's time from the facts, or else the file's own.
    QDateTime TimeOf(const Entry &entry, const Thumbnail *thumbnail) const;
    QString ToolTipOf(const Entry &entry, const Thumbnail *thumbnail) const;
    void MakePlaceholders();

    QSize thumbnailSize_;
    qreal ratio_ = 1;
    QString folder_;
    std::vector<Entry> entries_;
    // Counts the listings that brought new files.
    quint64 listing_ = 0;
    mutable QCache<QString, Thumbnail> cache_;
    std::deque<Job> pending_;
    QSet<QString> running_;
    QPixmap loading_;
    QPixmap broken_;
    QPixmap video_;
    struct Inbox;
    std::shared_ptr<Inbox> inbox_;
};

// The pictures of a folder as thumbnails with their numbers, following the folder while shown.
// Only the rows in view and about one screen around them are decoded. The current tile wears a
// frame while the gallery has the focus; the arrow keys, Home, End and the page keys move it, and
// Enter, as a double click, opens the file in the desktop's viewer or player.
class ImageGallery : public QListView {
    Q_OBJECT
public:
    using Opener = std::function<void(QWidget *window, const QString &path)>;

    explicit ImageGallery(QWidget *parent = nullptr);

    void SetFolder(const QString &folder);
    // What opens a file; OpenInDesktop unless replaced.
    void SetOpener(Opener opener) { opener_ = std::move(opener); }
    ImageFolderModel *Pictures() const { return pictures_; }
    // First and last row in view; (0, -1) when none is.
    std::pair<int, int> RowsInView() const;
    // Every row in view shows its picture or its placeholder, none is still waiting.
    bool ViewComplete() const;

signals:
    void ViewCompleted();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    void Open(const QModelIndex &index);
    void FollowDevicePixelRatio();
    void UpdateGrid();
    void FolderChanged();
    void RescanNow();
    void RequestInView();
    void WatchRowsInView(int first, int last);

    ImageFolderModel *pictures_;
    QFileSystemWatcher watcher_;
    QTimer rescanTimer_;
    QTimer requestTimer_;
    Opener opener_;
};

} // namespace kalvuna
