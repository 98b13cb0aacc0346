#include "platform/files/TextFile.h"

#include "platform/Failure.h"
#include "platform/files/FileReplacement.h"

#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvuna {

namespace {

QByteArray NativePath(const QString &path)
{
    return QFile::encodeName(path);
}

} // namespace

QString SystemErrorText(int error)
{
    QString text = QString::fromLocal8Bit(std::strerror(error));
    qsizetype end = text.size();
    while (end > 0 && (text[end - 1] == u' ' || text[end - 1] == u'.'))
        --end;
    text.truncate(end);
    return text;
}

QString CannotCreateMessage(const QString &path, const QString &reason)
{
    return QStringLiteral("Datei \"%1\" kann nicht erstellt werden. %2").arg(path, reason);
}

QString CannotOpenMessage(const QString &path, const QString &reason)
{
    return QStringLiteral("Datei %1 kann nicht geöffnet werden. %2").arg(path, reason);
}

namespace {

// Whether a surrogate stands without its partner, which Qt's encoder would not write as '?'.
bool HasUnpairedSurrogate(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!text[i].isSurrogate())
            continue;
        if (!text[i].isHighSurrogate() || i + 1 >= text.size() || !text[i + 1].isLowSurrogate())
            return true;
        ++i;
    }
    return false;
}

} // namespace

QByteArray EncodeText(const QString &text)
{
    // Without an unpaired surrogate Qt's own encoder gives the same bytes, much faster.
    if (!HasUnpairedSurrogate(text))
        return text.toUtf8();
    const qsizetype n = text.size();
    QByteArray out;
    out.reserve(text.size() + text.size() / 4);
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        char32_t cp;
        if (c.isHighSurrogate() && i + 1 < n && text[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(c, text[i + 1]);
            ++i;
        } else if (c.isSurrogate()) {
            out.append('?');
            continue;
        } else {
            cp = c.unicode();
        }
        if (cp < 0x80) {
            out.append(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.append(static_cast<char>(0xC0 | (cp >> 6)));
            out.append(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.append(static_cast<char>(0xE0 | (cp >> 12)));
            out.append(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.append(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.append(static_cast<char>(0xF0 | (cp >> 18)));
            out.append(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.append(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.append(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

namespace {

struct Mark {
    QStringConverter::Encoding encoding;
    qsizetype length;
};

// The encoding that the first bytes name by their byte-order mark, and the mark's length.
Mark MarkOf(QByteArrayView bytes)
{
    auto starts = [&](std::initializer_list<unsigned char> mark) {
        if (bytes.size() < static_cast<qsizetype>(mark.size()))
            return false;
        qsizetype i = 0;
        for (unsigned char b : mark)
            if (static_cast<unsigned char>(bytes[i++]) != b)
                return false;
        return true;
    };
    if (starts({0xFF, 0xFE}))
        return {QStringConverter::Utf16LE, 2};
    if (starts({0xFE, 0xFF}))
        return {QStringConverter::Utf16BE, 2};
    if (starts({0xEF, 0xBB, 0xBF}))
        return {QStringConverter::Utf8, 3};
    return {QStringConverter::Utf8, 0};
}

// Only the file's own mark is skipped: a second one right after it is text.
const QStringConverter::Flags DecodeFlags =
    QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom;

// Qt drops an odd last byte of UTF-16 when it is all the input, and makes it U+FFFD otherwise;
// here it is always U+FFFD.
QString DecodeBytes(QStringConverter::Encoding encoding, QByteArrayView bytes)
{
    const bool oddByte = encoding != QStringConverter::Utf8 && bytes.size() % 2 != 0;
    QStringDecoder decoder(encoding, DecodeFlags);
    QString text = decoder(oddByte ? bytes.chopped(1) : bytes);
    if (oddByte)
        text += QChar::ReplacementCharacter;
    return text;
}

} // namespace

QString DecodeText(const QByteArray &bytes)
{
    const Mark mark = MarkOf(bytes);
    return DecodeBytes(mark.encoding, QByteArrayView(bytes).sliced(mark.length));
}

LeadingLines::LeadingLines(qsizetype lineCount, qsizetype maxChars) : lineCount_(lineCount), maxChars_(maxChars)
{}

bool LeadingLines::Feed(QByteArrayView bytes)
{
    if (Done())
        return false;
    if (encodingKnown_)
        return Scan(bytes);
    head_.append(bytes);
    // Three bytes tell every mark apart.
    return head_.size() < 3 || TakeHead();
}

bool LeadingLines::TakeHead()
{
    const Mark mark = MarkOf(head_);
    encodingKnown_ = true;
    encoding_ = mark.encoding;
    unitSize_ = mark.encoding == QStringConverter::Utf8 ? 1 : 2;
    bigEndian_ = mark.encoding == QStringConverter::Utf16BE;
    // Every character takes at most four bytes of UTF-8 or two UTF-16 units, and every byte that is
    // not UTF-8 becomes one character: these bytes give more than maxChars characters.
    maxLineBytes_ = (maxChars_ + 1) * (unitSize_ == 1 ? 4 : 2);
    const QByteArray rest = head_.mid(mark.length);
    head_.clear();
    return Scan(rest);
}

char16_t LeadingLines::UnitAt(QByteArrayView bytes, qsizetype at) const
{
    if (unitSize_ == 1)
        return static_cast<unsigned char>(bytes[at]);
    const auto first = static_cast<unsigned char>(bytes[at]);
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    return static_cast<char16_t>(bigEndian_ ? first << 8 | second : second << 8 | first);
}

// The offset of the next CR or LF unit at or after `from`, or -1.
qsizetype LeadingLines::FindBreak(QByteArrayView bytes, qsizetype from) const
{
    if (unitSize_ == 1) {
        // A CR or LF byte is never part of a longer UTF-8 sequence.
        const char *begin = bytes.data() + from;
        const auto length = static_cast<std::size_t>(bytes.size() - from);
        const void *cr = std::memchr(begin, '\r', length);
        const void *lf =
            std::memchr(begin, '\n', cr ? static_cast<std::size_t>(static_cast<const char *>(cr) - begin) : length);
        const void *found = lf ? lf : cr;
        return found ? static_cast<const char *>(found) - bytes.data() : -1;
    }
    for (qsizetype at = from; at + 1 < bytes.size(); at += 2) {
        const char16_t unit = UnitAt(bytes, at);
        if (unit == u'\r' || unit == u'\n')
            return at;
    }
    return -1;
}

bool LeadingLines::Scan(QByteArrayView bytes)
{
    QByteArray joined;
    if (unitSize_ == 2 && (!carry_.isEmpty() || bytes.size() % 2 != 0)) {
        joined = carry_;
        joined.append(bytes);
        carry_ = joined.right(joined.size() % 2);
        bytes = QByteArrayView(joined).first(joined.size() - carry_.size());
    }
    for (qsizetype at = 0; at < bytes.size() && !Done();) {
        if (afterCr_) {
            afterCr_ = false;
            if (UnitAt(bytes, at) == u'\n') {
                at += unitSize_;
                continue;
            }
        }
        const qsizetype lineBreak = FindBreak(bytes, at);
        if (lineBreak < 0) {
            Keep(bytes.sliced(at));
            break;
        }
        Keep(bytes.sliced(at, lineBreak - at));
        EndLine(UnitAt(bytes, lineBreak));
        at = lineBreak + unitSize_;
    }
    return !Done();
}

void LeadingLines::Keep(QByteArrayView bytes)
{
    const qsizetype room = maxLineBytes_ - line_.size();
    if (room > 0)
        line_.append(bytes.first(std::min(room, bytes.size())));
}

void LeadingLines::EndLine(char16_t lineBreak)
{
    // Decoded with its line break, which ends any broken sequence before it as it does in the
    // whole text; the break itself is one character.
    QByteArray bytes = line_;
    if (unitSize_ == 1)
        bytes.append(static_cast<char>(lineBreak));
    else if (bigEndian_)
        bytes.append('\0').append(static_cast<char>(lineBreak));
    else
        bytes.append(static_cast<char>(lineBreak)).append('\0');
    lines_.append(Decode(bytes).chopped(1).left(maxChars_));
    line_.clear();
    afterCr_ = lineBreak == u'\r';
}

QString LeadingLines::Decode(const QByteArray &bytes) const
{
    return DecodeBytes(static_cast<QStringConverter::Encoding>(encoding_), bytes);
}

QStringList LeadingLines::Finish()
{
    if (!encodingKnown_)
        TakeHead();
    if (!Done()) {
        Keep(carry_);
        carry_.clear();
        if (!line_.isEmpty())
            lines_.append(Decode(line_).left(maxChars_));
        line_.clear();
    }
    return lines_;
}

namespace {

enum class Write { Over, Append };

// Writes the text into the file, made when missing, under an exclusive lock.
void WriteLocked(const QString &path, const QString &text, Write how)
{
    auto fail = [&path](int error) { throw Failure(CannotCreateMessage(path, SystemErrorText(error))); };
    const QByteArray bytes = EncodeText(text);
    // Not O_TRUNC: the file is emptied only once the lock shows that nobody else holds it.
    Fd fd(::open(NativePath(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC | (how == Write::Append ? O_APPEND : 0),
                 0644));
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        fail(errno);
    if (const Outcome<> written = WriteAll(fd.get(), bytes); !written)
        fail(written.Error());
    // Overwritten, then cut to its new length: the file ends up exactly as if emptied first, but
    // ext4 does not flush a file that was truncated to zero and rewritten (several ms a write).
    if (how == Write::Over && ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0)
        fail(errno);
}

} // namespace

void WriteTextFile(const QString &path, const QString &text)
{
    WriteLocked(path, text, Write::Over);
}

void AppendTextFile(const QString &path, const QString &text)
{
    WriteLocked(path, text, Write::Append);
}

void ReplaceTextFile(const QString &path, const QString &text)
{
    auto fail = [&path](int error) { throw Failure(CannotCreateMessage(path, SystemErrorText(error))); };
    const QByteArray bytes = EncodeText(text);

    // The old file stays locked until the new one has taken its place, so that nobody reads or
    // writes it meanwhile. Opened without O_CREAT: a missing file has nobody to keep out.
    Fd old(::open(NativePath(path).constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // The new file keeps the permissions of the one it replaces.
    std::optional<mode_t> oldMode;
    if (old.get() < 0) {
        if (errno != ENOENT)
            fail(errno);
    } else {
        if (::flock(old.get(), LOCK_EX | LOCK_NB) != 0)
            fail(errno);
        struct stat info {};
        if (::fstat(old.get(), &info) == 0)
            oldMode = info.st_mode & 07777;
    }

    FileReplacement replacement;
    if (const Outcome<> opened = replacement.Open(path, 0644); !opened)
        fail(opened.Error());
    const int fd = replacement.Descriptor();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || (oldMode && ::fchmod(fd, *oldMode) != 0))
        fail(errno);
    if (const Outcome<> written = replacement.Write(bytes); !written)
        fail(written.Error());
    if (const Outcome<> committed = replacement.Commit(true); !committed)
        fail(committed.Error());
}

namespace {

const QString NotRegularFile = QStringLiteral("Keine reguläre Datei");

// Opens a file for reading under a shared lock. Without O_NONBLOCK the open of a FIFO would wait
// for a writer; whatever is no regular file is refused before anything is read from it.
void OpenForReading(Fd &fd, const QString &path)
{
    auto fail = [&path](const QString &reason) { throw Failure(CannotOpenMessage(path, reason)); };
    const QByteArray native = NativePath(path);
    fd.Reset(::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0) {
        const int error = errno;
        // A socket cannot be opened at all; it is no regular file all the same.
        if (::stat(native.constData(), &info) == 0 && !S_ISREG(info.st_mode))
            fail(NotRegularFile);
        fail(SystemErrorText(error));
    }
    if (::fstat(fd.get(), &info) != 0)
        fail(SystemErrorText(errno));
    if (!S_ISREG(info.st_mode))
        fail(NotRegularFile);
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0)
        fail(SystemErrorText(errno));
}

// Reads the file in pieces, handing each to `take`, until its end or until `take` says no more.
template <typename Take> void ReadPieces(const Fd &fd, const QString &path, Take take)
{
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw Failure(CannotOpenMessage(path, SystemErrorText(errno)));
        }
        if (got == 0 || !take(QByteArrayView(chunk, got)))
            return;
    }
}

} // namespace

QString ReadTextFile(const QString &path)
{
    Fd fd;
    OpenForReading(fd, path);
    QByteArray bytes;
    ReadPieces(fd, path, [&bytes](QByteArrayView piece) {
        bytes.append(piece);
        return true;
    });
    return DecodeText(bytes);
}

QByteArray ReadFileBytes(const QString &path, qint64 maxBytes)
{
    Fd fd;
    OpenForReading(fd, path);
    const auto tooLarge = [&path] { return Failure(CannotOpenMessage(path, QStringLiteral("Datei ist zu groß"))); };
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && info.st_size > maxBytes)
        throw tooLarge();
    QByteArray bytes;
    bytes.reserve(qsizetype(info.st_size));
    // The file may grow while it is read.
    ReadPieces(fd, path, [&](QByteArrayView piece) {
        if (bytes.size() + piece.size() > maxBytes)
            throw tooLarge();
        bytes.append(piece);
        return true;
    });
    return bytes;
}

QByteArray ReadFileHead(const QString &path, qint64 maxBytes)
{
    Fd fd;
    OpenForReading(fd, path);
    QByteArray bytes;
    ReadPieces(fd, path, [&](QByteArrayView piece) {
        bytes.append(piece.first(qsizetype(std::min<qint64>(piece.size(), maxBytes - bytes.size()))));
        return bytes.size() < maxBytes;
    });
    return bytes;
}

QStringList ReadLeadingLines(const QString &path, qsizetype lineCount, qsizetype maxChars)
{
    Fd fd;
    OpenForReading(fd, path);
    LeadingLines lines(lineCount, maxChars);
    ReadPieces(fd, path, [&lines](QByteArrayView piece) { return lines.Feed(piece); });
    return lines.Finish();
}

} // namespace kalvuna
