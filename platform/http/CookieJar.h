#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

namespace kalvuna {

// The HTTP client's cookies, kept in memory for the life of the client. A cookie is sent when the
// request's host matches its domain and the request's path begins with its path; one with an
// empty value is kept but not sent.
class CookieJar {
public:
    // Takes one Set-Cookie value from an answer to a request for host and path.
    void Store(const QByteArray &setCookie, const QString &requestHost, const QString &requestPath);
    // The Cookie header's value for a request, empty when no cookie matches.
    QByteArray HeaderFor(const QString &host, const QString &path) const;

private:
    struct Cookie {
        QByteArray name;
        QByteArray value;
        QString domain;
        QString path;
        // Set without a Domain attribute: sent to exactly that host only.
        bool hostOnly = true;
    };
    std::vector<Cookie> cookies_;
};

} // namespace kalvuna
