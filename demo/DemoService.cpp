/*
 * Plays both APIs on a local loopback server: image and video bytes, v1 pages, Graph media pages
 * and a token refresh. The constructor builds one address and one numbered JPEG per image, and
 * binds the server's handler to Serve. Serve routes by path: "/media/" to bytes, "/v1/" to v1
 * pages, and anything else to ServeGraph. Two atomic flags, failed_ and throttled_, each let
 * exactly one request fail, so a retry of that request succeeds. pageRequests_ counts the v1 page
 * requests that pass the checks.
 */
#include "demo/DemoService.h"

#include "loopback/ApiPages.h"

#include <QBuffer>
#include <QColor>
#include <QDateTime>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QUrlQuery>

#include <algorithm>

namespace kalvuna::demo {

using loopback::Answer;
using loopback::HttpAnswer;

// A 480×480 square filled with a hue derived from the number. Number 2 gives (274 + 200) % 360 =
// 114.
QByteArray NumberedJpeg(int number)
{
    QImage image(480, 480, QImage::Format_RGB32);
    // Steps of the golden angle: neighbours differ clearly, and no two of a few hundred share a hue.
    const QColor colour = QColor::fromHsv((number * 137 + 200) % 360, 150, 200);
    image.fill(colour);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font;
    font.setPixelSize(200);
    font.setBold(true);
    painter.setFont(font);
    // Dark text on a light fill and light text on a dark fill, so the digits stay legible.
    painter.setPen(colour.lightness() > 170 ? Qt::black : Qt::white);
    painter.drawText(image.rect(), Qt::AlignCenter, QString::number(number));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 85);
    return bytes;
}

QString DemoService::PostId(int post)
{
    // "1789" followed by 1000 + post: post 5 gives "17891005".
    return QStringLiteral("1789") + QString::number(1000 + post);
}

QString DemoService::Caption(int post)
{
    switch (post) {
    case 0:
        return QStringLiteral(
            "Sommer am Rhein ☀️🌊 Grüße aus Köln, Straße für Straße! 👩‍👩‍👧 #fernweh");
    case ReelPost:
        // These captions carry LF, CR LF and TAB, so the facts must keep control characters of
        // those kinds.
        return QStringLiteral("Unser erster Reel 🎬\nmit Ton und Bild,\r\nin drei Zeilen");
    case AlbumPost:
        return QStringLiteral("Drei Bilder:\tlinks, Mitte, rechts");
    case SilentReelPost:
        return QStringLiteral("Reel mit Musik – die behält der Dienst für sich, also nur das Standbild");
    case LongCaptionPost: {
        // The service's longest caption: 2 200 characters.
        QString text = QStringLiteral("Ein langer Text über den Tag am Meer. ");
        // The text grows by whole phrases until it reaches 2 200 characters. It is then cut to 2
        // 199 characters and ended with a full stop, so it is exactly 2 200 long.
        while (text.size() < 2200)
            text += QStringLiteral("Wellen, Möwen und Sand. ");
        return text.left(2199) + u'.';
    }
    case EmptyCaptionPost:
        return {};
    default:
        // One-based: post 0 would read "Beitrag 1".
        return QStringLiteral("Beitrag %1").arg(post + 1);
    }
}

QString DemoService::VideoUrl() const
{
    return QStringLiteral("https://%1/media/reel.mp4").arg(ApiHost());
}

QByteArray DemoService::ReelVideo()
{
    QFile file(QStringLiteral(":/demo/reel.mp4"));
    file.open(QIODevice::ReadOnly);
    // If the resource cannot be opened, readAll gives an empty array.
    return file.readAll();
}

QStringList DemoService::GraphLines(bool videos) const
{
    // The addresses a Graph crawl should yield in order. An album's own media_url is
    // imageUrls_[AlbumPost], which is also its first child's, so no line is added for it. The
    // silent reel has no video line.
    QStringList lines = imageUrls_;
    if (videos)
        lines.insert(ReelPost + 1, VideoUrl());
    return lines;
}

Answer DemoService::ServeGraph(const QString &target) const
{
    const QByteArray json = "Content-Type: application/json; charset=utf-8";
    const qsizetype query = target.indexOf(u'?');
    // Without a '?', query is -1: mid(0) parses the whole target and left(-1) yields it whole, so
    // the token check fails first.
    const QUrlQuery parameters(target.mid(query + 1));
    if (parameters.queryItemValue(QStringLiteral("access_token")) != Token())
        return Answer{HttpAnswer(
            400,
            R"({"error":{"message":"Invalid OAuth access token - Cannot parse access token","type":"OAuthException","code":190}})",
            {json})};
    const QString path = target.left(query);
    if (path == QLatin1String("/refresh_access_token")) {
        // The same token comes back, valid for 5 184 000 seconds (60 × 86 400).
        const QJsonObject refreshed{{"access_token", Token()}, {"token_type", "bearer"}, {"expires_in", 5184000}};
        return Answer{HttpAnswer(200, QJsonDocument(refreshed).toJson(QJsonDocument::Compact), {json})};
    }
    // The account may be named by its ID or by "me", as GraphFirstPageAddress writes it.
    if (path != u'/' + AccountId() + QStringLiteral("/media") && path != QLatin1String("/me/media"))
        return Answer{HttpAnswer(
            400, R"({"error":{"message":"Unsupported get request.","type":"GraphMethodException","code":100}})",
            {json})};

    constexpr int GraphPages = 3;
    // A missing or unreadable cursor reads as 0, the first page. Values out of range are clamped
    // to the last page.
    const int page = std::clamp(parameters.queryItemValue(QStringLiteral("after")).toInt(), 0, GraphPages - 1);
    const int perPage = ImageCount / GraphPages;
    // The second page is refused once for the rate limit, for a minute.
    if (page == 1 && !throttled_.exchange(true))
        return Answer{HttpAnswer(
            400, R"({"error":{"message":"Application request limit reached","type":"OAuthException","code":4}})",
            {json,
             R"(X-Business-Use-Case-Usage: {")" + AccountId().toUtf8() +
                 R"(":[{"type":"instagram","call_count":100,"total_cputime":1,"total_time":1,"estimated_time_to_regain_access":1}]})"})};
    // One post a day, the newest first; an album's children have the album's time.
    auto post = [](QJsonObject object, int i) {
        // Post i is dated i days before a fixed noon UTC.
        const QDateTime time = QDateTime(QDate(2024, 6, 30), QTime(12, 0), Qt::UTC).addDays(-i);
        object.insert(QStringLiteral("timestamp"), time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss+0000")));
        object.insert(QStringLiteral("id"), PostId(i));
        return object;
    };
    auto permalink = [this](const char *kind, int i) {
        return QStringLiteral("https://%1/%2/DEMO%3/").arg(ApiHost(), QLatin1String(kind)).arg(i);
    };
    auto image = [](const QString &url) { return QJsonObject{{"media_type", "IMAGE"}, {"media_url", url}}; };
    QJsonArray media;
    // The post index is also the image index. An album takes AlbumSize images, so the posts after
    // it start further on.
    for (int i = page * perPage; i < (page + 1) * perPage; ++i) {
        QJsonObject medium;
        if (i == ReelPost) {
            medium = QJsonObject{{"media_type", "VIDEO"},
                                 {"thumbnail_url", imageUrls_[i]},
                                 {"media_url", VideoUrl()},
                                 {"permalink", permalink("reel", i)}};
        } else if (i == SilentReelPost) {
            // The service leaves media_url out for a reel with copyrighted music: its still alone.
            medium = QJsonObject{
                {"media_type", "VIDEO"}, {"thumbnail_url", imageUrls_[i]}, {"permalink", permalink("reel", i)}};
        } else if (i == AlbumPost) {
            QJsonArray children;
            for (int k = 0; k < AlbumSize; ++k) {
                QJsonObject child = image(imageUrls_[i + k]);
                // Post id, then "0", then the 1-based child number: child 2 of post 5 is
                // "1789100502".
                child.insert(QStringLiteral("id"), PostId(i) + QStringLiteral("0") + QString::number(k + 1));
                children << child;
            }
            // The album's own media_url is the first child's image; a parser uses it only when the
            // children are missing.
            medium = QJsonObject{{"media_type", "CAROUSEL_ALBUM"},
                                 {"media_url", imageUrls_[i]},
                                 {"children", QJsonObject{{"data", children}}},
                                 {"permalink", permalink("p", i)}};
        } else {
            medium = image(imageUrls_[i]);
            medium.insert(QStringLiteral("permalink"), permalink("p", i));
        }
        medium.insert(QStringLiteral("caption"), Caption(i));
        medium.insert(QStringLiteral("media_product_type"),
                      i == ReelPost || i == SilentReelPost ? QStringLiteral("REELS") : QStringLiteral("FEED"));
        media << post(medium, i);
        // Together with the loop's ++i, this skips the images the album's children have used.
        if (i == AlbumPost)
            i += AlbumSize - 1;
    }
    // Only pages before the last get a next link. Its after=page+1 is the cursor the clamp above
    // reads.
    QJsonObject paging{{"cursors", QJsonObject{{"before", "b"}, {"after", QString::number(page + 1)}}}};
    if (page + 1 < GraphPages)
        paging.insert(
            QStringLiteral("next"),
            QStringLiteral("https://%1%2?access_token=%3&after=%4").arg(ApiHost(), path, Token()).arg(page + 1));
    const QJsonObject answer{{"data", media}, {"paging", paging}};
    return Answer{HttpAnswer(200, QJsonDocument(answer).toJson(QJsonDocument::Compact), {json})};
}

DemoService::DemoService()
{
    for (int i = 0; i < ImageCount; ++i) {
        const int number = i + 1;
        // Both kinds of address the crawl keeps: "_7.jpg" and "_8.jpg".
        imageUrls_ << QStringLiteral("https://%1/media/%2_%3.jpg")
                          .arg(ApiHost())
                          .arg(number, 2, 10, QLatin1Char('0'))
                          .arg(number % 2 ? 7 : 8);
        // Kept at the same index as its address, which Serve uses to look the bytes up.
        images_ << NumberedJpeg(number);
    }
    server_.SetHandler([this](const loopback::Request &request) { return Serve(request); });
}

QString DemoService::AccountId()
{
    return QStringLiteral("1574083");
}

QString DemoService::Token()
{
    return QStringLiteral("1574083.5a1b2c3.demo0token0for0the0sample0account");
}

QString DemoService::ApiHost() const
{
    // Every address carries the server's current port.
    return QStringLiteral("127.0.0.1:") + QString::number(server_.Port());
}

QString DemoService::CaFile()
{
    return loopback::LoopbackServer::CaFile();
}

QString DemoService::PageUrl(int page) const
{
    QString url = QStringLiteral("https://") + ApiHost() + QStringLiteral("/v1/users/") + AccountId() +
                  QStringLiteral("/media/recent/?access_token=") + Token();
    // Page p carries max_id = p × PerPage followed by "_" and the account ID. Serve divides the
    // part before "_" by PerPage to recover p.
    if (page > 0)
        url += QStringLiteral("&max_id=") + QString::number(page * PerPage) + QStringLiteral("_") + AccountId();
    return url;
}

QByteArray DemoService::Page(int page) const
{
    const int first = page * PerPage;
    const QStringList images =
        imageUrls_.mid(page == 0 ? first : first - RepeatedPerPage, page == 0 ? PerPage : PerPage + RepeatedPerPage);
    return loopback::ApiPage(page + 1 < PageCount ? PageUrl(page + 1) : QString(), images);
}

Answer DemoService::Serve(const loopback::Request &request)
{
    const QString target = QString::fromUtf8(request.target);
    const QList<QByteArray> json{"Content-Type: application/json; charset=utf-8"};
    if (target.startsWith(QStringLiteral("/media/"))) {
        const QString path = QStringLiteral("https://") + ApiHost() + target;
        // The reel is matched before the image lookup; any other unknown file under /media/ gets
        // 404.
        if (path == VideoUrl())
            return Answer{HttpAnswer(200, ReelVideo(), {"Content-Type: video/mp4"})};
        const qsizetype index = imageUrls_.indexOf(path);
        if (index < 0)
            return Answer{HttpAnswer(404, "no such image")};
        return Answer{HttpAnswer(200, images_[index], {"Content-Type: image/jpeg"})};
    }
    if (!target.startsWith(QStringLiteral("/v1/")))
        return ServeGraph(target);
    const QString pagePath = QStringLiteral("/v1/users/") + AccountId() + QStringLiteral("/media/recent/");
    const qsizetype query = target.indexOf(u'?');
    if (target.left(query) != pagePath)
        return Answer{HttpAnswer(
            404, R"({"meta":{"error_type":"APINotFoundError","code":404,"error_message":"this user does not exist"}})",
            json)};
    const QUrlQuery parameters(target.mid(query + 1));
    if (parameters.queryItemValue(QStringLiteral("access_token")) != Token())
        return Answer{HttpAnswer(
            400,
            R"({"meta":{"error_type":"OAuthAccessTokenException","code":400,"error_message":"The access_token provided is invalid."}})",
            json)};
    // A missing max_id reads as 0, the first page.
    const int page = parameters.queryItemValue(QStringLiteral("max_id")).section(u'_', 0, 0).toInt() / PerPage;
    if (page < 0 || page >= PageCount)
        return Answer{HttpAnswer(
            400, R"({"meta":{"error_type":"APIInvalidParametersError","code":400,"error_message":"max_id"}})", json)};
    // Counted only after the path, token and page checks have passed.
    ++pageRequests_;
    // The first request for FailingPage gets 503; every later one is served.
    if (page == FailingPage && !failed_.exchange(true))
        return Answer{HttpAnswer(
            503, R"({"meta":{"error_type":"ServiceUnavailable","code":503,"error_message":"try again"}})", json)};
    return Answer{HttpAnswer(200, Page(page), json)};
}

} // namespace kalvuna::demo
