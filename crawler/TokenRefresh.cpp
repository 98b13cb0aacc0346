#include "crawler/TokenRefresh.h"

#include "crawler/GraphPage.h"
#include "platform/http/HttpClient.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

namespace kalvuna {

TokenRefresh RefreshGraphToken(HttpClient &http, const QString &graphHost, const QString &token, const StopSignal *stop)
{
    const QString address = QStringLiteral("https://") + graphHost
        + QStringLiteral("/refresh_access_token?grant_type=ig_refresh_token&access_token=") + token;
    QString text;
    try {
        text = http.Get(address, stop);
    } catch (const HttpFailure &failure) {
        const QString message = ParseGraphError(failure.Body()).message;
        throw Failure(message.isEmpty() ? failure.Message() : message.simplified());
    }
    const QJsonObject answer = QJsonDocument::fromJson(text.toUtf8()).object();
    TokenRefresh refreshed;
    refreshed.token = answer.value(QStringLiteral("access_token")).toString();
    const qint64 seconds = answer.value(QStringLiteral("expires_in")).toInteger(-1);
    if (refreshed.token.isEmpty() || seconds < 0)
        throw Failure(QStringLiteral("Die Antwort enthält kein neues Access-Token"));
    refreshed.expires = QDateTime::currentDateTime().addSecs(seconds).date();
    return refreshed;
}

} // namespace kalvuna
