#pragma once

#include <QString>
#include <QStringList>

class QMenu;
class QMenuBar;
class QWidget;

namespace kalvuna {

// The "Hilfe" menu after "Programm": the README as the manual, and what the program is.
class HelpMenu {
public:
    // Adds the menu to the bar, after its last menu; the items show their answers over window.
    static QMenu *Add(QMenuBar *bar, QWidget *window);

    // The installed README, or the one beside the program file; empty when there is neither.
    static QString ManualPath();
    // "Name Version" of each library the program runs on, as loaded at run time.
    static QStringList LibraryVersions();
    // The about box's text: version, licence, libraries and the program folder.
    static QString AboutText(const QString &programDir);
};

} // namespace kalvuna
