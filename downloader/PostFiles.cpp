#include "downloader/PostFiles.h"

#include "downloader/ImagesFolder.h"
#include "platform/files/FileReplacement.h"
#include "platform/files/ImageNames.h"
#include "platform/media/PostFactsEmbedding.h"

#include <QDir>
#include <QFile>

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
    return [fact = *fact_, embedded = embedded_](QByteArray body) {
        std::optional<QByteArray> with = EmbedPostFacts(body, fact);
        if (!with)
            return body;
        embedded->store(true);
        return *std::move(with);
    };
}

bool IsOwnSidecarFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return IsOwnSidecar(file.read(qint64(1) << 20));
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
