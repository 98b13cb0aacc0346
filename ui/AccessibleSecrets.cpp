#include "ui/AccessibleSecrets.h"

#include <QAccessible>
#include <QLineEdit>
#include <QVariant>
#include <QWidget>

namespace kalvuna {

namespace {

constexpr char KeptOffProperty[] = "kalvunaKeptOffAccessibilityBus";

bool installed = false;
// The handler that was there before, a test's, which then hears what the bus would.
QAccessible::UpdateHandler before = nullptr;

bool KeptOff(const QObject *object)
{
    for (; object; object = object->parent()) {
        if (object->property(KeptOffProperty).toBool())
            return true;
    }
    return false;
}

bool CarriesText(QAccessible::Event type)
{
    switch (type) {
    case QAccessible::TextInserted:
    case QAccessible::TextRemoved:
    case QAccessible::TextUpdated:
    case QAccessible::ValueChanged:
        return true;
    default:
        return false;
    }
}

bool Withheld(const QAccessibleEvent *event)
{
    const QObject *object = event->object();
    if (KeptOff(object))
        return true;
    const auto *field = qobject_cast<const QLineEdit *>(object);
    return field && field->echoMode() != QLineEdit::Normal && CarriesText(event->type());
}

void PassOn(QAccessibleEvent *event)
{
    if (Withheld(event))
        return;
    if (before) {
        before(event);
        return;
    }
    // Qt has brought a table's own cache up to date before it calls the handler, and its AT-SPI
    // bridge sends nothing for the change: handed on once more, the cache would move twice.
    if (event->type() == QAccessible::TableModelChanged)
        return;
    // Qt's own way on to the desktop's bridge, with the handler out of it for this one event.
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(&PassOn);
}

} // namespace

void WithholdSecretsFromAccessibility()
{
    if (installed)
        return;
    installed = true;
    before = QAccessible::installUpdateHandler(&PassOn);
}

void KeepOffAccessibilityBus(QWidget *hidden)
{
    WithholdSecretsFromAccessibility();
    hidden->setProperty(KeptOffProperty, true);
    // Qt's accessible tree of a widget lists its children that are no windows: a window of its
    // own that is never shown is in none, and still goes with its parent.
    hidden->setWindowFlag(Qt::Window);
}

void KeepOffAccessibilityBus(QLineEdit *hidden)
{
    hidden->setEchoMode(QLineEdit::NoEcho);
    KeepOffAccessibilityBus(static_cast<QWidget *>(hidden));
}

} // namespace kalvuna
