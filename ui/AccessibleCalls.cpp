#include "ui/AccessibleCalls.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>

namespace kalvuna {

namespace {

// Qt's D-Bus thread hands a call of an object it serves to the main thread as a meta-call event
// to that object; the accessibility bridge is such a virtual object. The watch delivers that
// event itself, and so knows when the call has returned.
class CallWatch : public QObject {
public:
    static CallWatch &Instance()
    {
        static CallWatch *watch = [] {
            auto *made = new CallWatch(QCoreApplication::instance());
            QCoreApplication::instance()->installEventFilter(made);
            return made;
        }();
        return *watch;
    }

    int depth = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::MetaCall || !watched->inherits("QDBusVirtualObject"))
            return false;
        ++depth;
        watched->event(event);
        --depth;
        return true;
    }

private:
    using QObject::QObject;
};

} // namespace

void WatchAccessibleCalls()
{
    if (QCoreApplication::instance())
        CallWatch::Instance();
}

bool InsideAccessibleCall()
{
    return QCoreApplication::instance() && CallWatch::Instance().depth > 0;
}

void RunOutsideAccessibleCalls(QObject *context, std::function<void()> work)
{
    if (!InsideAccessibleCall()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

} // namespace kalvuna
