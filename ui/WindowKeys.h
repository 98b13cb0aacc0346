#pragma once

#include <QList>

class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QWidget;

namespace kalvuna {

// Enter and Return press a focused button as Space does, as they do on the desktop the program
// comes from; outside a dialog Qt's buttons take only Space.
void PressWithEnter(const QList<QPushButton *> &buttons);

// Ctrl+Tab and Ctrl+PgDown show the next tab, Ctrl+Shift+Tab and Ctrl+PgUp the one before, from
// anywhere in the window and also while a command runs, as a click on the tab bar does.
void SwitchTabsFromAnywhere(QWidget *window, QTabWidget *tabs);

// A screen reader names the field by the label before it.
void NameByLabel(QLineEdit *field, QLabel *label);

} // namespace kalvuna
