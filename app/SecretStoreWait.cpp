/*
 * Waits on a secret-store job while a one-second single-shot timer waits to switch the caption and
 * the stop button; the same undo step runs on a normal end and on Stopped.
 */
#include "app/SecretStoreWait.h"

#include "platform/Stop.h"
#include "platform/secrets/SecretStore.h"
#include "ui/Command.h"
#include "ui/Dialogs.h"

#include <QTimer>
#include <QWidget>

namespace kalvuna {

void WaitForSecretStore(QWidget *window, RunningCommand &command, const QString &programTitle, const SecretJob &job,
                        bool stopCaptionShown)
{
    // Kept so that the caption from before the wait can be put back.
    const QString caption = window->windowTitle();
    QTimer slow;
    slow.setSingleShot(true);
    QObject::connect(&slow, &QTimer::timeout, window, [window, &command, &programTitle] {
        command.ShowStopCaption();
        SetCaptionNow(window, programTitle + QStringLiteral(" Warte auf den Schlüsselbund …"));
    });
    slow.start(1000);
    auto restore = [&] {
        // The timer was started above, so an inactive timer has fired: only then were the caption
        // and the button changed.
        if (!slow.isActive()) {
            if (!stopCaptionShown)
                command.HideStopCaption();
            SetCaptionNow(window, caption);
        }
        slow.stop();
    };
    try {
        job.Wait(&command.Stop());
    } catch (const Stopped &) {
        restore();
        throw;
    }
    restore();
}

} // namespace kalvuna
