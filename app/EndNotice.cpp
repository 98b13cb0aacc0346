#include "app/EndNotice.h"

#include "ui/Command.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

namespace kalvuna {

EndNotice::EndNotice(QWidget *window, qint64 longAfterMs, std::function<QString()> lastWords)
    : QObject(window), window_(window), longAfterMs_(longAfterMs), lastWords_(std::move(lastWords))
{
    connect(&CommandEvents::Instance(), &CommandEvents::started, this, [this] { running_.start(); });
    connect(&CommandEvents::Instance(), &CommandEvents::ended, this, [this] { Ended(); });
}

void EndNotice::Ended()
{
    const bool wasLong = running_.isValid() && running_.elapsed() > longAfterMs_;
    running_.invalidate();
    if (!wasLong || window_->isActiveWindow())
        return;
    const QString words = lastWords_();
    Send(words.isEmpty() ? QStringLiteral("Fertig.") : words);
}

void EndNotice::Send(const QString &body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
                                                       QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    const QString id = QStringLiteral("org.kalvuna.Kalvuna");
    const QVariantMap hints{{QStringLiteral("desktop-entry"), id}};
    call << QStringLiteral("Kalvuna") << 0u << id << QStringLiteral("Kalvuna") << body << QStringList() << hints << -1;
    // No reply is awaited: the bus answers a missing service with an error that nobody reads.
    bus.send(call);
}

} // namespace kalvuna
