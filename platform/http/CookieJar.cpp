#include "platform/http/CookieJar.h"

#include <QList>

#include <algorithm>

namespace kalvuna {

namespace {

bool DomainMatches(const QString &host, const QString &domain)
{
    if (host == domain)
        return true;
    // An IP address matches only itself.
    const bool ipAddress = host.startsWith(u'[') || std::all_of(host.begin(), host.end(), [](QChar c) { return c == u'.' || c.isDigit(); });
    if (ipAddress)
        return false;
    return host.endsWith(u'.' + domain);
}

// The folder of the request path: up to its last "/", or "/" itself.
QString DefaultPath(const QString &requestPath)
{
    const qsizetype slash = requestPath.lastIndexOf(u'/');
    if (!requestPath.startsWith(u'/') || slash <= 0)
        return QStringLiteral("/");
    return requestPath.left(slash);
}

} // namespace

void CookieJar::Store(const QByteArray &setCookie, const QString &requestHost, const QString &requestPath)
{
    const QList<QByteArray> parts = setCookie.split(';');
    const QByteArray &pair = parts.front();
    const qsizetype equals = pair.indexOf('=');
    if (equals < 0)
        return;
    Cookie cookie;
    cookie.name = pair.left(equals).trimmed();
    cookie.value = pair.mid(equals + 1).trimmed();
    if (cookie.name.isEmpty())
        return;
    const QString host = requestHost.toLower();
    cookie.domain = host;
    cookie.path = DefaultPath(requestPath);
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray attribute = parts[i].trimmed();
        const qsizetype eq = attribute.indexOf('=');
        const QByteArray key = (eq < 0 ? attribute : attribute.left(eq)).trimmed().toLower();
        const QString value = QString::fromLatin1(eq < 0 ? QByteArray() : attribute.mid(eq + 1).trimmed());
        if (key == "domain" && !value.isEmpty()) {
            QString domain = value.toLower();
            if (domain.startsWith(u'.'))
                domain.remove(0, 1);
            // A server sets cookies for its own domain only; others are refused whole.
            if (!DomainMatches(host, domain))
                return;
            cookie.domain = domain;
            cookie.hostOnly = false;
        } else if (key == "path" && value.startsWith(u'/')) {
            cookie.path = value;
        }
    }
    for (Cookie &existing : cookies_) {
        if (existing.name == cookie.name && existing.domain == cookie.domain && existing.path == cookie.path) {
            existing = cookie;
            return;
        }
    }
    cookies_.push_back(cookie);
}

QByteArray CookieJar::HeaderFor(const QString &host, const QString &path) const
{
    const QString lowerHost = host.toLower();
    QByteArray header;
    for (const Cookie &cookie : cookies_) {
        if (cookie.value.isEmpty() || !path.startsWith(cookie.path))
            continue;
        if (cookie.hostOnly ? lowerHost != cookie.domain : !DomainMatches(lowerHost, cookie.domain))
            continue;
        if (!header.isEmpty())
            header += "; ";
        header += cookie.name + '=' + cookie.value;
    }
    return header;
}

} // namespace kalvuna
