#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <initializer_list>

namespace kalvuna::loopback {

// A text as the API writes it inside a JSON string: "/" as "\/" and "&" as "\u0026".
inline QByteArray ApiEscaped(const QString &text)
{
    QByteArray out = text.toUtf8();
    out.replace("/", "\\/");
    out.replace("&", "\\u0026");
    return out;
}

// One page of an account's recent media in the shape the crawl relies on: the pagination marker
// first when nextUrl is not empty, then one entry per image with a thumbnail and other addresses
// around it.
inline QByteArray ApiPage(const QString &nextUrl, const QStringList &imageUrls)
{
    QByteArray page = "{";
    if (!nextUrl.isEmpty())
        page += R"("pagination":{"next_url":")" + ApiEscaped(nextUrl) + R"(","next_max_id":"1234_5678"},)";
    page += R"("meta":{"code":200},"data":[)";
    for (qsizetype i = 0; i < imageUrls.size(); ++i) {
        const QByteArray n = QByteArray::number(i);
        if (i > 0)
            page += ',';
        page += R"({"id":")" + n + R"(","link":")" +
                ApiEscaped(QStringLiteral("https://localhost/p/") + QString::number(i) + u'/') +
                R"(","images":{"thumbnail":{"url":")" +
                ApiEscaped(QStringLiteral("https://localhost/t/") + QString::number(i) + QStringLiteral("_5.jpg")) +
                R"(","width":150},"standard_resolution":{"url":")" + ApiEscaped(imageUrls[i]) +
                R"(","width":640,"height":640}},"caption":{"text":"Bild )" + n + R"( \u00e4"},"type":"image"})";
    }
    page += "]}";
    return page;
}

// Image addresses on the loopback host, one per name: https://localhost/<folder>/<name>.jpg
inline QStringList Images(const char *folder, std::initializer_list<const char *> names)
{
    QStringList urls;
    for (const char *name : names)
        urls << QStringLiteral("https://localhost/") + QLatin1String(folder) + u'/' + QLatin1String(name) +
                    QStringLiteral(".jpg");
    return urls;
}

// The text of a line buffer that holds these lines.
inline QString Lines(const QStringList &lines)
{
    QString text;
    for (const QString &line : lines)
        text += line + QStringLiteral("\r\n");
    return text;
}

} // namespace kalvuna::loopback
