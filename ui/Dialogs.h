#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace kalvuna {

// The program file's name without its folder, cut before its first ".", every character after
// the first in lower case.
QString ApplicationTitleFor(const QString &programFilePath);
// ApplicationTitleFor() of the running program; the caption of every message box.
QString ApplicationTitle();

// Modal box with the application title, no icon and one "OK"; returns once it is closed.
void ShowMessageBox(QWidget *parent, const QString &text);
// Modal box with the application title, the error icon and one "OK".
void ShowErrorBox(QWidget *parent, const QString &message);

// Hands a file or folder to the desktop's program for it; when the desktop has none, says so in
// a message box that is shown without waiting for it to close.
void OpenInDesktop(QWidget *parent, const QString &path);
QString NoOpenerMessage(const QString &path);

// Runs a command handler; a failure that escapes it is shown in the error box and the program
// goes on. No exception leaves this function.
void RunHandler(QWidget *parent, const std::function<void()> &handler);

// Sets a window's caption and repaints it at once, without handling user input.
void SetCaptionNow(QWidget *window, const QString &caption);

} // namespace kalvuna
