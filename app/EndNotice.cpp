#include "app/EndNotice.h"

#include "app/DesktopNotice.h"
#include "ui/Command.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QWidget>

namespace kalvuna {

EndNotice::EndNotice(QWidget *window, qint64 longAfterMs, std::function<QString()> lastWords)
    : QObject(window), window_(window), longAfterMs_(longAfterMs), lastWords_(std::move(lastWords))
{
    connect(&CommandEvents::Instance(), &CommandEvents::started, this, [this] { running_.start(); });
    connect(&CommandEvents::Instance(), &CommandEvents::ended, this, [this] {
        Ended();
        running_.invalidate();
    });
    QCoreApplication::instance()->installEventFilter(this);
}

void EndNotice::Ended()
{
    if (!running_.isValid() || running_.elapsed() <= longAfterMs_)
        return;
    // Decided once per command: at the box, or at the end.
    running_.invalidate();
    if (window_->isActiveWindow())
        return;
    const QString words = lastWords_();
    SendDesktopNotice(words.isEmpty() ? QStringLiteral("Fertig.") : words);
}

bool EndNotice::eventFilter(QObject *watched, QEvent *event)
{
    // A command that ends with a message box ends only once the box is closed: the box opening
    // over a window that is not active is the end the user is to hear of.
    if (event->type() == QEvent::Show && running_.isValid() && qobject_cast<QMessageBox *>(watched) &&
        static_cast<QWidget *>(watched)->parentWidget() == window_)
        Ended();
    return false;
}

} // namespace kalvuna
