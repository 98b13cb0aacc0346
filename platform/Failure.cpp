/*
 * Turns the exception in flight into a user message and adds a final period where needed.
 */
#include "platform/Failure.h"

namespace kalvuna {

QString CurrentFailureMessage()
{
    try {
        // Rethrows the current exception so the handlers below can sort it by type.
        throw;
    } catch (const Failure &failure) {
        return failure.Message();
    } catch (const std::exception &error) {
        return QString::fromLocal8Bit(error.what());
    } catch (...) {
        return QStringLiteral("Unbekannter Fehler");
    }
}

QString WithFinalPeriod(const QString &message)
{
    if (!message.isEmpty() && message.back() > u'.')
        return message + u'.';
    return message;
}

} // namespace kalvuna
