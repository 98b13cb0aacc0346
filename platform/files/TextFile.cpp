#include "platform/files/TextFile.h"

#include "platform/Failure.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringDecoder>

#include <cerrno>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvuna {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void Reset(int fd)
    {
        Close();
        fd_ = fd;
    }
    int Close()
    {
        const int result = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// Removes the temporary file unless the rename has taken it over.
class TempFile {
public:
    explicit TempFile(QByteArray path) : path_(std::move(path)) {}
    ~TempFile()
    {
        if (!path_.isEmpty())
            ::unlink(path_.constData());
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    void Release() { path_.clear(); }

private:
    QByteArray path_;
};

bool WriteAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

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

// Whether any of the code units lies in the surrogate range; eight at a time where SSE2 is there.
bool ContainsSurrogate(const ushort *data, qsizetype n)
{
    qsizetype i = 0;
#ifdef __SSE2__
    const __m128i mask = _mm_set1_epi16(static_cast<short>(0xF800));
    const __m128i surrogate = _mm_set1_epi16(static_cast<short>(0xD800));
    for (; i + 8 <= n; i += 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, mask), surrogate)) != 0)
            return true;
    }
#endif
    for (; i < n; ++i)
        if ((data[i] & 0xF800) == 0xD800)
            return true;
    return false;
}

} // namespace

QByteArray EncodeText(const QString &text)
{
    // Without an unpaired surrogate Qt's own encoder gives the same bytes, much faster.
    const ushort *data = text.utf16();
    const qsizetype n = text.size();
    const bool anySurrogate = ContainsSurrogate(data, n);
    bool unpaired = false;
    for (qsizetype i = 0; anySurrogate && i < n && !unpaired; ++i) {
        if (QChar::isHighSurrogate(data[i]) && i + 1 < n && QChar::isLowSurrogate(data[i + 1]))
            ++i;
        else
            unpaired = QChar::isSurrogate(data[i]);
    }
    if (!unpaired)
        return text.toUtf8();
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

QString DecodeText(const QByteArray &bytes)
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
    QStringConverter::Encoding encoding = QStringConverter::Utf8;
    qsizetype skip = 0;
    if (starts({0xFF, 0xFE})) {
        encoding = QStringConverter::Utf16LE;
        skip = 2;
    } else if (starts({0xFE, 0xFF})) {
        encoding = QStringConverter::Utf16BE;
        skip = 2;
    } else if (starts({0xEF, 0xBB, 0xBF})) {
        skip = 3;
    }
    QStringDecoder decoder(encoding, QStringConverter::Flag::Stateless);
    return decoder(QByteArrayView(bytes).sliced(skip));
}

void WriteTextFile(const QString &path, const QString &text)
{
    const QByteArray bytes = EncodeText(text);
    // Not O_TRUNC: the file is emptied only once the lock shows that nobody else holds it.
    Fd fd(::open(NativePath(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        throw Failure(CannotCreateMessage(path, SystemErrorText(errno)));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        throw Failure(CannotCreateMessage(path, SystemErrorText(errno)));
    // Overwritten, then cut to its new length: the file ends up exactly as if emptied first, but
    // ext4 does not flush a file that was truncated to zero and rewritten (several ms a write).
    if (!WriteAll(fd.get(), bytes) || ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0)
        throw Failure(CannotCreateMessage(path, SystemErrorText(errno)));
}

void AppendTextFile(const QString &path, const QString &text)
{
    const QByteArray bytes = EncodeText(text);
    Fd fd(::open(NativePath(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        throw Failure(CannotCreateMessage(path, SystemErrorText(errno)));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        throw Failure(CannotCreateMessage(path, SystemErrorText(errno)));
    if (!WriteAll(fd.get(), bytes))
        throw Failure(CannotCreateMessage(path, SystemErrorText(errno)));
}

void ReplaceTextFile(const QString &path, const QString &text)
{
    auto fail = [&path](int error) { throw Failure(CannotCreateMessage(path, SystemErrorText(error))); };
    const QByteArray target = QFile::encodeName(path);
    const QByteArray bytes = EncodeText(text);

    // The old file stays locked until the new one has taken its place, so that nobody reads or
    // writes it meanwhile. Opened without O_CREAT: a missing file has nobody to keep out.
    Fd old(::open(target.constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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

    const QString folder = QFileInfo(path).absolutePath() + u'/';
    const QString name = QFileInfo(path).fileName();
    Fd temp;
    QByteArray tempPath;
    for (int attempt = 0; temp.get() < 0; ++attempt) {
        tempPath = QFile::encodeName(folder + u'.' + name + u'.'
                                     + QString::number(QRandomGenerator::global()->generate64(), 36) + QStringLiteral(".tmp"));
        temp.Reset(::open(tempPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (temp.get() < 0 && (errno != EEXIST || attempt == 99))
            fail(errno);
    }
    TempFile cleanup(tempPath);

    if (::flock(temp.get(), LOCK_EX | LOCK_NB) != 0 || (oldMode && ::fchmod(temp.get(), *oldMode) != 0)
        || !WriteAll(temp.get(), bytes) || ::fsync(temp.get()) != 0)
        fail(errno);
    if (temp.Close() != 0)
        fail(errno);
    if (::rename(tempPath.constData(), target.constData()) != 0)
        fail(errno);
    cleanup.Release();

    // Makes the rename itself survive a crash; the new file is in place either way.
    Fd dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
}

QString ReadTextFile(const QString &path)
{
    Fd fd(::open(NativePath(path).constData(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw Failure(CannotOpenMessage(path, SystemErrorText(errno)));
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0)
        throw Failure(CannotOpenMessage(path, SystemErrorText(errno)));
    QByteArray bytes;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw Failure(CannotOpenMessage(path, SystemErrorText(errno)));
        }
        if (got == 0)
            break;
        bytes.append(chunk, got);
    }
    return DecodeText(bytes);
}

} // namespace kalvuna
