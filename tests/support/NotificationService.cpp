/*
 * Takes the org.freedesktop.Notifications name on a bus given by address and exports this object's
 * slots there. It keeps each notification's summary, body and icon in public lists, in the order
 * they arrive.
 */
#include "tests/support/NotificationService.h"

#include <QDBusConnection>

namespace kalvuna::test {

bool NotificationService::Serve(const QString &busAddress)
{
    QDBusConnection bus = QDBusConnection::connectToBus(busAddress, QStringLiteral("notification-service"));
    return bus.isConnected() &&
           bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                              QDBusConnection::ExportAllSlots) &&
           bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

uint NotificationService::Notify(const QString &, uint, const QString &icon, const QString &summary,
                                 const QString &body, const QStringList &, const QVariantMap &, int)
{
    summaries << summary;
    bodies << body;
    icons << icon;
    // The returned id is the number of notifications so far, so the first gets 1 and the second
    // gets 2.
    return uint(bodies.size());
}

} // namespace kalvuna::test
