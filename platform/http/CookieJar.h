#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

namespace kalvuna {

// The HTTP client's cookies, kept in memory for the life of the client. A cookie is sent when the
// request's host matches its domain and the request's path begins with its path; one with an
// empty value is kept but not sent.
//
// What a server can make the client carry is bounded as browsers bound it: a cookie of at most
// MaxCookieBytes, MaxPerSite cookies per registrable domain and MaxCookies in all, the oldest
// dropped first; a Cookie header line of at most MaxHeaderBytes. A cookie with a control character
// in it is ignored, and so is a Domain that is a public suffix (unless it names the answering
// host itself, which then gets a host-only cookie).
class CookieJar {
public:
    // The whole Set-Cookie value: name, value and attributes.
    static constexpr qsizetype MaxCookieBytes = 4096;
    static constexpr qsizetype MaxPerSite = 50;
    static constexpr qsizetype MaxCookies = 3000;
    // The header line "Cookie: " and its value.
    static constexpr qsizetype MaxHeaderBytes = 8192;

    // Takes one Set-Cookie value from an answer to a request for host and path.
    void Store(const QByteArray &setCookie, const QString &requestHost, const QString &requestPath);
    // The Cookie header's value for a request, empty when no cookie matches. Cookies that would
    // make the header line longer than MaxHeaderBytes are left out.
    QByteArray HeaderFor(const QString &host, const QString &path) const;
    // The number of cookies kept, empty ones included.
    qsizetype Count() const { return static_cast<qsizetype>(cookies_.size()); }

private:
    struct Cookie {
        QByteArray name;
        QByteArray value;
        QString domain;
        QString path;
        // Set without a Domain attribute: sent to exactly that host only.
        bool hostOnly = true;
        // The registrable domain (or the host itself) that the per-site limit counts by.
        QString site;
    };
    // Oldest first: a replaced cookie keeps its place.
    std::vector<Cookie> cookies_;
};

} // namespace kalvuna
