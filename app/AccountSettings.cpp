#include "app/AccountSettings.h"

#include "platform/LineBuffer.h"
#include "platform/files/TextFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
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

} // namespace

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

AccountSettings::AccountSettings(QString programDir) : programDir_(std::move(programDir)) {}

QString AccountSettings::FilePath() const
{
    return programDir_ + QStringLiteral("account.txt");
}

SecretStore AccountSettings::TokenStore()
{
    return SecretStore(QStringLiteral("Kalvuna"));
}

QString AccountSettings::TokenKey()
{
    return QStringLiteral("Access-Token");
}

QString AccountSettings::Save(const QString &accountId, const QString &token) const
{
    ReplaceTextFile(FilePath(), accountId + QStringLiteral("\r\n"));
    try {
        TokenStore().Write(TokenKey(), token);
    } catch (const SecretStoreError &error) {
        return QStringLiteral("Die Account-ID wurde gespeichert, das Access-Token konnte aber nicht im Schlüsselbund "
                              "gespeichert werden. ")
               + error.Message();
    }
    return {};
}

AccountSettings::Loaded AccountSettings::Load() const
{
    Loaded loaded;
    const QFileInfo info(FilePath());
    if (!info.exists() || info.isDir())
        return loaded;
    const LineBuffer lines(LineBuffer::NormalizeLineBreaks(ReadTextFile(FilePath())));
    loaded.accountId = lines.Line(0);
    loaded.token = lines.Line(1);
    if (!loaded.token.isEmpty())
        return loaded;
    try {
        loaded.token = TokenStore().Read(TokenKey()).value_or(QString());
    } catch (const SecretStoreError &error) {
        loaded.message = QStringLiteral("Das gespeicherte Access-Token konnte nicht aus dem Schlüsselbund gelesen werden. ")
                         + error.Message();
    }
    return loaded;
}

} // namespace kalvuna
