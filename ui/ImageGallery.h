#pragma once

#include <QAbstractListModel>
#include <QCache>
#include <QFileSystemWatcher>
#include <QListView>
#include <QPixmap>
#include <QSet>
#include <QThreadPool>
#include <QTimer>

#include <deque>
#include <memory>
#include <vector>

namespace kalvuna {

// Digits of two picture numbers compared by value: "2" before "10"; equal values by their text.
bool ImageNumberLess(QStringView a, QStringView b);

// Drops the decodes not yet begun and waits at most this long for those under way; for the end
// of the program, so that no decode runs while the libraries are taken down.
void FinishThumbnailDecodes(int milliseconds);

// The pictures img_<n>.jpg of one folder in the order of their numbers, with thumbnails that a
// small thread pool decodes on request. Everything else in the folder is left out.
class ImageFolderModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { PathRole = Qt::UserRole, StateRole };
    enum State { Pending, Ready, Broken };

    explicit ImageFolderModel(QSize thumbnailSize, QObject *parent = nullptr);
    ~ImageFolderModel() override;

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
        // Not known until the row is first requested: a listing of names alone is what lets a
        // folder of ten thousand pictures open at once.
        qint64 size = -1;
        qint64 modified = -1;
    };
    struct Thumbnail {
        QPixmap pixmap;
        bool broken;
    };
    struct Job {
        QString name;
        QString key;
    };

    QString PathOf(const Entry &entry) const { return folder_ + u'/' + entry.name; }
    // Names the content the thumbnail was made from: a file replaced under its name gets a new key.
    QString KeyOf(const Entry &entry) const;
    int RowOf(const QString &name) const;
    void Merge(std::vector<Entry> found);
    // Takes the file's size and time again; true when they changed since they were last taken.
    bool Restat(Entry &entry);
    void StartJobs();
    void Deliver(const QString &name, const QString &key, const QImage &image);

    QSize thumbnailSize_;
    QString folder_;
    std::vector<Entry> entries_;
    mutable QCache<QString, Thumbnail> cache_;
    std::deque<Job> pending_;
    QSet<QString> running_;
    QPixmap loading_;
    QPixmap broken_;
    struct Inbox;
    std::shared_ptr<Inbox> inbox_;
};

// The pictures of a folder as thumbnails with their numbers, following the folder while shown.
// Only the rows in view and about one screen around them are decoded; a double click opens the
// picture in the desktop's viewer.
class ImageGallery : public QListView {
    Q_OBJECT
public:
    explicit ImageGallery(QWidget *parent = nullptr);

    void SetFolder(const QString &folder);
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

private:
    void UpdateGrid();
    void FolderChanged();
    void RescanNow();
    void RequestInView();
    void WatchRowsInView(int first, int last);

    ImageFolderModel *pictures_;
    QFileSystemWatcher watcher_;
    QTimer rescanTimer_;
    QTimer requestTimer_;
};

} // namespace kalvuna
