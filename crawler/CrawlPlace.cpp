#include "crawler/CrawlPlace.h"

#include "platform/Failure.h"
#include "platform/files/TextFile.h"
#include "platform/secrets/TokenMask.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace kalvuna {

namespace {

QString PlacePath(const QString &programDir)
{
    return programDir + QStringLiteral("tmp/crawl_place.txt");
}

const QString TokenParameter = QStringLiteral("access_token");

} // namespace

QString CrawlApiName(CrawlApi api)
{
    return api == CrawlApi::Graph ? QStringLiteral("graph") : QStringLiteral("v1");
}

QString WithoutAccessToken(const QString &address)
{
    // By hand rather than through QUrl, so that the rest of the address (a cursor, say) stays
    // exactly as the service wrote it.
    const qsizetype mark = address.indexOf(u'?');
    if (mark < 0)
        return address;
    QStringList kept;
    for (const QString &item : address.sliced(mark + 1).split(u'&')) {
        if (!item.startsWith(TokenParameter + u'=') && item != TokenParameter)
            kept << item;
    }
    return address.left(mark) + (kept.isEmpty() ? QString() : u'?' + kept.join(u'&'));
}

QString CrawlPlace::AddressWith(const QString &token) const
{
    return address + (address.contains(u'?') ? u'&' : u'?') + TokenParameter + u'=' + token;
}

bool CrawlPlace::UsableFor(CrawlApi forApi, const QString &forAccount, const QString &apiHost,
                           const QDateTime &now) const
{
    const bool onHost = address.startsWith(QStringLiteral("https://") + apiHost + u'/');
    // A time far ahead is a clock that was wrong, or a file made by hand: not to be trusted either.
    return api == forApi && accountId == forAccount && onHost && kept.isValid() && kept.secsTo(now) <= MaxAgeSeconds &&
           kept.secsTo(now) >= -3600;
}

std::optional<CrawlPlace> CrawlPlace::Load(const QString &programDir)
{
    const QString path = PlacePath(programDir);
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    QStringList lines;
    try {
        lines = ReadLeadingLines(path, 4, 8192);
    } catch (const Failure &) {
        return std::nullopt;
    }
    if (lines.size() < 3 || (lines[0] != QLatin1String("graph") && lines[0] != QLatin1String("v1")))
        return std::nullopt;
    const QUrl url(lines[2], QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https"))
        return std::nullopt;
    CrawlPlace place;
    place.api = lines[0] == QLatin1String("graph") ? CrawlApi::Graph : CrawlApi::V1;
    place.accountId = lines[1];
    place.address = lines[2];
    place.kept = QFileInfo(path).lastModified().toUTC();
    return place;
}

void CrawlPlace::Keep(const QString &programDir, CrawlApi api, const QString &accountId, const QString &address,
                      const QString &token)
{
    // The token anywhere else in the address is masked too: a broken place is better than a token on disk.
    ReplaceTextFile(PlacePath(programDir),
                    CrawlApiName(api) + QStringLiteral("\r\n") + accountId + QStringLiteral("\r\n") +
                        MaskedToken(WithoutAccessToken(address), token) + QStringLiteral("\r\n"));
}

void CrawlPlace::Drop(const QString &programDir)
{
    QFile::remove(PlacePath(programDir));
}

} // namespace kalvuna
