#pragma once

#include <QString>

namespace kalvuna {

struct HttpClientOptions;
class StopSignal;

// A Graph API token that the service has renewed, and how long it is valid from the answer on.
struct TokenRefresh {
    QString token;
    qint64 expiresInSeconds = 0;
};

// The largest refresh answer read; a token and its expiry take a few hundred bytes.
inline constexpr qint64 TokenRefreshMaxAnswerBytes = 64 * 1024;
// The longest validity an answer may give; anything more is no token of this service.
inline constexpr qint64 TokenRefreshMaxSeconds = 10LL * 36525 * 24 * 3600 / 100;

// What a refresh answer that is no valid renewal is refused with.
QString InvalidTokenAnswerMessage();

// GET https://<host>/refresh_access_token?grant_type=ig_refresh_token&access_token=<token>
// through a client of its own with the page client's rules and the CAs of `options`, reading at
// most TokenRefreshMaxAnswerBytes. The answer must hold 1 to 2048 printable ASCII characters
// without blanks as access_token and a whole number of seconds above 0 as expires_in. Throws
// Failure with the service's reason on a refusal, Stopped on a stop.
TokenRefresh RefreshGraphToken(const HttpClientOptions &options, const QString &graphHost, const QString &token,
                               const StopSignal *stop);

} // namespace kalvuna
