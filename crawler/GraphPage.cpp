#include "crawler/GraphPage.h"

#include "platform/Failure.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kalvuna {

namespace {

// The picture of one medium, or empty when it has none.
QString PictureOf(const QJsonObject &medium)
{
    const QString type = medium.value(QStringLiteral("media_type")).toString();
    if (type == QLatin1String("IMAGE"))
        return medium.value(QStringLiteral("media_url")).toString();
    if (type == QLatin1String("VIDEO"))
        return medium.value(QStringLiteral("thumbnail_url")).toString();
    return {};
}

void AddPicture(QStringList &images, const QString &url)
{
    if (!url.isEmpty())
        images << url;
}

} // namespace

GraphPage ParseGraphPage(const QString &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    const QJsonObject answer = document.object();
    if (error.error != QJsonParseError::NoError || !document.isObject() || !answer.value(QStringLiteral("data")).isArray())
        throw Failure(QStringLiteral("Die Antwort ist keine Seite der Graph API"));
    GraphPage page;
    for (const QJsonValue &value : answer.value(QStringLiteral("data")).toArray()) {
        const QJsonObject medium = value.toObject();
        if (medium.value(QStringLiteral("media_type")).toString() != QLatin1String("CAROUSEL_ALBUM")) {
            AddPicture(page.images, PictureOf(medium));
            continue;
        }
        const QJsonValue children = medium.value(QStringLiteral("children"));
        if (!children.isObject()) {
            // An album without its children: its cover.
            AddPicture(page.images, medium.value(QStringLiteral("media_url")).toString());
            continue;
        }
        for (const QJsonValue &child : children.toObject().value(QStringLiteral("data")).toArray())
            AddPicture(page.images, PictureOf(child.toObject()));
    }
    page.next = answer.value(QStringLiteral("paging")).toObject().value(QStringLiteral("next")).toString();
    return page;
}

bool GraphError::RateLimited() const
{
    return code == 4 || code == 17 || code == 32 || code == 613;
}

GraphError ParseGraphError(const QString &text)
{
    const QJsonObject error = QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("error")).toObject();
    GraphError parsed;
    parsed.message = error.value(QStringLiteral("message")).toString();
    parsed.code = error.value(QStringLiteral("code")).toInt(-1);
    return parsed;
}

QString GraphFirstPageAddress(const QString &graphHost, const QString &accountId, const QString &token)
{
    return QStringLiteral("https://") + graphHost + u'/' + (accountId.isEmpty() ? QStringLiteral("me") : accountId)
        + QStringLiteral("/media?fields=id,media_type,media_url,thumbnail_url,children%7Bmedia_type,media_url,thumbnail_url%7D"
                         "&limit=50&access_token=")
        + token;
}

} // namespace kalvuna
