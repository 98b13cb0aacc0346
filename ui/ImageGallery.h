#pragma once

#include <QAbstractListModel>
#include <QFileSystemWatcher>
#include <QListView>
#include <QTimer>

#include <functional>
#include <utility>

namespace kalvuna {

class ImageFolderModel;

// Digits of two picture numbers compared by value: "2" before "10"; equal values by their text.
bool ImageNumberLess(QStringView a, QStringView b);

// The digits n of a name img_<n>.jpg or img_<n>.mp4; empty for any other name.
QStringView TileNumberDigits(QStringView fileName);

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
    // The tiles' model: one row per picture or video, in the order of their numbers.
    QAbstractListModel *Pictures() const;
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
