#pragma once

#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace kalvuna::test {

// The desktop's notification service as far as a test needs it, on a bus of the test's own (a
// KeyringSession's): it keeps what it is sent.
class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Takes the service's name on the bus at this address; false when the bus refuses.
    bool Serve(const QString &busAddress);

    QStringList summaries;
    QStringList bodies;
    QStringList icons;

public slots:
    uint Notify(const QString &, uint, const QString &icon, const QString &summary, const QString &body,
                const QStringList &, const QVariantMap &, int);
};

} // namespace kalvuna::test
