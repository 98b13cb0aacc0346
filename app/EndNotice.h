#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <functional>

class QWidget;

namespace kalvuna {

// A desktop notification when a long command ends while its window is not active (or opens the
// message box with which it ends, which waits for the user), through SendDesktopNotice.
class EndNotice : public QObject {
public:
    // lastWords: how the command ended, as the window last said it.
    EndNotice(QWidget *window, qint64 longAfterMs, std::function<QString()> lastWords);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The command's end, or the box with which it ends: said once, if it was long and the window
    // is not active.
    void Ended();

    QWidget *window_;
    qint64 longAfterMs_;
    std::function<QString()> lastWords_;
    QElapsedTimer running_;
};

} // namespace kalvuna
