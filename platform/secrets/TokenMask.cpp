/*
 * Replaces a non-empty token with equally many asterisks; an empty token changes nothing.
 */
#include "platform/secrets/TokenMask.h"

namespace kalvuna {

QString MaskedToken(QString text, const QString &token)
{
    if (!token.isEmpty())
        text.replace(token, QString(token.size(), u'*'));
    return text;
}

} // namespace kalvuna
