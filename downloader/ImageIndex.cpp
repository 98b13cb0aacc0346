#include "downloader/ImageIndex.h"

#include "downloader/ImagesFolder.h"
#include "platform/Stop.h"
#include "platform/WorkPool.h"
#include "platform/files/ContentHash.h"
#include "platform/files/ImageNames.h"
#include "platform/files/ProgramFolderEntries.h"
#include "platform/files/TextFile.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace kalvuna {

namespace {

const QString Break = QStringLiteral("\r\n");

// A line of the file at `path` that could not be written.
Reason WriteReason(const QString &path, int error)
{
    return {error, CannotCreateMessage(path, SystemErrorText(error))};
}

// Size, modification time and inode of a regular file in the folder, as a record carries them;
// false when the name holds no regular file (errno ENOENT when it holds nothing). A symbolic link
// is not followed: it is not the picture, whatever it points to.
bool StatFile(int folder, const QString &fileName, qint64 &size, qint64 &timeMs, quint64 *inode = nullptr)
{
    struct stat info {};
    if (::fstatat(folder, QFile::encodeName(fileName).constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return false;
    }
    size = qint64(info.st_size);
    // Whole milliseconds, so that a file system that keeps no finer time still matches.
    timeMs = qint64(info.st_mtim.tv_sec) * 1000 + qint64(info.st_mtim.tv_nsec) / 1'000'000;
    if (inode)
        *inode = quint64(info.st_ino);
    return true;
}

// File systems whose inode numbers do not survive a mount (FAT, exFAT) or are made up by the
// client (a CIFS mount, which may have noserverino): there a moved inode says nothing.
bool KeepsInodes(int folder)
{
    struct statfs info {};
    if (folder < 0 || ::fstatfs(folder, &info) != 0)
        return true;
    constexpr unsigned long Msdos = 0x4d44, Exfat = 0x2011BAB0, Cifs = 0xFF534D42, Smb2 = 0xFE534D42;
    const auto type = static_cast<unsigned long>(info.f_type);
    return type != Msdos && type != Exfat && type != Cifs && type != Smb2;
}

QString HashLineText(const QString &fileName, qint64 size, qint64 timeMs, const QByteArray &sha256, quint64 inode)
{
    return fileName + u'\t' + QString::number(size) + u'\t' + QString::number(timeMs) + u'\t' +
           QString::fromLatin1(sha256.toHex()) + u'\t' + QString::number(inode) + Break;
}

// The lines of a journal file that end with CR LF, handed to `take` without their break; a lone
// LF belongs to its line, and a torn last line is counted in `dead`.
template <typename Take> void ForEachLine(const QByteArray &bytes, qsizetype &dead, const Take &take)
{
    const char *at = bytes.constData();
    const char *const end = at + bytes.size();
    while (at < end) {
        const char *lf = static_cast<const char *>(::memchr(at, '\n', size_t(end - at)));
        while (lf && (lf == at || lf[-1] != '\r'))
            lf = static_cast<const char *>(::memchr(lf + 1, '\n', size_t(end - lf - 1)));
        if (!lf) {
            // A last line without its break was cut short by a crash; it counts for nothing.
            ++dead;
            return;
        }
        take(at, lf - 1);
        at = lf + 1;
    }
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

ImageIndex::ImageIndex(QString programDir)
    : folder_(ImagesFolderOf(programDir)), path_(programDir + entries::ImageIndex()),
      hashesPath_(programDir + entries::ImageHashes())
{}

QString ImageIndex::Path() const
{
    return path_;
}

QString ImageIndex::HashesPath() const
{
    return hashesPath_;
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
    if (!entry.removal) {
        qsizetype &file = byFile_[entry.fileName];
        if (file) {
            entries_[size_t(file - 1)].latest = false;
            ++deadLines_;
        }
        file = at;
    } else if (const qsizetype newest = byKey_.value(entry.key); newest && entries_[size_t(newest - 1)].removal) {
        // Said once already.
        entries_[size_t(newest - 1)].latest = false;
        ++deadLines_;
    }
    qsizetype &key = byKey_[entry.key];
    entry.nextOfKey = key - 1;
    key = at;
    entries_.push_back(std::move(entry));
}

namespace {

// Reads a journal file; a missing one, or a missing folder, is empty. A symbolic link is refused
// as a FIFO is: appended to, or rewritten, it would change a file somewhere else.
QByteArray ReadJournal(const QString &path, qint64 maxBytes)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return {};
    if (S_ISLNK(info.st_mode))
        throw Failure(CannotOpenMessage(path, QStringLiteral("Keine reguläre Datei")));
    QByteArray bytes = ReadFileBytes(path, maxBytes);
    // Written as UTF-8 without a mark; one that was edited elsewhere may carry one.
    if (bytes.startsWith("\xEF\xBB\xBF") || bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF"))
        bytes = DecodeText(bytes).toUtf8();
    return bytes;
}

// Only a plain name in the folder itself; a NUL would end the name the system is asked for
// early, so that the record would name another file.
bool PlainName(QByteArrayView name)
{
    return !name.isEmpty() && !name.contains('/') && !name.contains('\0') && name != "." && name != "..";
}

} // namespace

void ImageIndex::Load()
{
    entries_.clear();
    byFile_.clear();
    byKey_.clear();
    hashes_.clear();
    deadLines_ = 0;
    folderFd_.Reset(::open(QFile::encodeName(folder_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    inodesKept_ = KeepsInodes(folderFd_.get());
    const QByteArray bytes = ReadJournal(Path(), MaxBytes);
    LoadHashes();
    const qsizetype estimate = bytes.size() / 48 + 16;
    entries_.reserve(size_t(estimate));
    byFile_.reserve(estimate);
    byKey_.reserve(estimate);
    ForEachLine(bytes, deadLines_, [this](const char *line, const char *lineEnd) {
        if (line == lineEnd)
            return;
        Entry entry;
        const char *nameStart = nullptr;
        const char *nameEnd = lineEnd;
        const char *keyEnd = nullptr;
        // Split at the last three TABs when the last two fields are numbers; the key may hold TABs.
        const char *t3 = LastTab(line, lineEnd);
        const char *t2 = t3 ? LastTab(line, t3) : nullptr;
        const char *t1 = t2 ? LastTab(line, t2) : nullptr;
        if (t1 && t1 > line && ParseNumber(t2 + 1, t3, false, entry.size) &&
            ParseNumber(t3 + 1, lineEnd, true, entry.timeMs)) {
            keyEnd = t1;
            nameStart = t1 + 1;
            nameEnd = t2;
        } else if (t3 && t3 > line) {
            entry.size = -1;
            keyEnd = t3;
            nameStart = t3 + 1;
        }
        const QByteArrayView name(nameStart, nameStart ? nameEnd - nameStart : 0);
        entry.removal = entry.size < 0 && name == "-";
        if (!entry.removal && !PlainName(name)) {
            ++deadLines_;
            return;
        }
        entry.key = QString::fromUtf8(line, keyEnd - line);
        if (!entry.removal)
            entry.fileName = QString::fromUtf8(name);
        Add(std::move(entry));
    });
}

void ImageIndex::Clear()
{
    std::vector<Entry>().swap(entries_);
    byFile_ = {};
    byKey_ = {};
    hashes_ = {};
}

void ClearAside(ImageIndex &index, const std::function<void()> &more)
{
    try {
        RunAside([&] {
            index.Clear();
            if (more)
                more();
        });
    } catch (const Stopped &) {
        // The program ends: what is left goes with it.
    }
}

void ImageIndex::LoadHashes()
{
    const QByteArray bytes = ReadJournal(HashesPath(), MaxHashBytes);
    hashes_.reserve(bytes.size() / 100 + 16);
    qsizetype lines = 0;
    ForEachLine(bytes, lines, [this, &lines](const char *line, const char *lineEnd) {
        ++lines;
        // name TAB size TAB time TAB hex TAB inode; the name is the program's own, without TABs.
        const char *tabs[4] = {};
        const char *at = lineEnd;
        for (const char *&tab : tabs) {
            tab = LastTab(line, at);
            if (!tab)
                return;
            at = tab;
        }
        HashLine hash;
        qint64 inode = 0;
        const QByteArrayView hex(tabs[1] + 1, tabs[0] - tabs[1] - 1);
        const QByteArrayView name(line, tabs[3] - line);
        if (!PlainName(name) || hex.size() != 64 || !ParseNumber(tabs[3] + 1, tabs[2], false, hash.size) ||
            !ParseNumber(tabs[2] + 1, tabs[1], true, hash.timeMs) || !ParseNumber(tabs[0] + 1, lineEnd, false, inode))
            return;
        hash.sha256 = QByteArray::fromHex(hex.toByteArray());
        if (hash.sha256.size() != 32 || hash.sha256.toHex() != hex)
            return;
        hash.inode = quint64(inode);
        AddHash(QString::fromUtf8(name), std::move(hash));
    });
    deadHashLines_ = lines - hashes_.size();
}

void ImageIndex::CompactHashesIfWorthIt()
{
    if (deadHashLines_ == 0 || deadHashLines_ * 2 < deadHashLines_ + hashes_.size())
        return;
    QString text;
    for (auto each = hashes_.cbegin(); each != hashes_.cend(); ++each) {
        const HashLine &hash = *each;
        // Two lines that disagree keep their file from being vouched for: a line of other bytes
        // before the latest says so again.
        if (hash.ambiguous) {
            QByteArray other = hash.sha256;
            for (char &byte : other)
                byte = char(~byte);
            text += HashLineText(each.key(), hash.size, hash.timeMs, other, hash.inode);
        }
        text += HashLineText(each.key(), hash.size, hash.timeMs, hash.sha256, hash.inode);
    }
    try {
        ReplaceTextFile(HashesPath(), text);
    } catch (const Failure &) {
        // Read as it was, only longer than it need be.
    }
    deadHashLines_ = 0;
}

void ImageIndex::CompactIfWorthIt()
{
    CompactHashesIfWorthIt();
    const qsizetype lines = byFile_.size() + deadLines_;
    if (deadLines_ == 0 || deadLines_ * 2 < lines)
        return;
    std::vector<Entry> kept;
    kept.reserve(size_t(byFile_.size()));
    QString text;
    for (Entry &entry : entries_) {
        if (!entry.latest)
            continue;
        text += entry.removal ? entry.key + QStringLiteral("\t-") + Break
                              : RecordLine(entry.key, entry.fileName, entry.size, entry.timeMs);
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

void ImageIndex::AddHash(const QString &fileName, HashLine hash)
{
    HashLine &latest = hashes_[fileName];
    hash.ambiguous = latest.size == hash.size && latest.timeMs == hash.timeMs && latest.sha256 != hash.sha256;
    latest = std::move(hash);
}

const ImageIndex::HashLine *ImageIndex::HashOf(const Entry &entry) const
{
    const auto hash = hashes_.constFind(entry.fileName);
    return hash != hashes_.cend() && hash->size == entry.size && hash->timeMs == entry.timeMs ? &*hash : nullptr;
}

ImageIndex::Look ImageIndex::Find(const QString &key) const
{
    Look found;
    bool removed = false;
    for (qsizetype at = byKey_.value(key) - 1; at >= 0; at = entries_[size_t(at)].nextOfKey) {
        const Entry &entry = entries_[size_t(at)];
        if (entry.key != key)
            continue;
        if (entry.removal) {
            // The newest line of the key says removed: it stays so, whatever its file name holds.
            if (at == byKey_.value(key) - 1)
                return {State::Removed, at};
            continue;
        }
        if (!entry.latest)
            continue;
        qint64 size = 0;
        qint64 timeMs = 0;
        quint64 inode = 0;
        const HashLine *hash = entry.size >= 0 ? HashOf(entry) : nullptr;
        if (hash && hash->ambiguous)
            continue;
        errno = 0;
        if (!StatFile(folderFd_.get(), entry.fileName, size, timeMs, &inode)) {
            // Only a record written with its hash says the picture was there for certain.
            removed = removed || (hash && errno == ENOENT);
            continue;
        }
        if (entry.size < 0)
            return {State::Held, at};
        if (size != entry.size)
            continue;
        if (timeMs == entry.timeMs && (!hash || !inodesKept_ || hash->inode == inode))
            return {State::Held, at};
        if (hash && found.state != State::Check)
            found = {State::Check, at};
    }
    if (found.state == State::NotHeld && removed)
        found.state = State::Removed;
    return found;
}

bool ImageIndex::SameBytes(qsizetype record, const std::atomic<bool> *stop) const
{
    const Entry &entry = entries_[size_t(record)];
    const HashLine *hash = HashOf(entry);
    if (!hash || hash->ambiguous)
        return false;
    Fd file(::openat(folderFd_.get(), QFile::encodeName(entry.fileName).constData(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        qint64(info.st_size) != entry.size)
        return false;
    return Sha256OfFile(file.get(), stop) == hash->sha256;
}

Outcome<> ImageIndex::Adopt(qsizetype record)
{
    const Entry entry = entries_[size_t(record)];
    const QByteArray sha256 = HashOf(entry) ? HashOf(entry)->sha256 : QByteArray();
    // The recorded time, which is the post's where the Graph API gave one.
    const qint64 seconds = entry.timeMs >= 0 ? entry.timeMs / 1000 : -((-entry.timeMs + 999) / 1000);
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(seconds), long((entry.timeMs - seconds * 1000) * 1'000'000)}};
    const QByteArray name = QFile::encodeName(entry.fileName);
    // A link put in the file's place since it was read gets its own time, never its target's; its
    // record then fails, as it holds no regular file.
    if (::utimensat(folderFd_.get(), name.constData(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        return WriteReason(folder_ + entry.fileName, error);
    }
    return Record(entry.key, entry.fileName, sha256);
}

std::vector<qsizetype> ImageIndex::Records() const
{
    std::vector<qsizetype> records;
    records.reserve(size_t(byFile_.size()));
    for (qsizetype at = 0; at < qsizetype(entries_.size()); ++at) {
        const Entry &entry = entries_[size_t(at)];
        if (entry.latest && !entry.removal && entry.key != ChangedKey())
            records.push_back(at);
    }
    return records;
}

bool ImageIndex::HeldElsewhere(qsizetype record) const
{
    const Entry &entry = entries_[size_t(record)];
    for (qsizetype at = byKey_.value(entry.key) - 1; at >= 0; at = entries_[size_t(at)].nextOfKey) {
        const Entry &other = entries_[size_t(at)];
        qint64 size = 0;
        qint64 timeMs = 0;
        if (other.key == entry.key && !other.removal && other.latest && other.fileName != entry.fileName &&
            StatFile(folderFd_.get(), other.fileName, size, timeMs))
            return true;
    }
    return false;
}

ImageIndex::Verdict ImageIndex::Check(qsizetype record, QByteArray &sha256, const std::atomic<bool> *stop) const
{
    const Entry &entry = entries_[size_t(record)];
    const HashLine *hash = entry.size >= 0 ? HashOf(entry) : nullptr;
    const QByteArray name = QFile::encodeName(entry.fileName);
    Fd file(::openat(folderFd_.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    const bool there = file.get() >= 0 ? ::fstat(file.get(), &info) == 0
                                       : ::fstatat(folderFd_.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    // Gone, or a folder, a FIFO or a link in its place: the picture is not there, unless it was
    // stored again under another name.
    if ((!there && errno == ENOENT) || (there && !S_ISREG(info.st_mode)))
        return HeldElsewhere(record) ? Verdict::StoredAgain : Verdict::Removed;
    if (file.get() < 0 || !there)
        return hash ? Verdict::Changed : Verdict::Unhashed;
    const qint64 timeMs = qint64(info.st_mtim.tv_sec) * 1000 + qint64(info.st_mtim.tv_nsec) / 1'000'000;
    if (!hash) {
        // Only a file that still matches its record may be vouched for now.
        if (entry.size >= 0 && qint64(info.st_size) == entry.size && timeMs == entry.timeMs)
            sha256 = Sha256OfFile(file.get(), stop);
        return stop && *stop ? Verdict::Stopped : Verdict::Unhashed;
    }
    if (hash->ambiguous || qint64(info.st_size) != entry.size)
        return Verdict::Changed;
    const QByteArray now = Sha256OfFile(file.get(), stop);
    if (stop && *stop)
        return Verdict::Stopped;
    return now == hash->sha256 ? Verdict::Whole : Verdict::Changed;
}

Outcome<> ImageIndex::AddHashLine(qsizetype record, const QByteArray &sha256)
{
    const Entry entry = entries_[size_t(record)];
    return Record(entry.key, entry.fileName, sha256);
}

Outcome<> ImageIndex::MarkChanged(qsizetype record)
{
    return Record(ChangedKey(), entries_[size_t(record)].fileName);
}

Outcome<> ImageIndex::RecordRemoval(const QString &key)
{
    Entry entry;
    entry.key = key;
    entry.removal = true;
    if (const int error = index_.Append(Path(), EncodeText(key + QStringLiteral("\t-") + Break)))
        return WriteReason(Path(), error);
    Add(std::move(entry));
    return {};
}

qint64 ImageIndex::HighestNumber() const
{
    qint64 highest = -1;
    for (auto each = byFile_.cbegin(); each != byFile_.cend(); ++each)
        highest = std::max(highest, ImageNumberOf(each.key()));
    return highest;
}

namespace {

// The length of the file up to the end of its last whole line, its last CR LF (0 for none), read
// backwards from `size`; -1 when it cannot be read.
qint64 WholeLinesEnd(int fd, qint64 size)
{
    std::vector<char> chunk(64 << 10);
    qint64 to = size;
    while (to >= 2) {
        const qint64 from = std::max<qint64>(0, to - qint64(chunk.size()));
        if (::pread(fd, chunk.data(), size_t(to - from), off_t(from)) != ssize_t(to - from))
            return -1;
        for (qint64 i = to - from - 1; i >= 1; --i) {
            if (chunk[size_t(i)] == '\n' && chunk[size_t(i - 1)] == '\r')
                return from + i + 1;
        }
        if (from == 0)
            break;
        // One byte again, for a CR LF across the chunks' border.
        to = from + 1;
    }
    return 0;
}

} // namespace

int ImageIndex::Appender::Append(const QString &path, const QByteArray &lines)
{
    if (fd.get() < 0) {
        fd.Reset(::open(QFile::encodeName(path).constData(),
                        O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
        struct stat info {};
        if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &info) != 0 ||
            (!S_ISREG(info.st_mode) && (errno = EINVAL))) {
            const int error = errno;
            (void)fd.Close();
            return error;
        }
        // A last line torn by a crash goes, under the lock, before anything is appended: ended
        // with a break of its own, a line cut after its file's name would read as a whole line
        // of the older form, which holds its picture while the file exists.
        const qint64 whole = WholeLinesEnd(fd.get(), qint64(info.st_size));
        if (whole < 0) {
            (void)fd.Close();
            return EIO;
        }
        cutTo = whole < qint64(info.st_size) ? whole : -1;
    }
    if (cutTo >= 0) {
        if (::ftruncate(fd.get(), off_t(cutTo)) != 0)
            return errno;
        cutTo = -1;
    }
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0)
        return errno;
    unsynced = true;
    if (const int error = WriteAll(fd.get(), lines).Error()) {
        // Part of the lines may be there: cut back to where they began, so that a batch is
        // recorded whole or not at all, as its pictures are then taken back. Where that fails
        // too, it is tried again before the next lines.
        if (::ftruncate(fd.get(), before.st_size) != 0)
            cutTo = qint64(before.st_size);
        return error;
    }
    return 0;
}

Outcome<> ImageIndex::Record(const QString &key, const QString &fileName, const QByteArray &sha256)
{
    return RecordAll({Placed{key, fileName, sha256}});
}

Outcome<> ImageIndex::RecordAll(const std::vector<Placed> &batch)
{
    std::vector<Entry> entries;
    std::vector<std::pair<QString, HashLine>> hashes;
    std::vector<std::pair<QString, HashLine>> confirmed;
    QString hashText;
    QString recordText;
    QString confirmText;
    // The latest hash line of each file name as the batch's lines leave it.
    QHash<QString, HashLine> latest;
    const auto latestOf = [&](const QString &name) {
        const auto inBatch = latest.constFind(name);
        if (inBatch != latest.cend())
            return *inBatch;
        return hashes_.value(name);
    };
    for (const Placed &placed : batch) {
        if (!Recordable(placed.key))
            continue;
        Entry entry;
        entry.key = placed.key;
        entry.fileName = placed.fileName;
        quint64 inode = 0;
        errno = 0;
        const bool there = StatFile(folderFd_.get() >= 0 ? folderFd_.get() : AT_FDCWD,
                                    folderFd_.get() >= 0 ? placed.fileName : folder_ + placed.fileName, entry.size,
                                    entry.timeMs, &inode);
        if (!there) {
            // The file's failure, not the index's: the message names the file.
            const int error = errno != 0 ? errno : ENOENT;
            return Reason{error, CannotOpenMessage(folder_ + placed.fileName, SystemErrorText(error))};
        }
        if (placed.sha256.size() == 32) {
            HashLine hash{.size = entry.size, .timeMs = entry.timeMs, .sha256 = placed.sha256, .inode = inode};
            const HashLine before = latestOf(placed.fileName);
            // Other bytes under a hash line of the same size and time (a picture stored again, its
            // facts edited to the same length): the line before the record leaves the file
            // unvouched for, as a record that fails must; the same line after it, once the record
            // is there, makes it the truth. Where the bytes are those of a line already left in
            // doubt, a line of other bytes goes first, so that a second record that fails is
            // never taken for one written.
            const bool conflict = before.size == hash.size && before.timeMs == hash.timeMs &&
                                  (before.sha256 != hash.sha256 || before.ambiguous);
            if (conflict && before.sha256 == hash.sha256) {
                HashLine other = hash;
                for (char &byte : other.sha256)
                    byte = char(~byte);
                hashText += HashLineText(placed.fileName, other.size, other.timeMs, other.sha256, inode);
                hashes.emplace_back(placed.fileName, std::move(other));
            }
            hashText += HashLineText(placed.fileName, hash.size, hash.timeMs, hash.sha256, inode);
            hashes.emplace_back(placed.fileName, hash);
            HashLine &after = latest[placed.fileName];
            after = hash;
            after.ambiguous = conflict;
            if (conflict) {
                confirmText += HashLineText(placed.fileName, hash.size, hash.timeMs, hash.sha256, inode);
                confirmed.emplace_back(placed.fileName, hash);
            }
        }
        recordText += RecordLine(entry.key, entry.fileName, entry.size, entry.timeMs);
        entries.push_back(std::move(entry));
    }
    if (entries.empty())
        return {};
    // The hash lines first: a record found without its line is read as one of the older form.
    if (!hashText.isEmpty()) {
        if (const int error = hashLines_.Append(HashesPath(), EncodeText(hashText)))
            return WriteReason(HashesPath(), error);
        for (auto &[name, hash] : hashes)
            AddHash(name, std::move(hash));
    }
    if (const int error = index_.Append(Path(), EncodeText(recordText)))
        return WriteReason(Path(), error);
    for (Entry &entry : entries)
        Add(std::move(entry));
    // The records are there: a line that cannot follow them leaves their files unvouched for, a
    // duplicate later at worst, never a reason to take the records back.
    if (!confirmText.isEmpty() && hashLines_.Append(HashesPath(), EncodeText(confirmText)) == 0) {
        for (auto &[name, hash] : confirmed)
            AddHash(name, std::move(hash));
    }
    return {};
}

namespace {

// fsync() of a file of the folder: 0, or the errno value. A name that holds no regular file is
// left alone; its record fails, naming it.
int SyncFileIn(int folder, const QString &name)
{
    Fd file(::openat(folder, QFile::encodeName(name).constData(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0)
        return errno == ENOENT || errno == ELOOP ? 0 : errno;
    if (::fstat(file.get(), &info) != 0)
        return errno;
    // fsync, not fdatasync: the record keeps the file's time as well.
    return !S_ISREG(info.st_mode) || ::fsync(file.get()) == 0 ? 0 : errno;
}

} // namespace

Outcome<> ImageIndex::SyncPlaced(const std::vector<Placed> &batch) const
{
    if (folderFd_.get() < 0)
        return {};
    // Each picture and its sidecar, side by side, so that their flushes share the disk's.
    std::atomic<int> failed{0};
    WorkPool::Shared().ForEach(qsizetype(batch.size()) * 2, [&](qsizetype i) {
        const QString &name = batch[size_t(i / 2)].fileName;
        if (const int error = SyncFileIn(folderFd_.get(), i % 2 == 0 ? name : SidecarName(name)))
            failed.store(error);
    });
    if (failed.load() == 0 && ::fsync(folderFd_.get()) != 0)
        failed.store(errno);
    if (failed.load() == 0)
        return {};
    return WriteReason(Path(), failed.load());
}

Outcome<> ImageIndex::SyncRecords()
{
    for (Appender *file : {&index_, &hashLines_}) {
        if (!file->unsynced || file->fd.get() < 0)
            continue;
        if (::fdatasync(file->fd.get()) != 0) {
            const int error = errno;
            return WriteReason(Path(), error);
        }
        file->unsynced = false;
    }
    return {};
}

} // namespace kalvuna
