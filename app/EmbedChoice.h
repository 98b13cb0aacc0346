#pragma once

#include <QString>

class QAction;
class QMenu;

namespace kalvuna {

// "Programm", "Angaben in die Bilder schreiben": whether "Download" and "Neue Bilder ergänzen"
// write a post's facts into its pictures (on), or store every file as it came with a sidecar
// beside it (off). Kept in kalvuna.ini as [Graph] Embed; on when the file says nothing.
bool LoadEmbedChoice(const QString &programDir);
void SaveEmbedChoice(const QString &programDir, bool on);

// The checkable item, put into the menu right after `after`, checked as kalvuna.ini of the program
// folder says; each choice of the user's is kept there at once.
QAction *AddEmbedChoice(QMenu *menu, QAction *after, const QString &programDir);

} // namespace kalvuna
