#include "downloader/ImageIndex.h"

#include "downloader/ImagesFolder.h"
#include "platform/files/ImageNames.h"
#include "platform/files/TextFile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kalvuna {

namespace {

const QString Break = QStringLiteral("\r\n");

// Size and modification time of a regular file, as a record carries them; false when the name
// holds no regular file.
bool StatFile(const QByteArray &path, qint64 &size, qint64 &timeMs)
{
    struct stat info {};
    if (::stat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    size = qint64(info.st_size);
    // Whole milliseconds, so that a file system that keeps no finer time still matches.
    timeMs = qint64(info.st_mtim.tv_sec) * 1000 + qint64(info.st_mtim.tv_nsec) / 1'000'000;
    return true;
}

bool ParseNumber(QStringView text, qint64 &number)
{
    if (text.isEmpty() || text.size() > 20)
        return false;
    bool ok = false;
    number = text.toLongLong(&ok);
    return ok;
}

QString RecordLine(const QString &key, const QString &fileName, qint64 size, qint64 timeMs)
{
    if (size < 0)
        return key + u'\t' + fileName + Break;
    return key + u'\t' + fileName + u'\t' + QString::number(size) + u'\t' + QString::number(timeMs) + Break;
}

} // namespace

ImageIndex::ImageIndex(QString programDir) : folder_(ImagesFolderOf(programDir)) {}

QString ImageIndex::Path() const
{
    return folder_ + QStringLiteral("index.txt");
}

QString ImageIndex::KeyOf(const QString &address)
{
    QString key = address;
    const qsizetype scheme = key.indexOf(QLatin1String("://"));
    if (scheme >= 0) {
        const qsizetype path = key.indexOf(u'/', scheme + 3);
        key = path < 0 ? QStringLiteral("/") : key.mid(path);
    }
    const qsizetype query = key.indexOf(u'?');
    if (query >= 0)
        key.truncate(query);
    const qsizetype fragment = key.indexOf(u'#');
    if (fragment >= 0)
        key.truncate(fragment);
    return key;
}

bool ImageIndex::Recordable(const QString &key)
{
    return !key.contains(u'\r') && !key.contains(u'\n');
}

void ImageIndex::Load()
{
    byFile_.clear();
    byKey_.clear();
    lines_ = 0;
    // No index yet, or no folder to hold one: nothing is recorded.
    struct stat info {};
    if (::lstat(QFile::encodeName(Path()).constData(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return;
    const QString text = DecodeText(ReadFileBytes(Path(), MaxBytes));
    const QStringView all(text);
    qsizetype from = 0;
    for (;;) {
        const qsizetype end = all.indexOf(Break, from);
        if (end < 0) {
            // A last line without its break was cut short by a crash; it counts for nothing.
            if (from < all.size())
                ++lines_;
            break;
        }
        const QStringView line = all.mid(from, end - from);
        from = end + 2;
        if (line.isEmpty())
            continue;
        const qsizetype position = lines_++;
        Entry entry;
        entry.position = position;
        qsizetype nameStart = -1;
        qsizetype nameEnd = line.size();
        // Split at the last three TABs when the last two fields are numbers; the key may hold TABs.
        const qsizetype t3 = line.lastIndexOf(u'\t');
        const qsizetype t2 = t3 > 0 ? line.lastIndexOf(u'\t', t3 - 1) : -1;
        const qsizetype t1 = t2 > 0 ? line.lastIndexOf(u'\t', t2 - 1) : -1;
        if (t1 > 0 && ParseNumber(line.mid(t2 + 1, t3 - t2 - 1), entry.size) && entry.size >= 0 &&
            ParseNumber(line.mid(t3 + 1), entry.timeMs)) {
            nameStart = t1 + 1;
            nameEnd = t2;
        } else if (t3 > 0) {
            entry.size = -1;
            nameStart = t3 + 1;
        }
        if (nameStart < 0)
            continue;
        const QStringView name = line.mid(nameStart, nameEnd - nameStart);
        // Only a plain name in the folder itself.
        if (name.isEmpty() || name.contains(u'/') || name == u"." || name == u"..")
            continue;
        entry.key = line.left(t1 > 0 && entry.size >= 0 ? t1 : t3).toString();
        byFile_.insert(name.toString(), std::move(entry));
    }
    byKey_.reserve(byFile_.size());
    for (auto each = byFile_.cbegin(); each != byFile_.cend(); ++each)
        byKey_.insert(each->key, each.key());
}

void ImageIndex::Compact()
{
    const qsizetype superseded = lines_ - byFile_.size();
    if (superseded == 0 || superseded * 2 < lines_)
        return;
    std::vector<std::pair<qsizetype, QString>> order;
    order.reserve(size_t(byFile_.size()));
    for (auto each = byFile_.cbegin(); each != byFile_.cend(); ++each)
        order.emplace_back(each->position, each.key());
    std::sort(order.begin(), order.end());
    QString text;
    for (qsizetype at = 0; at < qsizetype(order.size()); ++at) {
        Entry &entry = byFile_[order[size_t(at)].second];
        entry.position = at;
        text += RecordLine(entry.key, order[size_t(at)].second, entry.size, entry.timeMs);
    }
    ReplaceTextFile(Path(), text);
    lines_ = qsizetype(order.size());
}

bool ImageIndex::Matches(const QString &fileName, const Entry &entry) const
{
    qint64 size = 0;
    qint64 timeMs = 0;
    if (!StatFile(QFile::encodeName(folder_ + fileName), size, timeMs))
        return false;
    return entry.size < 0 || (size == entry.size && timeMs == entry.timeMs);
}

bool ImageIndex::Holds(const QString &key) const
{
    for (auto each = byKey_.constFind(key); each != byKey_.cend() && each.key() == key; ++each) {
        const auto latest = byFile_.constFind(each.value());
        if (latest != byFile_.cend() && latest->key == key && Matches(each.value(), *latest))
            return true;
    }
    return false;
}

qint64 ImageIndex::HighestNumber() const
{
    qint64 highest = -1;
    for (auto each = byFile_.cbegin(); each != byFile_.cend(); ++each)
        highest = std::max(highest, ImageNumberOf(each.key()));
    return highest;
}

void ImageIndex::Record(const QString &key, const QString &fileName)
{
    if (!Recordable(key))
        return;
    const QString path = Path();
    const auto fail = [&path](int error) { throw RecordFailure(CannotCreateMessage(path, SystemErrorText(error)), error); };
    Entry entry;
    entry.key = key;
    errno = 0;
    if (!StatFile(QFile::encodeName(folder_ + fileName), entry.size, entry.timeMs))
        fail(errno != 0 ? errno : ENOENT);
    if (append_.get() < 0) {
        append_.Reset(::open(QFile::encodeName(path).constData(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
        struct stat info {};
        if (append_.get() < 0 || ::flock(append_.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(append_.get(), &info) != 0 ||
            (!S_ISREG(info.st_mode) && (errno = EINVAL))) {
            const int error = errno;
            append_.Close();
            fail(error);
        }
        // A torn last line gets its break first, so that it never swallows the next record.
        char tail[2] = {};
        needsBreak_ = info.st_size > 0;
        if (info.st_size >= 2 && ::pread(append_.get(), tail, 2, info.st_size - 2) == 2)
            needsBreak_ = tail[0] != '\r' || tail[1] != '\n';
    }
    const QByteArray bytes = EncodeText((needsBreak_ ? Break : QString()) + RecordLine(key, fileName, entry.size, entry.timeMs));
    if (const int error = WriteAll(append_.get(), bytes)) {
        // Part of the line may be there.
        needsBreak_ = true;
        fail(error);
    }
    needsBreak_ = false;
    entry.position = lines_++;
    byFile_.insert(fileName, entry);
    byKey_.insert(key, fileName);
}

} // namespace kalvuna
