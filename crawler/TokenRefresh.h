#pragma once

#include <QDate>
#include <QString>

namespace kalvuna {

class HttpClient;
class StopSignal;

// A Graph API token that the service has renewed, and the day it expires.
struct TokenRefresh {
    QString token;
    QDate expires;
};

// GET https://<host>/refresh_access_token?grant_type=ig_refresh_token&access_token=<token>
// through the page client, with its rules. Throws Failure with the service's reason on a refusal,
// Stopped on a stop.
TokenRefresh RefreshGraphToken(HttpClient &http, const QString &graphHost, const QString &token, const StopSignal *stop);

} // namespace kalvuna
