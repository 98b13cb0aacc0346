#include "crawler/CrawlPlace.h"

#include "platform/Failure.h"
#include "platform/files/TextFile.h"
#include "platform/secrets/TokenMask.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

namespace kalvuna {

namespace {

QString PlacePath(const QString &programDir)
{
    return programDir + QStringLiteral("tmp/crawl_place.txt");
}

const QString TokenParameter = QStringLiteral("access_token");
const QString BoundedLine = QStringLiteral("bounded");
// Far more stretches than cuts a month of nights can make: a file past it is not the program's.
constexpr qsizetype MaxPlaces = 1000;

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
    QStringList items = address.sliced(mark + 1).split(u'&');
    for (QString &item : items) {
        if (item.startsWith(TokenParameter + u'=') || item == TokenParameter)
            item = TokenParameter + u'=';
    }
    return address.left(mark + 1) + items.join(u'&');
}

QString KeptAddress(const QString &address, const QString &token)
{
    // A broken place is better than a token on disk.
    return MaskedToken(WithoutAccessToken(address), token);
}

QString WithAccessToken(const QString &address, const QString &token)
{
    const qsizetype mark = address.indexOf(u'?');
    if (mark >= 0) {
        QStringList items = address.sliced(mark + 1).split(u'&');
        bool placed = false;
        for (QString &item : items) {
            if (item == TokenParameter + u'=' || item == TokenParameter) {
                item = TokenParameter + u'=' + token;
                placed = true;
            }
        }
        if (placed)
            return address.left(mark + 1) + items.join(u'&');
    }
    return address + (mark >= 0 ? u'&' : u'?') + TokenParameter + u'=' + token;
}

bool AddressFits(const QString &address, CrawlApi api, const QString &apiHost, const QString &accountId)
{
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || !url.userInfo().isEmpty() ||
        !address.startsWith(QStringLiteral("https://") + apiHost + u'/'))
        return false;
    const QString path = url.path(QUrl::FullyEncoded);
    const QString account = QRegularExpression::escape(accountId);
    if (api == CrawlApi::V1)
        return !accountId.isEmpty() &&
               QRegularExpression(QStringLiteral("^/v1/users/") + account + QStringLiteral("/media/recent/?$"))
                   .match(path)
                   .hasMatch();
    // The service puts its version in front of the path of its own links.
    const QString owner = accountId.isEmpty() ? QStringLiteral("(?:me|[0-9]+)") : account;
    return QRegularExpression(QStringLiteral("^(?:/v[0-9]+(?:\\.[0-9]+)?)?/") + owner + QStringLiteral("/media/?$"))
        .match(path)
        .hasMatch();
}

bool CrawlPlace::UsableFor(CrawlApi forApi, const QString &forAccount, const QDateTime &now, QString *why) const
{
    QString reason;
    if (api != forApi)
        reason = QStringLiteral("sie gehört zur anderen Schnittstelle");
    else if (accountId != forAccount)
        reason = QStringLiteral("sie gehört zu einem anderen Account");
    // A time far ahead is a clock that was wrong, or a file made by hand: not to be trusted either.
    else if (!kept.isValid() || kept.secsTo(now) < -3600)
        reason = QStringLiteral("ihre Zeit liegt in der Zukunft");
    else if (kept.secsTo(now) > MaxAgeSeconds)
        reason = QStringLiteral("sie ist älter als 7 Tage");
    if (why)
        *why = reason;
    return reason.isEmpty();
}

std::optional<CrawlPlace> CrawlPlace::Load(const QString &programDir, const QString &apiHost, QStringList *dropped)
{
    const QString path = PlacePath(programDir);
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    QStringList lines;
    try {
        lines = ReadLeadingLines(path, MaxPlaces + 3, 8192);
    } catch (const Failure &) {
        return std::nullopt;
    }
    if (lines.size() < 3 || (lines[0] != QLatin1String("graph") && lines[0] != QLatin1String("v1")))
        return std::nullopt;
    CrawlPlace place;
    place.api = lines[0] == QLatin1String("graph") ? CrawlApi::Graph : CrawlApi::V1;
    place.accountId = lines[1];
    place.kept = QFileInfo(path).lastModified().toUTC();
    for (qsizetype i = 2; i < lines.size(); ++i) {
        if (lines[i] == BoundedLine) {
            place.bounded = true;
            continue;
        }
        if (lines[i].isEmpty())
            continue;
        // The token goes with the address: never to another host, API or account.
        if (AddressFits(lines[i], place.api, apiHost, place.accountId))
            place.addresses << lines[i];
        else if (dropped)
            *dropped << lines[i];
    }
    return place;
}

void CrawlPlace::Keep(const QString &programDir, CrawlApi api, const QString &accountId, const QStringList &addresses,
                      bool bounded, const QString &token)
{
    if (addresses.isEmpty()) {
        Drop(programDir);
        return;
    }
    QString text = CrawlApiName(api) + QStringLiteral("\r\n") + accountId + QStringLiteral("\r\n");
    for (const QString &address : addresses)
        text += KeptAddress(address, token) + QStringLiteral("\r\n");
    if (bounded)
        text += BoundedLine + QStringLiteral("\r\n");
    ReplaceTextFile(PlacePath(programDir), text);
}

void CrawlPlace::Drop(const QString &programDir)
{
    QFile::remove(PlacePath(programDir));
}

} // namespace kalvuna
