#include "app/DesktopNotice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QEventLoop>
#include <QFile>
#include <QStringList>
#include <QVariantMap>

#include <sys/stat.h>

namespace kalvuna {

namespace {

// The session bus where there is one: the environment's, or else the user's bus of systemd's
// user manager. Never libdbus's own search beyond, which under X11 starts a bus of its own that
// outlives a run without a window.
QDBusConnection SessionBus()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return QDBusConnection::sessionBus();
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString socket = runtime + QStringLiteral("/bus");
    struct stat status {};
    if (runtime.isEmpty() || ::stat(QFile::encodeName(socket).constData(), &status) != 0 || !S_ISSOCK(status.st_mode))
        return QDBusConnection(QString());
    // A D-Bus address escapes each byte of a value but these.
    const QByteArray path = QFile::encodeName(socket).toPercentEncoding("/*", "~");
    return QDBusConnection::connectToBus(QStringLiteral("unix:path=") + QString::fromLatin1(path),
                                         QStringLiteral("kalvuna-user-bus"));
}

} // namespace

void SendDesktopNotice(const QString &body, int waitMs)
{
    QDBusConnection bus = SessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    const QString id = QStringLiteral("org.kalvuna.Kalvuna");
    const QVariantMap hints{{QStringLiteral("desktop-entry"), id}};
    call << QStringLiteral("Kalvuna") << 0u << id << QStringLiteral("Kalvuna") << body << QStringList() << hints << -1;
    if (waitMs <= 0) {
        // No reply is awaited: the bus answers a missing service with an error that nobody reads.
        bus.send(call);
        return;
    }
    // The call's own timeout ends the wait: a missing service answers at once, a hung one in waitMs.
    QDBusPendingCallWatcher watcher(bus.asyncCall(call, waitMs));
    if (watcher.isFinished())
        return;
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace kalvuna
