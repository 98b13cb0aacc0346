#pragma once

#include <QString>

namespace kalvuna {

// The text with every occurrence of the token replaced by as many '*': what a file, a message or
// an output line may show of an address or a failure that carries the token.
QString MaskedToken(QString text, const QString &token);

} // namespace kalvuna
