#pragma once

#include <QString>

class QAction;
class QMenu;

namespace kalvuna {

// "Videos mitnehmen": whether a Graph crawl lists each video after its still, kept in
// kalvuna.ini as [Graph] Videos; on unless switched off.
class VideoChoice {
public:
    static bool Load(const QString &programDir);
    static void Save(const QString &programDir, bool videos);

    // The checkable menu item, right after `after`; each change by the user is kept in the
    // folder that ProgramDir names then. A check set by the program is not kept.
    static QAction *AddItem(QMenu *menu, QAction *after);
};

} // namespace kalvuna
