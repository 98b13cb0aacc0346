/*
 * Renews a Graph API token with one GET to the service's refresh endpoint and refuses any answer
 * that does not look like a renewal. The request goes through a client of its own whose body limit
 * is TokenRefreshMaxAnswerBytes. A refusal by the service becomes a Failure carrying the service's
 * own reason where its error body has one. A malformed answer, or one that is too large, becomes
 * the one fixed message of InvalidTokenAnswerMessage.
 */
#include "crawler/TokenRefresh.h"

#include "crawler/GraphPage.h"
#include "platform/http/HttpClient.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace kalvuna {

namespace {

// Each character must lie above U+0020 and below U+007F, which is printable ASCII without a blank:
// "ab c" fails on its space.
bool IsTokenText(const QString &token)
{
    constexpr qsizetype MaxTokenLength = 2048;
    return !token.isEmpty() && token.size() <= MaxTokenLength &&
           std::all_of(token.cbegin(), token.cend(), [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7F; });
}

} // namespace

QString InvalidTokenAnswerMessage()
{
    return QStringLiteral("Die Antwort des Dienstes ist ungültig.");
}

TokenRefresh RefreshGraphToken(const HttpClientOptions &options, const QString &graphHost, const QString &token,
                               const StopSignal *stop)
{
    const QString address = QStringLiteral("https://") + graphHost +
                            QStringLiteral("/refresh_access_token?grant_type=ig_refresh_token&access_token=") + token;
    // A copy with the body cap, so that an oversized answer ends as a TooLarge failure instead of
    // being read whole.
    HttpClientOptions bounded = options;
    bounded.maxBodyBytes = TokenRefreshMaxAnswerBytes;
    HttpClient http(bounded);
    QString text;
    try {
        text = http.Get(address, stop);
    } catch (const HttpFailure &failure) {
        // An oversized answer is treated like a malformed one, not like a refusal.
        if (failure.FailureKind() == HttpFailure::Kind::TooLarge)
            throw Failure(InvalidTokenAnswerMessage());
        // simplified() folds line breaks and runs of blanks into single spaces.
        const QString message = ParseGraphError(failure.Body()).message;
        throw Failure(message.isEmpty() ? failure.Message() : message.simplified());
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    const QJsonObject answer = document.object();
    const QJsonValue renewed = answer.value(QStringLiteral("access_token"));
    const QJsonValue expiresIn = answer.value(QStringLiteral("expires_in"));
    // A missing or non-number expires_in gives -1, which the check below rejects.
    const double seconds = expiresIn.toDouble(-1);
    // A JSON number is a double: 2^53 and 1e300 are numbers too, and must not pass as a time.
    if (error.error != QJsonParseError::NoError || !document.isObject() || !renewed.isString() ||
        !IsTokenText(renewed.toString()) || !expiresIn.isDouble() || seconds != std::floor(seconds) || seconds <= 0 ||
        seconds > double(TokenRefreshMaxSeconds))
        throw Failure(InvalidTokenAnswerMessage());
    return {.token = renewed.toString(), .expiresInSeconds = qint64(seconds)};
}

} // namespace kalvuna
