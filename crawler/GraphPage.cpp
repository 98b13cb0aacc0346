#include "crawler/GraphPage.h"

#include "platform/Failure.h"
#include "platform/secrets/TokenMask.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>

namespace kalvuna {

namespace {

bool HoldsControl(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

// Whether an address or a time can stand on a line of the list or the facts.
bool Acceptable(const QString &field)
{
    return !field.isEmpty() && field.size() <= MaxGraphAddressLength && !HoldsControl(field);
}

QString Text(const QJsonObject &object, QLatin1StringView key)
{
    return object.value(key).toString();
}

// A surrogate without its partner becomes U+FFFD, as the file's UTF-8 holds it.
QString PairedSurrogates(QString text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            text[i] = QChar::ReplacementCharacter;
    }
    return text;
}

// A field as a reader of tmp/scrape_posts.txt gets it back, the token masked: after the control
// characters are dropped, so that none can hide it.
QString Kept(const QString &field, const QString &token)
{
    return MaskedToken(PairedSurrogates(UnescapeFactField(EscapeFactField(field))), token);
}

// An id or a permalink; empty when it is longer than any address.
QString ShortField(const QJsonObject &object, QLatin1StringView key, const QString &token)
{
    const QString value = Text(object, key);
    return value.size() <= MaxGraphAddressLength ? Kept(value, token) : QString();
}

// A time with a line break or a TAB in it is no time.
QString TimeField(const QJsonObject &object, const QString &token)
{
    const QString value = Text(object, QLatin1StringView("timestamp"));
    return Acceptable(value) ? Kept(value, token) : QString();
}

// The token is masked before the cut, so that no part of it is left at the end.
QString KeptCaption(const QJsonObject &post, const QString &token)
{
    return CutCaption(Kept(Text(post, QLatin1StringView("caption")), token));
}

// What a line takes from its post, worked out once per post, so that an album's children share
// the same strings.
struct Post {
    QString id;
    QString time;
    QString permalink;
    QString caption;
    QString productType;
};

class PageReader {
public:
    PageReader(GraphPage &page, bool videos, const QString &token) : page_(page), videos_(videos), token_(token) {}

    void Read(const QJsonObject &medium)
    {
        const Post post{
            .id = ShortField(medium, QLatin1StringView("id"), token_),
            .time = TimeField(medium, token_),
            .permalink = ShortField(medium, QLatin1StringView("permalink"), token_),
            .caption = KeptCaption(medium, token_),
            .productType = ShortField(medium, QLatin1StringView("media_product_type"), token_),
        };
        if (Text(medium, QLatin1StringView("media_type")) != QLatin1String("CAROUSEL_ALBUM")) {
            AddMedium(medium, post, {});
            return;
        }
        const QJsonValue children = medium.value(QLatin1StringView("children"));
        if (!children.isObject()) {
            // An album without its children: its cover.
            Add(Text(medium, QLatin1StringView("media_url")), MediumKind::Image, post.id, post, {});
            return;
        }
        const QJsonArray data = children.toObject().value(QLatin1StringView("data")).toArray();
        for (qsizetype k = 0; k < data.size(); ++k) {
            const QJsonObject child = data[k].toObject();
            Post inherited = post;
            // A child's own time, where it has one, is its own.
            if (const QString own = TimeField(child, token_); !own.isEmpty())
                inherited.time = own;
            AddMedium(child, inherited, QString::number(k + 1) + u'/' + QString::number(data.size()));
        }
    }

private:
    // An IMAGE's picture; a VIDEO's still, then the video itself.
    void AddMedium(const QJsonObject &medium, const Post &post, const QString &albumPosition)
    {
        const QString type = Text(medium, QLatin1StringView("media_type"));
        const QString mediumId = ShortField(medium, QLatin1StringView("id"), token_);
        if (type == QLatin1String("IMAGE")) {
            Add(Text(medium, QLatin1StringView("media_url")), MediumKind::Image, mediumId, post, albumPosition);
        } else if (type == QLatin1String("VIDEO")) {
            // The service leaves media_url out for a video with copyrighted audio: its still alone,
            // which says so whether or not videos are wanted.
            const QString video = Text(medium, QLatin1StringView("media_url"));
            Add(Text(medium, QLatin1StringView("thumbnail_url")), MediumKind::Still, mediumId, post, albumPosition,
                video.isEmpty());
            if (videos_)
                Add(video, MediumKind::Video, mediumId, post, albumPosition);
        }
    }

    void Add(const QString &url, MediumKind kind, const QString &mediumId, const Post &post,
             const QString &albumPosition, bool videoWithheld = false)
    {
        if (!Acceptable(url))
            return;
        page_.images << url;
        page_.facts << PostFact{
            .address = url,
            .mediumId = mediumId,
            .kind = kind,
            .postId = post.id,
            .time = post.time,
            .permalink = post.permalink,
            .albumPosition = albumPosition,
            .caption = post.caption,
            .productType = post.productType,
            .videoWithheld = videoWithheld,
        };
    }

    GraphPage &page_;
    const bool videos_;
    const QString &token_;
};

} // namespace

GraphPage ParseGraphPage(const QString &text, bool videos, const QString &token)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    const QJsonObject answer = document.object();
    if (error.error != QJsonParseError::NoError || !document.isObject() ||
        !answer.value(QStringLiteral("data")).isArray())
        throw Failure(QStringLiteral("Die Antwort ist keine Seite der Graph API"));
    GraphPage page;
    PageReader reader(page, videos, token);
    for (const QJsonValue &value : answer.value(QStringLiteral("data")).toArray())
        reader.Read(value.toObject());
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

namespace {

const QString MediaFields = QStringLiteral("fields=id,caption,media_type,media_product_type,media_url,"
                                           "thumbnail_url,permalink,timestamp,"
                                           "children%7Bid,media_type,media_url,thumbnail_url,timestamp%7D");

} // namespace

QString GraphFirstPageAddress(const QString &graphHost, const QString &accountId, const QString &token)
{
    return QStringLiteral("https://") + graphHost + u'/' + (accountId.isEmpty() ? QStringLiteral("me") : accountId) +
           QStringLiteral("/media?") + MediaFields + QStringLiteral("&limit=50&access_token=") + token;
}

QString GraphMediumAddress(const QString &graphHost, const QString &mediumId, const QString &token)
{
    return QStringLiteral("https://") + graphHost + u'/' + QString::fromLatin1(QUrl::toPercentEncoding(mediumId)) +
           u'?' + MediaFields + QStringLiteral("&access_token=") + token;
}

QString GraphMediumAsPage(const QString &text)
{
    const QJsonDocument answer = QJsonDocument::fromJson(text.toUtf8());
    if (!answer.isObject() || answer.object().contains(QStringLiteral("data")) ||
        !answer.object().contains(QStringLiteral("id")))
        return text;
    QJsonObject page;
    page.insert(QStringLiteral("data"), QJsonArray{answer.object()});
    return QString::fromUtf8(QJsonDocument(page).toJson(QJsonDocument::Compact));
}

} // namespace kalvuna
