#pragma once

#include <QAbstractListModel>
#include <QCache>
#include <QDateTime>
#include <QPixmap>
#include <QSet>

#include <deque>
#include <memory>
#include <vector>

namespace kalvuna {

class ReplyBox;

// The pictures img_<n>.jpg and videos img_<n>.mp4 of one folder in the order of their numbers,
// with thumbnails that pieces of the WorkPool decode on request, and each file's date and caption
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
        // A reel's still whose video the service withheld, as its facts say.
        bool videoWithheld = false;
    };
    struct Job {
        QString name;
        QString key;
        bool video;
        // For a video: the pictures that may be its still, the nearest first.
        QStringList stills;
        quint64 listing;
        // A reel's still whose video the service withheld, as its facts say.
        bool videoWithheld = false;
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
    // Where the decodes hand their thumbnails back; closed when the model goes.
    std::shared_ptr<ReplyBox> inbox_;
};

} // namespace kalvuna
