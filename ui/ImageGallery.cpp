#include "ui/ImageGallery.h"

#include "platform/Failure.h"
#include "platform/WorkPool.h"
#include "platform/files/ImageNames.h"
#include "platform/files/TextFile.h"
#include "platform/media/JpegSegments.h"
#include "platform/media/XmpFacts.h"
#include "ui/Dialogs.h"
#include "ui/Fonts.h"
#include "ui/private/ImageFolderModel.h"

#include <QBuffer>
#include <QDirIterator>
#include <QFileInfo>
#include <QImageReader>
#include <QKeyEvent>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QToolTip>

#include <algorithm>
#include <optional>

namespace kalvuna {

namespace {
constexpr int ThumbnailEdge = 96;
// Decodes handed to the WorkPool at once; a few, so that the pool's other work is never kept long.
constexpr int MostDecodes = 3;
// Thumbnails kept decoded: about 1 300 of 96 × 96, far more than a screen and its neighbours.
constexpr qsizetype CacheBytes = 48 << 20;
// Larger files are no picture a thumbnail is made of; reading one would take that much memory.
constexpr qint64 LargestFile = 64 << 20;
// The service's pictures have under 3 megapixels; a header that declares more than this costs
// gigabytes and many seconds to decode (a few hundred bytes can declare 20 000 × 20 000).
constexpr qint64 LargestPixelCount = 16'000'000;
constexpr int RescanDelayMs = 200;
// A still's XMP stands at the head of its file, after SOI and APP0.
constexpr qint64 StillHeadBytes = 256 << 10;
// How far from a video, in rows, its still is looked for: the downloads number the two side by
// side, with a failed or left-out line or two between them at most.
constexpr int StillDistance = 8;
// Lines of a caption a tooltip shows, and the characters of each.
constexpr int ToolTipCaptionLines = 3;
constexpr qsizetype ToolTipLineLength = 160;
// Beside a still whose reel came without its video.
const QString VideoWithheldNote =
    QStringLiteral("Video von Instagram nicht herausgegeben (meist wegen lizenzierter Musik)");

bool NameLess(const QString &a, const QString &b)
{
    return ImageNumberLess(TileNumberDigits(a), TileNumberDigits(b));
}

bool IsVideoName(QStringView name)
{
    return name.endsWith(u".mp4");
}

// The file's bytes, or nothing for what cannot be read, is no regular file (a FIFO, a device or
// a link to one is never read) or holds more than `largest` bytes.
std::optional<QByteArray> BytesOf(const QString &path, qint64 largest = LargestFile)
{
    try {
        return ReadFileBytes(path, largest);
    } catch (const Failure &) {
        return std::nullopt;
    }
}

// The first `largest` bytes of the file, or nothing as BytesOf.
std::optional<QByteArray> HeadOf(const QString &path, qint64 largest)
{
    try {
        return ReadFileHead(path, largest);
    } catch (const Failure &) {
        return std::nullopt;
    }
}

// The picture scaled into a box of the given size, centred on a transparent ground, in `ratio`
// device pixels per pixel of the box; a null image for a file that is no picture, is cut short or
// would cost too much to decode. Runs on the pool's threads.
QImage DecodeThumbnail(QByteArray data, QSize box, qreal ratio)
{
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isEmpty() || qint64(size.width()) * size.height() > LargestPixelCount)
        return {};
    // Scaled while decoding: a JPEG is then read at an eighth of its size or less.
    // A small picture covers as much of the tile at every scale, as it does at 1×.
    const QSize shown =
        size.width() > box.width() || size.height() > box.height() ? size.scaled(box, Qt::KeepAspectRatio) : size;
    const QSize target = (QSizeF(shown) * ratio).toSize().expandedTo(QSize(1, 1));
    reader.setScaledSize(target);
    const bool jpeg = reader.format() == "jpeg";
    const QImage picture = reader.read();
    if (picture.isNull() || (jpeg && !JpegRunsToItsEnd(data)))
        return {};
    const QSize pixels = (QSizeF(box) * ratio).toSize();
    QImage thumbnail(pixels, QImage::Format_ARGB32_Premultiplied);
    thumbnail.fill(Qt::transparent);
    QPainter painter(&thumbnail);
    painter.drawImage(QPoint((pixels.width() - picture.width()) / 2, (pixels.height() - picture.height()) / 2),
                      picture);
    painter.end();
    thumbnail.setDevicePixelRatio(ratio);
    return thumbnail;
}

// A white triangle on a dark disc in the middle of the box, as video players mark a video.
void PaintPlayMark(QPainter &painter, QRectF box)
{
    const qreal diameter = std::min(box.width(), box.height()) * 0.42;
    const QRectF disc(box.center() - QPointF(diameter / 2, diameter / 2), QSizeF(diameter, diameter));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(255, 255, 255, 220), std::max<qreal>(1, diameter / 24)));
    painter.setBrush(QColor(0, 0, 0, 150));
    painter.drawEllipse(disc);
    const qreal r = diameter * 0.22;
    const QPointF c = disc.center() + QPointF(r * 0.2, 0);
    QPainterPath triangle;
    triangle.moveTo(c + QPointF(-r, -r * 1.15));
    triangle.lineTo(c + QPointF(r * 1.2, 0));
    triangle.lineTo(c + QPointF(-r, r * 1.15));
    triangle.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawPath(triangle);
    painter.restore();
}

// The facts of a file from its sidecar, or else from the XMP packet in its head.
std::optional<XmpFacts> FactsOf(const QString &path, const std::optional<QByteArray> &head)
{
    if (const std::optional<QByteArray> sidecar = BytesOf(path + QStringLiteral(".xmp"), MaxXmpPacketSize))
        if (std::optional<XmpFacts> facts = ReadXmpFacts(*sidecar))
            return facts;
    if (head)
        if (const std::optional<QByteArray> packet = FindXmpPacket(*head))
            return ReadXmpFacts(*packet);
    return std::nullopt;
}

enum class Placeholder { Loading, Broken, Video };

// Drawn in the tile's own pixels at the given ratio, so that it is as sharp as the thumbnails.
QPixmap PlainPlaceholder(QSize box, qreal ratio, Placeholder kind)
{
    QPixmap pixmap((QSizeF(box) * ratio).toSize());
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    if (kind == Placeholder::Loading)
        return pixmap;
    QPainter painter(&pixmap);
    const QRectF inner = QRectF(QPointF(0, 0), QSizeF(box))
                             .adjusted(box.width() / 6.0, box.height() / 6.0, -box.width() / 6.0, -box.height() / 6.0);
    if (kind == Placeholder::Broken) {
        painter.setPen(QPen(QColor(0x9e, 0x9e, 0x9e), 0));
        painter.setBrush(QColor(0xe6, 0xe6, 0xe6));
        painter.drawRect(inner.adjusted(0.5, 0.5, -0.5, -0.5));
    } else {
        // A video whose still is not known: a dark frame with the play mark.
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x3c, 0x3c, 0x3c));
        painter.drawRect(QRectF(QPointF(0, box.height() / 8.0), QSizeF(box.width(), box.height() * 3 / 4.0)));
        PaintPlayMark(painter, QRectF(QPointF(0, 0), QSizeF(box)));
    }
    return pixmap;
}

// "1. Mai 2024, 14:34" in the local time.
QString DateText(const QDateTime &time)
{
    return time.isValid()
               ? QLocale(QLocale::German, QLocale::Germany).toString(time.toLocalTime(), u"d. MMMM yyyy, HH:mm")
               : QString();
}

// The caption's first lines, each cut to a length a tooltip can show.
QStringList CaptionHead(const QString &caption)
{
    QString text = caption.trimmed();
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    QStringList lines = text.split(u'\n');
    if (text.isEmpty())
        return {};
    const bool more = lines.size() > ToolTipCaptionLines;
    lines = lines.mid(0, ToolTipCaptionLines);
    for (QString &line : lines) {
        if (line.size() > ToolTipLineLength) {
            qsizetype cut = ToolTipLineLength;
            if (line[cut - 1].isHighSurrogate())
                --cut;
            line = line.left(cut) + u'…';
        }
    }
    if (more)
        lines.back() += QStringLiteral(" …");
    return lines;
}

// Where a decode finds the still of a video: the nearest picture whose facts carry the video's
// medium id. Runs on the pool's threads.
std::optional<QByteArray> FindStill(const QString &folder, const QString &identifier, const QStringList &stills)
{
    if (identifier.isEmpty())
        return std::nullopt;
    for (const QString &name : stills) {
        const QString path = folder + u'/' + name;
        const std::optional<XmpFacts> facts = FactsOf(path, HeadOf(path, StillHeadBytes));
        if (facts && facts->identifier == identifier)
            return BytesOf(path);
    }
    return std::nullopt;
}

} // namespace

QStringView TileNumberDigits(QStringView fileName)
{
    if (!IsVideoName(fileName))
        return ImageNumberDigits(fileName);
    // The same rule as a picture's name, its ending aside.
    const QString asPicture = fileName.chopped(4).toString() + QStringLiteral(".jpg");
    return ImageNumberDigits(asPicture).isEmpty() ? QStringView() : fileName.mid(4, fileName.size() - 8);
}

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

// What a decode hands back: the tile's picture (null for none) and the file's facts.
struct ImageFolderModel::Decoded {
    QImage image;
    bool still = false;
    QDateTime time;
    QString caption;
    bool videoWithheld = false;
};

ImageFolderModel::ImageFolderModel(QSize thumbnailSize, QObject *parent)
    : QAbstractListModel(parent), thumbnailSize_(thumbnailSize), cache_(CacheBytes),
      inbox_(std::make_shared<ReplyBox>(this))
{
    MakePlaceholders();
}

void ImageFolderModel::MakePlaceholders()
{
    loading_ = PlainPlaceholder(thumbnailSize_, ratio_, Placeholder::Loading);
    broken_ = PlainPlaceholder(thumbnailSize_, ratio_, Placeholder::Broken);
    video_ = PlainPlaceholder(thumbnailSize_, ratio_, Placeholder::Video);
}

void ImageFolderModel::SetDevicePixelRatio(qreal ratio)
{
    if (ratio <= 0 || qFuzzyCompare(ratio, ratio_))
        return;
    ratio_ = ratio;
    MakePlaceholders();
    // The keys name the ratio, so a decode still under way for the old one is not shown.
    cache_.clear();
    pending_.clear();
    if (!entries_.empty())
        emit dataChanged(index(0), index(rowCount() - 1), {Qt::DecorationRole, StateRole, StillRole});
}

ImageFolderModel::~ImageFolderModel()
{
    pending_.clear();
    // A gallery that goes does not wait for the decodes in hand, which then deliver to nobody.
    inbox_->Close();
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
    return PathOf(entry) + u'|' + QString::number(entry.size) + u'|' + QString::number(entry.modified) + u'|' +
           QString::number(entry.sidecarSize) + u'|' + QString::number(entry.sidecarModified) + u'|' +
           QString::number(ratio_);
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
            if (QString name = it.fileName(); !TileNumberDigits(name).isEmpty())
                names.append(std::move(name));
        }
    }
    std::vector<QStringView> numbers(size_t(names.size()));
    std::vector<qsizetype> order(size_t(names.size()));
    for (qsizetype i = 0; i < names.size(); ++i) {
        numbers[size_t(i)] = TileNumberDigits(names[i]);
        order[size_t(i)] = i;
    }
    std::sort(order.begin(), order.end(),
              [&numbers](qsizetype a, qsizetype b) { return ImageNumberLess(numbers[size_t(a)], numbers[size_t(b)]); });
    std::vector<Entry> found;
    found.reserve(order.size());
    for (const qsizetype i : order)
        found.push_back({names[i], IsVideoName(names[i])});
    Merge(std::move(found));
}

void ImageFolderModel::Merge(std::vector<Entry> found)
{
    // Both lists are sorted: runs of rows that went away and runs that came are removed and
    // inserted as such, so that the view keeps its place and its selection.
    size_t row = 0;
    size_t next = 0;
    auto gone = [&](size_t r) {
        return r < entries_.size() && (next == found.size() || NameLess(entries_[r].name, found[next].name));
    };
    auto came = [&](size_t n) {
        return n < found.size() && (row == entries_.size() || NameLess(found[n].name, entries_[row].name));
    };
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
            ++listing_;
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
    auto stat = [](const QString &path) {
        const QFileInfo info(path);
        return info.exists() ? std::pair{info.size(), info.lastModified().toMSecsSinceEpoch()}
                             : std::pair{qint64(-1), qint64(-1)};
    };
    const auto [size, modified] = stat(PathOf(entry));
    // A sidecar that another program writes or edits changes what the tile says.
    const auto [sidecarSize, sidecarModified] = stat(PathOf(entry) + QStringLiteral(".xmp"));
    const bool changed =
        entry.size >= 0 && (size != entry.size || modified != entry.modified || sidecarSize != entry.sidecarSize ||
                            sidecarModified != entry.sidecarModified);
    entry.size = size;
    entry.modified = modified;
    entry.sidecarSize = sidecarSize;
    entry.sidecarModified = sidecarModified;
    return changed;
}

QStringList ImageFolderModel::StillsNear(int row) const
{
    QStringList stills;
    for (int distance = 1; distance <= StillDistance; ++distance) {
        for (const int at : {row - distance, row + distance}) {
            if (at >= 0 && size_t(at) < entries_.size() && !entries_[size_t(at)].video)
                stills.append(entries_[size_t(at)].name);
        }
    }
    return stills;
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
        const Thumbnail *cached = cache_.object(key);
        // Shown meanwhile as it is; a still that came since replaces the placeholder.
        const bool stillMayHaveCome = cached && entry.video && !cached->still && cached->listing != listing_;
        if ((cached && !stillMayHaveCome) || running_.contains(key) || queued.contains(key))
            continue;
        queued.insert(key);
        pending_.push_back(
            {entry.name, std::move(key), entry.video, entry.video ? StillsNear(row) : QStringList(), listing_});
    }
    StartJobs();
}

void ImageFolderModel::StartJobs()
{
    WorkPool &pool = WorkPool::Shared();
    // The rest waits here, where a new request replaces it: the pool would run it however stale.
    while (!pending_.empty() && running_.size() < MostDecodes) {
        Job job = std::move(pending_.front());
        pending_.pop_front();
        running_.insert(job.key);
        pool.Start([model = this, inbox = inbox_, job, folder = folder_, box = thumbnailSize_, ratio = ratio_] {
            if (!inbox->IsOpen())
                return;
            const QString path = folder + u'/' + job.name;
            Decoded decoded;
            std::optional<QByteArray> picture = job.video ? std::nullopt : BytesOf(path);
            const std::optional<XmpFacts> facts = FactsOf(path, picture);
            if (facts) {
                decoded.time = XmpDateTime(facts->created);
                decoded.caption = facts->caption;
                decoded.videoWithheld = !job.video && facts->videoWithheld == QLatin1String("True");
            }
            if (job.video)
                picture = FindStill(folder, facts ? facts->identifier : QString(), job.stills);
            if (picture)
                decoded.image = DecodeThumbnail(std::move(*picture), box, ratio);
            if (!decoded.image.isNull() && job.video) {
                decoded.still = true;
                QPainter painter(&decoded.image);
                PaintPlayMark(painter, QRectF(QPointF(0, 0), QSizeF(box)));
            }
            // Runs on the model's thread, only while the model is there.
            inbox->Post([model, job, decoded = std::move(decoded)] { model->Deliver(job, decoded); });
        });
    }
}

void ImageFolderModel::Deliver(const Job &job, const Decoded &decoded)
{
    const QString &key = job.key;
    running_.remove(key);
    const int row = RowOf(job.name);
    // A video without its still is no broken file: it shows the video placeholder.
    const bool broken = decoded.image.isNull() && !job.video;
    cache_.insert(key,
                  new Thumbnail{decoded.image.isNull() ? QPixmap() : QPixmap::fromImage(decoded.image), broken,
                                decoded.still, decoded.time, decoded.caption, job.listing, decoded.videoWithheld},
                  std::max<qsizetype>(decoded.image.sizeInBytes() + decoded.caption.size() * 2, 1));
    if (row >= 0 && KeyOf(entries_[size_t(row)]) == key) {
        emit dataChanged(index(row), index(row));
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
    const Thumbnail *thumbnail = cache_.object(KeyOf(entry));
    switch (role) {
    case Qt::DisplayRole:
        return TileNumberDigits(entry.name).toString();
    case Qt::ToolTipRole:
        return ToolTipOf(entry, thumbnail);
    case Qt::AccessibleTextRole: {
        QStringList parts{entry.name};
        if (entry.video)
            parts.append(QStringLiteral("Video"));
        if (const QString date = DateText(TimeOf(entry, thumbnail)); !date.isEmpty())
            parts.append(date);
        return parts.join(QStringLiteral(", "));
    }
    case Qt::AccessibleDescriptionRole:
    case CaptionRole:
        return thumbnail ? thumbnail->caption : QString();
    case DateRole:
        return TimeOf(entry, thumbnail);
    case PathRole:
        return PathOf(entry);
    case StateRole:
        return ThumbnailState(index.row());
    case VideoRole:
        return entry.video;
    case StillRole:
        return thumbnail && thumbnail->still;
    case Qt::DecorationRole:
        if (!thumbnail)
            return loading_;
        if (thumbnail->broken)
            return broken_;
        return thumbnail->pixmap.isNull() ? video_ : thumbnail->pixmap;
    default:
        return {};
    }
}

QDateTime ImageFolderModel::TimeOf(const Entry &entry, const Thumbnail *thumbnail) const
{
    if (thumbnail && thumbnail->time.isValid())
        return thumbnail->time;
    // The downloads give a file its post's time where they know it.
    const qint64 modified =
        entry.modified >= 0 ? entry.modified : QFileInfo(PathOf(entry)).lastModified().toMSecsSinceEpoch();
    return modified > 0 ? QDateTime::fromMSecsSinceEpoch(modified) : QDateTime();
}

QString ImageFolderModel::ToolTipOf(const Entry &entry, const Thumbnail *thumbnail) const
{
    QStringList lines{entry.video ? entry.name + QStringLiteral(" (Video)") : entry.name};
    if (const QString date = DateText(TimeOf(entry, thumbnail)); !date.isEmpty())
        lines.append(date);
    if (thumbnail && thumbnail->videoWithheld)
        lines.append(VideoWithheldNote);
    if (thumbnail)
        lines += CaptionHead(thumbnail->caption);
    // Rich text made here, each line escaped: a caption's own markup is shown as it was typed.
    for (QString &line : lines)
        line = line.toHtmlEscaped();
    // The tooltip's text document is cut at the font's ascent and descent, which clips the dots of
    // "Ä" off the first line and the descenders off the last: the paragraph gets room above and
    // below, and each line as much more height.
    const QFont font = QToolTip::font();
    const int beyond = GlyphsBeyondLine(font, lines.join(QString()));
    const QString room = beyond == 0 ? QString()
                                     : QStringLiteral("; margin-top:%1px; margin-bottom:%1px; line-height:%2px")
                                           .arg(beyond)
                                           .arg(QFontMetrics(font).height() + 2 * beyond);
    return QStringLiteral("<p style=\"white-space:pre-wrap") + room + QStringLiteral("\">") +
           lines.join(QStringLiteral("<br>")) + QStringLiteral("</p>");
}

namespace {

// Draws a tile as the style does, and around the current one, while the gallery has the focus,
// a frame in the highlight colour that shows in every style (some styles draw the focus of an
// item only after a Tab, others never).
class TileDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem plain(option);
        plain.state &= ~QStyle::State_HasFocus;
        QStyledItemDelegate::paint(painter, plain, index);
        if (!(option.state & QStyle::State_HasFocus))
            return;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(option.palette.color(QPalette::Active, QPalette::Highlight), FocusFrameWidth));
        painter->setBrush(Qt::NoBrush);
        const qreal half = FocusFrameWidth / 2.0;
        painter->drawRoundedRect(QRectF(option.rect).adjusted(half, half, -half, -half), 3, 3);
        painter->restore();
    }

    static constexpr int FocusFrameWidth = 3;
};

} // namespace

ImageGallery::ImageGallery(QWidget *parent)
    : QListView(parent), pictures_(new ImageFolderModel(QSize(ThumbnailEdge, ThumbnailEdge), this)),
      opener_([](QWidget *window, const QString &path) { OpenInDesktop(window, path); })
{
    setModel(pictures_);
    setItemDelegate(new TileDelegate(this));
    setFocusPolicy(Qt::StrongFocus);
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
    connect(this, &QAbstractItemView::doubleClicked, this, &ImageGallery::Open);
}

QAbstractListModel *ImageGallery::Pictures() const
{
    return pictures_;
}

void ImageGallery::Open(const QModelIndex &index)
{
    if (index.isValid())
        opener_(window(), index.data(ImageFolderModel::PathRole).toString());
}

void ImageGallery::keyPressEvent(QKeyEvent *event)
{
    // Enter opens the current file as a double click does; the view itself would only report it.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (currentIndex().isValid()) {
            Open(currentIndex());
            event->accept();
            return;
        }
    }
    QListView::keyPressEvent(event);
}

bool ImageGallery::viewportEvent(QEvent *event)
{
    // A window moved to a screen of another scale repaints; its thumbnails are then decoded anew.
    if (event->type() == QEvent::Paint)
        FollowDevicePixelRatio();
    return QListView::viewportEvent(event);
}

void ImageGallery::FollowDevicePixelRatio()
{
    const qreal ratio = viewport()->devicePixelRatioF();
    if (qFuzzyCompare(ratio, pictures_->DevicePixelRatio()))
        return;
    pictures_->SetDevicePixelRatio(ratio);
    requestTimer_.start();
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
    FollowDevicePixelRatio();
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
