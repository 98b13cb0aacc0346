#include "crawler/GraphPage.h"

#include "platform/Failure.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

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

bool HoldsControl(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

// Whether an address can stand on a line of the list and be fetched later.
bool Acceptable(const QString &url)
{
    return !url.isEmpty() && url.size() <= MaxGraphAddressLength && !HoldsControl(url);
}

// A medium's own time, or the one it inherits.
QString TimestampOf(const QJsonObject &medium, const QString &inherited = {})
{
    const QString own = medium.value(QStringLiteral("timestamp")).toString();
    // A line break or TAB in it would break the dates file's lines.
    if (own.isEmpty() || HoldsControl(own))
        return inherited;
    return own;
}

void AddPicture(GraphPage &page, const QString &url, const QString &timestamp)
{
    if (!Acceptable(url))
        return;
    page.images << url;
    page.timestamps << timestamp;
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
        const QString timestamp = TimestampOf(medium);
        if (medium.value(QStringLiteral("media_type")).toString() != QLatin1String("CAROUSEL_ALBUM")) {
            AddPicture(page, PictureOf(medium), timestamp);
            continue;
        }
        const QJsonValue children = medium.value(QStringLiteral("children"));
        if (!children.isObject()) {
            // An album without its children: its cover.
            AddPicture(page, medium.value(QStringLiteral("media_url")).toString(), timestamp);
            continue;
        }
        for (const QJsonValue &child : children.toObject().value(QStringLiteral("data")).toArray())
            AddPicture(page, PictureOf(child.toObject()), TimestampOf(child.toObject(), timestamp));
    }
    page.next = answer.value(QStringLiteral("paging")).toObject().value(QStringLiteral("next")).toString();
    return page;
}

bool GraphError::RateLimited() const
{
    return code == 4 || code == 17 || code == 32 || code == 613 || code == 80002;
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
        + QStringLiteral("/media?fields=id,media_type,media_url,thumbnail_url,timestamp,children%7Bmedia_type,media_url,thumbnail_url,timestamp%7D"
                         "&limit=50&access_token=")
        + token;
}

} // namespace kalvuna
