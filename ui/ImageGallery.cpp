#include "ui/ImageGallery.h"

#include "platform/files/ImageNames.h"
#include "platform/media/JpegSegments.h"
#include "ui/Dialogs.h"

#include <QBuffer>
#include <QDirIterator>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QScrollBar>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvuna {

namespace {
constexpr int ThumbnailEdge = 96;
// Thumbnails kept decoded: about 1 300 of 96 × 96, far more than a screen and its neighbours.
constexpr qsizetype CacheBytes = 48 << 20;
// Larger files are no picture a thumbnail is made of; reading one would take that much memory.
constexpr qint64 LargestFile = 64 << 20;
// The service's pictures have under 3 megapixels; a header that declares more than this costs
// gigabytes and many seconds to decode (a few hundred bytes can declare 20 000 × 20 000).
constexpr qint64 LargestPixelCount = 16'000'000;
constexpr int RescanDelayMs = 200;

bool NameLess(const QString &a, const QString &b)
{
    return ImageNumberLess(ImageNumberDigits(a), ImageNumberDigits(b));
}

// The file's bytes, or nothing for what is no regular file or holds more than LargestFile. Opened
// without blocking and looked at on the open descriptor, so that a FIFO, a device or a link to one
// is never read; the limit counts the bytes read, since a /proc file reports its size as 0.
std::optional<QByteArray> ReadRegularFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > LargestFile)
        return std::nullopt;
    QByteArray data;
    data.resize(qsizetype(std::max<off_t>(info.st_size, 0)) + 1);
    qsizetype filled = 0;
    for (;;) {
        if (filled == data.size()) {
            if (filled > LargestFile)
                return std::nullopt;
            data.resize(std::min<qsizetype>(std::max<qsizetype>(2 * filled, 64 << 10), LargestFile + 1));
        }
        const ssize_t got = ::read(fd, data.data() + filled, size_t(data.size() - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        filled += got;
    }
    if (filled > LargestFile)
        return std::nullopt;
    data.truncate(filled);
    return data;
}

// The picture scaled into a box of the given size, centred on a transparent ground; a null image
// for a file that is no picture, is cut short or would cost too much to decode. Runs on the pool's
// threads.
QImage DecodeThumbnail(const QString &path, QSize box)
{
    std::optional<QByteArray> read = ReadRegularFile(path);
    if (!read)
        return {};
    QByteArray data = std::move(*read);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isEmpty() || qint64(size.width()) * size.height() > LargestPixelCount)
        return {};
    // Scaled while decoding: a JPEG is then read at an eighth of its size or less.
    QSize target = size.width() > box.width() || size.height() > box.height() ? size.scaled(box, Qt::KeepAspectRatio) : size;
    reader.setScaledSize(target.expandedTo(QSize(1, 1)));
    const bool jpeg = reader.format() == "jpeg";
    const QImage picture = reader.read();
    if (picture.isNull() || (jpeg && !JpegRunsToItsEnd(data)))
        return {};
    QImage thumbnail(box, QImage::Format_ARGB32_Premultiplied);
    thumbnail.fill(Qt::transparent);
    QPainter painter(&thumbnail);
    painter.drawImage(QPoint((box.width() - picture.width()) / 2, (box.height() - picture.height()) / 2), picture);
    return thumbnail;
}

// Shared by every gallery and never destroyed: a gallery that goes away does not wait for the
// decode in hand, which then has nobody to deliver to.
QThreadPool &DecodePool()
{
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 1, 3));
        made->setExpiryTimeout(2000);
        return made;
    }();
    return *pool;
}

} // namespace

void FinishThumbnailDecodes(int milliseconds)
{
    DecodePool().clear();
    DecodePool().waitForDone(milliseconds);
}

namespace {

QPixmap PlainPlaceholder(QSize box, bool framed)
{
    QPixmap pixmap(box);
    pixmap.fill(Qt::transparent);
    if (framed) {
        QPainter painter(&pixmap);
        painter.setPen(QColor(0x9e, 0x9e, 0x9e));
        painter.setBrush(QColor(0xe6, 0xe6, 0xe6));
        painter.drawRect(QRect(QPoint(0, 0), box).adjusted(box.width() / 6, box.height() / 6, -box.width() / 6 - 1,
                                                           -box.height() / 6 - 1));
    }
    return pixmap;
}
} // namespace

bool ImageNumberLess(QStringView a, QStringView b)
{
    auto significant = [](QStringView digits) {
        qsizetype zeros = 0;
        while (zeros < digits.size() && digits[zeros] == u'0')
            ++zeros;
        return digits.mid(zeros);
    };
    const QStringView x = significant(a);
    const QStringView y = significant(b);
    if (x.size() != y.size())
        return x.size() < y.size();
    if (const int order = x.compare(y); order != 0)
        return order < 0;
    return a.compare(b) < 0;
}

// Where a decode hands its thumbnail back; the model leaves it when destroyed, and a decode that
// ends later finds nobody there.
struct ImageFolderModel::Inbox {
    explicit Inbox(ImageFolderModel *owner) : model(owner) {}
    std::mutex mutex;
    ImageFolderModel *model;
};

ImageFolderModel::ImageFolderModel(QSize thumbnailSize, QObject *parent)
    : QAbstractListModel(parent), thumbnailSize_(thumbnailSize), cache_(CacheBytes),
      loading_(PlainPlaceholder(thumbnailSize, false)), broken_(PlainPlaceholder(thumbnailSize, true)),
      inbox_(std::make_shared<Inbox>(this))
{
}

ImageFolderModel::~ImageFolderModel()
{
    pending_.clear();
    const std::lock_guard lock(inbox_->mutex);
    inbox_->model = nullptr;
}

void ImageFolderModel::SetFolder(const QString &folder)
{
    if (folder == folder_)
        return;
    beginResetModel();
    folder_ = folder;
    entries_.clear();
    pending_.clear();
    cache_.clear();
    endResetModel();
}

QString ImageFolderModel::KeyOf(const Entry &entry) const
{
    return PathOf(entry) + u'|' + QString::number(entry.size) + u'|' + QString::number(entry.modified);
}

int ImageFolderModel::RowOf(const QString &name) const
{
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), name,
                                     [](const Entry &entry, const QString &n) { return NameLess(entry.name, n); });
    return at != entries_.end() && at->name == name ? int(at - entries_.begin()) : -1;
}

void ImageFolderModel::Rescan()
{
    // Names alone, as the folder lists them: no file is looked at one by one here.
    QStringList names;
    if (!folder_.isEmpty()) {
        QDirIterator it(folder_, QDir::Files);
        while (it.hasNext()) {
            it.next();
            if (QString name = it.fileName(); !ImageNumberDigits(name).isEmpty())
                names.append(std::move(name));
        }
    }
    std::vector<QStringView> numbers(size_t(names.size()));
    std::vector<qsizetype> order(size_t(names.size()));
    for (qsizetype i = 0; i < names.size(); ++i) {
        numbers[size_t(i)] = ImageNumberDigits(names[i]);
        order[size_t(i)] = i;
    }
    std::sort(order.begin(), order.end(),
              [&numbers](qsizetype a, qsizetype b) { return ImageNumberLess(numbers[size_t(a)], numbers[size_t(b)]); });
    std::vector<Entry> found;
    found.reserve(order.size());
    for (const qsizetype i : order)
        found.push_back({names[i]});
    Merge(std::move(found));
}

void ImageFolderModel::Merge(std::vector<Entry> found)
{
    // Both lists are sorted: runs of rows that went away and runs that came are removed and
    // inserted as such, so that the view keeps its place and its selection.
    size_t row = 0;
    size_t next = 0;
    auto gone = [&](size_t r) { return r < entries_.size() && (next == found.size() || NameLess(entries_[r].name, found[next].name)); };
    auto came = [&](size_t n) { return n < found.size() && (row == entries_.size() || NameLess(found[n].name, entries_[row].name)); };
    while (row < entries_.size() || next < found.size()) {
        if (gone(row)) {
            size_t end = row;
            while (gone(end))
                ++end;
            beginRemoveRows({}, int(row), int(end - 1));
            entries_.erase(entries_.begin() + qsizetype(row), entries_.begin() + qsizetype(end));
            endRemoveRows();
        } else if (came(next)) {
            size_t end = next;
            while (came(end))
                ++end;
            beginInsertRows({}, int(row), int(row + (end - next) - 1));
            entries_.insert(entries_.begin() + qsizetype(row), std::make_move_iterator(found.begin() + qsizetype(next)),
                            std::make_move_iterator(found.begin() + qsizetype(end)));
            endInsertRows();
            row += end - next;
            next = end;
        } else {
            ++row;
            ++next;
        }
    }
}

bool ImageFolderModel::Restat(Entry &entry)
{
    const QFileInfo info(PathOf(entry));
    const qint64 size = info.exists() ? info.size() : -1;
    const qint64 modified = info.exists() ? info.lastModified().toMSecsSinceEpoch() : -1;
    const bool changed = entry.size >= 0 && (size != entry.size || modified != entry.modified);
    entry.size = size;
    entry.modified = modified;
    return changed;
}

void ImageFolderModel::Request(const QList<int> &rows)
{
    pending_.clear();
    QSet<QString> queued;
    for (const int row : rows) {
        if (row < 0 || size_t(row) >= entries_.size())
            continue;
        Entry &entry = entries_[size_t(row)];
        if (Restat(entry))
            emit dataChanged(index(row), index(row), {Qt::DecorationRole, StateRole});
        QString key = KeyOf(entry);
        if (cache_.contains(key) || running_.contains(key) || queued.contains(key))
            continue;
        queued.insert(key);
        pending_.push_back({entry.name, std::move(key)});
    }
    StartJobs();
}

void ImageFolderModel::StartJobs()
{
    QThreadPool &pool = DecodePool();
    while (!pending_.empty() && running_.size() < pool.maxThreadCount()) {
        Job job = std::move(pending_.front());
        pending_.pop_front();
        running_.insert(job.key);
        pool.start([inbox = inbox_, job, path = folder_ + u'/' + job.name, box = thumbnailSize_] {
            QImage image = DecodeThumbnail(path, box);
            const std::lock_guard lock(inbox->mutex);
            if (ImageFolderModel *model = inbox->model)
                QMetaObject::invokeMethod(
                    model, [model, job, image = std::move(image)] { model->Deliver(job.name, job.key, image); }, Qt::QueuedConnection);
        });
    }
}

void ImageFolderModel::Deliver(const QString &name, const QString &key, const QImage &image)
{
    running_.remove(key);
    const bool broken = image.isNull();
    cache_.insert(key, new Thumbnail{broken ? QPixmap() : QPixmap::fromImage(image), broken},
                  broken ? 1 : image.sizeInBytes());
    const int row = RowOf(name);
    if (row >= 0 && KeyOf(entries_[size_t(row)]) == key) {
        emit dataChanged(index(row), index(row), {Qt::DecorationRole, StateRole});
        emit ThumbnailArrived(row);
    }
    StartJobs();
}

ImageFolderModel::State ImageFolderModel::ThumbnailState(int row) const
{
    if (row < 0 || size_t(row) >= entries_.size())
        return Pending;
    const Thumbnail *thumbnail = cache_.object(KeyOf(entries_[size_t(row)]));
    return !thumbnail ? Pending : thumbnail->broken ? Broken : Ready;
}

int ImageFolderModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(entries_.size());
}

QVariant ImageFolderModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || size_t(index.row()) >= entries_.size())
        return {};
    const Entry &entry = entries_[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return ImageNumberDigits(entry.name).toString();
    case Qt::ToolTipRole:
        return entry.name;
    case PathRole:
        return PathOf(entry);
    case StateRole:
        return ThumbnailState(index.row());
    case Qt::DecorationRole: {
        const Thumbnail *thumbnail = cache_.object(KeyOf(entry));
        return !thumbnail ? loading_ : thumbnail->broken ? broken_ : thumbnail->pixmap;
    }
    default:
        return {};
    }
}

ImageGallery::ImageGallery(QWidget *parent)
    : QListView(parent), pictures_(new ImageFolderModel(QSize(ThumbnailEdge, ThumbnailEdge), this))
{
    setModel(pictures_);
    setViewMode(IconMode);
    setMovement(Static);
    setResizeMode(Adjust);
    setUniformItemSizes(true);
    setSelectionMode(SingleSelection);
    setEditTriggers(NoEditTriggers);
    setVerticalScrollMode(ScrollPerPixel);
    setIconSize(QSize(ThumbnailEdge, ThumbnailEdge));
    UpdateGrid();

    rescanTimer_.setSingleShot(true);
    rescanTimer_.setInterval(RescanDelayMs);
    requestTimer_.setSingleShot(true);
    requestTimer_.setInterval(0);
    connect(&rescanTimer_, &QTimer::timeout, this, &ImageGallery::RescanNow);
    connect(&requestTimer_, &QTimer::timeout, this, &ImageGallery::RequestInView);
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &ImageGallery::FolderChanged);
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, &ImageGallery::FolderChanged);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { requestTimer_.start(); });
    connect(pictures_, &ImageFolderModel::ThumbnailArrived, this, [this](int row) {
        const auto [first, last] = RowsInView();
        if (row >= first && row <= last && ViewComplete())
            emit ViewCompleted();
    });
    connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex &index) {
        OpenInDesktop(window(), index.data(ImageFolderModel::PathRole).toString());
    });
}

void ImageGallery::SetFolder(const QString &folder)
{
    if (!watcher_.directories().isEmpty())
        watcher_.removePaths(watcher_.directories());
    pictures_->SetFolder(folder);
    if (isVisible())
        RescanNow();
}

void ImageGallery::UpdateGrid()
{
    setGridSize(QSize(ThumbnailEdge + 16, ThumbnailEdge + fontMetrics().height() + 12));
}

void ImageGallery::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange)
        UpdateGrid();
    QListView::changeEvent(event);
}

void ImageGallery::showEvent(QShowEvent *event)
{
    QListView::showEvent(event);
    // Whatever changed while hidden is found by one listing now.
    RescanNow();
    requestTimer_.start();
}

void ImageGallery::hideEvent(QHideEvent *event)
{
    QListView::hideEvent(event);
    rescanTimer_.stop();
    pictures_->Request({});
    WatchRowsInView(0, -1);
}

void ImageGallery::resizeEvent(QResizeEvent *event)
{
    QListView::resizeEvent(event);
    requestTimer_.start();
}

void ImageGallery::FolderChanged()
{
    if (isVisible() && !rescanTimer_.isActive())
        rescanTimer_.start();
}

void ImageGallery::RescanNow()
{
    const QString &folder = pictures_->Folder();
    if (!folder.isEmpty() && !watcher_.directories().contains(folder) && QFileInfo(folder).isDir())
        watcher_.addPath(folder);
    pictures_->Rescan();
    // The rows in view are looked at again, which finds a file replaced under its name.
    requestTimer_.start();
}

std::pair<int, int> ImageGallery::RowsInView() const
{
    const int count = pictures_->rowCount();
    if (count == 0 || !isVisible())
        return {0, -1};
    const QRect view = viewport()->rect();
    auto rect = [this](int row) { return visualRect(pictures_->index(row)); };
    // Rows run left to right and then down, so their tops never decrease.
    int low = 0;
    int high = count;
    while (low < high) {
        const int middle = low + (high - low) / 2;
        rect(middle).bottom() < view.top() ? low = middle + 1 : high = middle;
    }
    const int first = low;
    high = count;
    while (low < high) {
        const int middle = low + (high - low) / 2;
        rect(middle).top() <= view.bottom() ? low = middle + 1 : high = middle;
    }
    return first < low ? std::pair{first, low - 1} : std::pair{0, -1};
}

bool ImageGallery::ViewComplete() const
{
    const auto [first, last] = RowsInView();
    for (int row = first; row <= last; ++row)
        if (pictures_->ThumbnailState(row) == ImageFolderModel::Pending)
            return false;
    return true;
}

void ImageGallery::RequestInView()
{
    const auto [first, last] = RowsInView();
    QList<int> rows;
    const int screen = last - first + 1;
    rows.reserve(3 * screen);
    // The rows in view first, then the next screen, then the one before, nearest first.
    for (int row = first; row <= last + screen; ++row)
        rows.append(row);
    for (int row = first - 1; row >= first - screen; --row)
        rows.append(row);
    pictures_->Request(rows);
    WatchRowsInView(first, last);
    if (screen > 0 && ViewComplete())
        emit ViewCompleted();
}

void ImageGallery::WatchRowsInView(int first, int last)
{
    // The folder's own watch misses a file overwritten in place; those in view are watched too.
    if (const QStringList files = watcher_.files(); !files.isEmpty())
        watcher_.removePaths(files);
    QStringList paths;
    for (int row = first; row <= last; ++row)
        paths.append(pictures_->index(row).data(ImageFolderModel::PathRole).toString());
    if (!paths.isEmpty())
        watcher_.addPaths(paths);
}

} // namespace kalvuna
