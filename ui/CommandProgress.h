#pragma once

#include <QtGlobal>

class QLabel;
class QProgressBar;
class QWidget;

namespace kalvuna {

// The running command's progress: a bar, and a label beside it for the text of a bar with no
// known end, which draws none of its own. Both are hidden while no command runs. A cheap handle
// to the window's two widgets; a command may keep a copy for as long as it runs.
class CommandProgress {
public:
    CommandProgress(QProgressBar *bar, QLabel *label) : bar_(bar), label_(label) {}

    // A crawl: the bar busy, since the number of pages is not known, and "Seite <page>" beside it.
    void ShowCrawlProgress(int page) const;
    // A download: <done> of <total> images, "<done> von <total>" on the bar.
    void ShowDownloadProgress(int done, int total) const;
    // A download whose transfers have received nothing for a while says since when, beside the
    // bar, from StallShownMs on.
    static constexpr qint64 StallShownMs = 5000;
    void ShowSilence(qint64 silentMs) const;
    // The command has ended.
    void HideProgress() const;
    // The count on the bar in the window's text colour over a light fill, readable over the
    // filled and the empty part alike; the style would draw it in two colours across the edge.
    static void ColourBar(QProgressBar *bar);
    // The bar and its label in the window's panel, below its buttons at height y, hidden.
    static void Build(QWidget *panel, int y, QProgressBar *&bar, QLabel *&label);

private:
    QProgressBar *bar_;
    QLabel *label_;
};

} // namespace kalvuna
