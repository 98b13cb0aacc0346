#include "platform/http/CookieJar.h"

#include <QList>

#include <libpsl.h>

#include <algorithm>
#include <memory>

namespace kalvuna {

namespace {

const QByteArray HeaderName = QByteArrayLiteral("Cookie: ");

bool IsIpAddress(const QString &host)
{
    return host.startsWith(u'[') || host.contains(u':') ||
           std::all_of(host.begin(), host.end(), [](QChar c) { return c == u'.' || c.isDigit(); });
}

bool DomainMatches(const QString &host, const QString &domain)
{
    if (host == domain)
        return true;
    // An IP address matches only itself.
    if (IsIpAddress(host))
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

bool IsControl(char c)
{
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

bool HoldsControl(const QByteArray &bytes, bool tabAllowed)
{
    return std::any_of(bytes.begin(), bytes.end(),
                       [tabAllowed](char c) { return IsControl(c) && !(tabAllowed && c == '\t'); });
}

// The public-suffix list: the newest one on the system, otherwise the one built into libpsl.
const psl_ctx_t *PublicSuffixes()
{
    static const std::unique_ptr<psl_ctx_t, void (*)(psl_ctx_t *)> latest(psl_latest(nullptr), psl_free);
    return latest ? latest.get() : psl_builtin();
}

bool IsPublicSuffix(const QString &domain)
{
    return psl_is_public_suffix(PublicSuffixes(), domain.toUtf8().constData()) != 0;
}

// What the per-site limit counts by: the registrable domain, or the name itself where there is
// none (an address, a public suffix such as "localhost").
QString SiteOf(const QString &domain)
{
    if (IsIpAddress(domain))
        return domain;
    // The answer points into the name it was given.
    const QByteArray name = domain.toUtf8();
    const char *site = psl_registrable_domain(PublicSuffixes(), name.constData());
    return site ? QString::fromUtf8(site) : domain;
}

} // namespace

void CookieJar::Store(const QByteArray &setCookie, const QString &requestHost, const QString &requestPath)
{
    // A CR or LF would come back inside the Cookie header and start a header of the server's choosing.
    if (setCookie.size() > MaxCookieBytes || HoldsControl(setCookie, true))
        return;
    const QList<QByteArray> parts = setCookie.split(';');
    const QByteArray &pair = parts.front();
    const qsizetype equals = pair.indexOf('=');
    if (equals < 0)
        return;
    Cookie cookie;
    cookie.name = pair.left(equals).trimmed();
    cookie.value = pair.mid(equals + 1).trimmed();
    if (cookie.name.isEmpty() || HoldsControl(cookie.name, false) || HoldsControl(cookie.value, false))
        return;
    const QString host = requestHost.toLower();
    cookie.domain = host;
    cookie.path = DefaultPath(requestPath);
    QString domainAttribute;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray attribute = parts[i].trimmed();
        const qsizetype eq = attribute.indexOf('=');
        const QByteArray key = (eq < 0 ? attribute : attribute.left(eq)).trimmed().toLower();
        const QString value = QString::fromLatin1(eq < 0 ? QByteArray() : attribute.mid(eq + 1).trimmed());
        if (key == "domain" && !value.isEmpty()) {
            domainAttribute = value.toLower();
            if (domainAttribute.startsWith(u'.'))
                domainAttribute.remove(0, 1);
        } else if (key == "path" && value.startsWith(u'/')) {
            cookie.path = value;
        }
    }
    if (!domainAttribute.isEmpty()) {
        if (IsIpAddress(host) || IsPublicSuffix(domainAttribute)) {
            // Such a Domain may only name the answering host itself, and then means that host alone.
            if (domainAttribute != host)
                return;
        } else {
            // A server sets cookies for its own domain only, and not for a whole public suffix.
            if (!psl_is_cookie_domain_acceptable(PublicSuffixes(), host.toUtf8().constData(),
                                                 domainAttribute.toUtf8().constData()))
                return;
            cookie.domain = domainAttribute;
            cookie.hostOnly = false;
        }
    }
    cookie.site = SiteOf(cookie.domain);

    for (Cookie &existing : cookies_) {
        if (existing.name == cookie.name && existing.domain == cookie.domain && existing.path == cookie.path) {
            existing = std::move(cookie);
            return;
        }
    }
    const qsizetype sameSite =
        std::count_if(cookies_.begin(), cookies_.end(), [&](const Cookie &c) { return c.site == cookie.site; });
    if (sameSite >= MaxPerSite)
        cookies_.erase(
            std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie &c) { return c.site == cookie.site; }));
    else if (Count() >= MaxCookies)
        cookies_.erase(cookies_.begin());
    cookies_.push_back(std::move(cookie));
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
        const qsizetype separator = header.isEmpty() ? 0 : 2;
        if (HeaderName.size() + header.size() + separator + cookie.name.size() + 1 + cookie.value.size() >
            MaxHeaderBytes)
            continue;
        if (separator)
            header += "; ";
        header += cookie.name + '=' + cookie.value;
    }
    return header;
}

} // namespace kalvuna
