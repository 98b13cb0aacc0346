#include "downloader/PostFiles.h"

#include "downloader/ImagesFolder.h"
#include "platform/files/FileReplacement.h"
#include "platform/files/ImageNames.h"
#include "platform/media/PostFactsEmbedding.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvuna {

LinePlan::LinePlan(const PostFacts *facts, bool embed, const QString &address)
    : fact_(facts ? facts->Find(address) : nullptr), embed_(embed)
{}

QStringView LinePlan::Extension() const
{
    return fact_ && fact_->kind == MediumKind::Video ? u".mp4" : u".jpg";
}

UrlDownloader::Work LinePlan::Work() const
{
    if (!fact_ || !embed_ || fact_->kind == MediumKind::Video)
        return nullptr;
    // The fact is copied: the work may outlive the command that a stop ended.
    UrlDownloader::Work work = [fact = *fact_, embedded = embedded_](QByteArray body) {
        std::optional<QByteArray> with = EmbedPostFacts(body, fact);
        if (!with)
            return body;
        embedded->store(true);
        return *std::move(with);
    };
    // Only the header gains the blocks: the picture after it streams to the file, never held whole.
    work.head = [](QByteArrayView received) { return FactsHeadSize(received); };
    return work;
}

bool IsOwnSidecarFile(const QString &path)
{
    // Only a regular file can be one: a FIFO is not even opened (its open would wait for a writer,
    // holding the folder's lock), and a link is the user's, whatever it points to.
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    // Opened as the other readers open: what was put in its place meanwhile is refused as well.
    const Fd file(::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    constexpr qsizetype Head = qsizetype(1) << 20;
    QByteArray head(Head, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < Head) {
        const ssize_t read = ::read(file.get(), head.data() + got, size_t(Head - got));
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            break;
        got += read;
    }
    head.truncate(got);
    return IsOwnSidecar(head);
}

Outcome<> PlaceSidecar(const QString &folder, const QString &fileName, const PostFact &fact, bool replaceOwn)
{
    const QByteArray packet = SidecarXmp(fact);
    if (packet.isEmpty())
        return {};
    const QString target = folder + SidecarName(fileName);
    FileReplacement file;
    if (Outcome<> opened = file.Open(target, 0666); !opened)
        return opened;
    if (Outcome<> written = file.Write(packet); !written)
        return written;
    if (replaceOwn && IsOwnSidecarFile(target))
        return file.Commit(false);
    return file.Place(target, RenameWithoutReplacing);
}

QSet<QString> SidecarNamesIn(const QString &folder)
{
    const QStringList names = QDir(folder).entryList({QStringLiteral("*.xmp")}, QDir::Files | QDir::Hidden);
    return QSet<QString>(names.cbegin(), names.cend());
}

void RemoveOwnSidecar(const QString &folder, const QString &fileName, const QSet<QString> &present)
{
    if (present.contains(SidecarName(fileName)))
        RemoveOwnSidecar(folder, fileName);
}

void RemoveOwnSidecar(const QString &folder, const QString &fileName)
{
    const QString sidecar = folder + SidecarName(fileName);
    if (IsOwnSidecarFile(sidecar))
        QFile::remove(sidecar);
}

} // namespace kalvuna
