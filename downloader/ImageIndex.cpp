#include "downloader/ImageIndex.h"

#include "downloader/ImagesFolder.h"
#include "platform/files/ImageNames.h"
#include "platform/files/ProgramFolderEntries.h"
#include "platform/files/TextFile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kalvuna {

namespace {

const QString Break = QStringLiteral("\r\n");

// Size and modification time of a regular file in the folder, as a record carries them; false
// when the name holds no regular file.
bool StatFile(int folder, const QString &fileName, qint64 &size, qint64 &timeMs)
{
    struct stat info {};
    if (::fstatat(folder, QFile::encodeName(fileName).constData(), &info, 0) != 0 || !S_ISREG(info.st_mode))
        return false;
    size = qint64(info.st_size);
    // Whole milliseconds, so that a file system that keeps no finer time still matches.
    timeMs = qint64(info.st_mtim.tv_sec) * 1000 + qint64(info.st_mtim.tv_nsec) / 1'000'000;
    return true;
}

// A decimal number of at most 18 digits, with a sign where negative allows one.
bool ParseNumber(const char *from, const char *to, bool negative, qint64 &number)
{
    const bool minus = negative && from < to && *from == '-';
    from += minus;
    if (from == to || to - from > 18)
        return false;
    number = 0;
    for (; from < to; ++from) {
        if (*from < '0' || *from > '9')
            return false;
        number = number * 10 + (*from - '0');
    }
    number = minus ? -number : number;
    return true;
}

const char *LastTab(const char *from, const char *to)
{
    return static_cast<const char *>(to > from ? ::memrchr(from, '\t', size_t(to - from)) : nullptr);
}

QString RecordLine(const QString &key, const QString &fileName, qint64 size, qint64 timeMs)
{
    if (size < 0)
        return key + u'\t' + fileName + Break;
    return key + u'\t' + fileName + u'\t' + QString::number(size) + u'\t' + QString::number(timeMs) + Break;
}

} // namespace

ImageIndex::ImageIndex(QString programDir) : folder_(ImagesFolderOf(programDir)), path_(programDir + entries::ImageIndex()) {}

QString ImageIndex::Path() const
{
    return path_;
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

void ImageIndex::Add(Entry entry)
{
    // The tables hold positions plus one, so that the 0 of a new slot means none.
    const qsizetype at = qsizetype(entries_.size()) + 1;
    qsizetype &file = byFile_[entry.fileName];
    if (file) {
        entries_[size_t(file - 1)].latest = false;
        ++deadLines_;
    }
    file = at;
    qsizetype &key = byKey_[entry.key];
    entry.nextOfKey = key - 1;
    key = at;
    entries_.push_back(std::move(entry));
}

void ImageIndex::Load()
{
    entries_.clear();
    byFile_.clear();
    byKey_.clear();
    deadLines_ = 0;
    folderFd_.Reset(::open(QFile::encodeName(folder_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // No index yet, or no folder to hold one: nothing is recorded.
    struct stat info {};
    if (::lstat(QFile::encodeName(Path()).constData(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return;
    QByteArray bytes = ReadFileBytes(Path(), MaxBytes);
    // Written as UTF-8 without a mark; one that was edited elsewhere may carry one.
    if (bytes.startsWith("\xEF\xBB\xBF") || bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF"))
        bytes = DecodeText(bytes).toUtf8();
    const qsizetype estimate = bytes.size() / 48 + 16;
    entries_.reserve(size_t(estimate));
    byFile_.reserve(estimate);
    byKey_.reserve(estimate);
    const char *at = bytes.constData();
    const char *const end = at + bytes.size();
    while (at < end) {
        const char *lf = static_cast<const char *>(::memchr(at, '\n', size_t(end - at)));
        if (!lf) {
            // A last line without its break was cut short by a crash; it counts for nothing.
            ++deadLines_;
            break;
        }
        if (lf == at || lf[-1] != '\r') {
            // A lone LF is part of a line; only CR LF ends one.
            const char *next = lf + 1;
            while ((lf = static_cast<const char *>(::memchr(next, '\n', size_t(end - next)))) && lf[-1] != '\r')
                next = lf + 1;
            if (!lf) {
                ++deadLines_;
                break;
            }
        }
        const char *const lineEnd = lf - 1;
        const char *const line = at;
        at = lf + 1;
        if (line == lineEnd)
            continue;
        Entry entry;
        const char *nameStart = nullptr;
        const char *nameEnd = lineEnd;
        const char *keyEnd = nullptr;
        // Split at the last three TABs when the last two fields are numbers; the key may hold TABs.
        const char *t3 = LastTab(line, lineEnd);
        const char *t2 = t3 ? LastTab(line, t3) : nullptr;
        const char *t1 = t2 ? LastTab(line, t2) : nullptr;
        if (t1 && t1 > line && ParseNumber(t2 + 1, t3, false, entry.size) && ParseNumber(t3 + 1, lineEnd, true, entry.timeMs)) {
            keyEnd = t1;
            nameStart = t1 + 1;
            nameEnd = t2;
        } else if (t3 && t3 > line) {
            entry.size = -1;
            keyEnd = t3;
            nameStart = t3 + 1;
        }
        const QByteArrayView name(nameStart, nameStart ? nameEnd - nameStart : 0);
        // Only a plain name in the folder itself.
        if (name.isEmpty() || name.contains('/') || name == "." || name == "..") {
            ++deadLines_;
            continue;
        }
        entry.key = QString::fromUtf8(line, keyEnd - line);
        entry.fileName = QString::fromUtf8(name);
        Add(std::move(entry));
    }
}

void ImageIndex::CompactIfWorthIt()
{
    const qsizetype lines = byFile_.size() + deadLines_;
    if (deadLines_ == 0 || deadLines_ * 2 < lines)
        return;
    std::vector<Entry> kept;
    kept.reserve(size_t(byFile_.size()));
    QString text;
    for (Entry &entry : entries_) {
        if (!entry.latest)
            continue;
        text += RecordLine(entry.key, entry.fileName, entry.size, entry.timeMs);
        kept.push_back(std::move(entry));
    }
    try {
        ReplaceTextFile(Path(), text);
    } catch (const Failure &) {
        // Read as it was, only longer than it need be.
    }
    entries_.clear();
    byFile_.clear();
    byKey_.clear();
    for (Entry &entry : kept) {
        entry.nextOfKey = -1;
        Add(std::move(entry));
    }
    deadLines_ = 0;
}

bool ImageIndex::Matches(const Entry &entry) const
{
    qint64 size = 0;
    qint64 timeMs = 0;
    if (!StatFile(folderFd_.get(), entry.fileName, size, timeMs))
        return false;
    return entry.size < 0 || (size == entry.size && timeMs == entry.timeMs);
}

bool ImageIndex::Holds(const QString &key) const
{
    for (qsizetype at = byKey_.value(key) - 1; at >= 0; at = entries_[size_t(at)].nextOfKey) {
        const Entry &entry = entries_[size_t(at)];
        if (entry.latest && entry.key == key && Matches(entry))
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
    entry.fileName = fileName;
    errno = 0;
    if (!StatFile(folderFd_.get() >= 0 ? folderFd_.get() : AT_FDCWD, folderFd_.get() >= 0 ? fileName : folder_ + fileName, entry.size, entry.timeMs))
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
    Add(std::move(entry));
}

} // namespace kalvuna
