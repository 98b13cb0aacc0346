#pragma once

#include <QString>

class QWidget;

namespace kalvuna {

class RunningCommand;
class SecretJob;

// Waits for the secret store inside a running command. A store that takes its time (an unlock
// prompt, say) is shown in the window's caption after a second, with the command's button
// reading "Abbrechen", and can be left: a stop throws Stopped. stopCaptionShown: the button
// already reads "Abbrechen" and keeps it afterwards.
void WaitForSecretStore(QWidget *window, RunningCommand &command, const QString &programTitle, const SecretJob &job,
                        bool stopCaptionShown);

} // namespace kalvuna
