#pragma once

class QLabel;
class QString;
class QProgressBar;

namespace kalvuna {

// The running command's progress: a bar with its text on a label beside it (a bar with no known
// end draws no text of its own). Both are hidden while no command runs. A cheap handle to the
// window's two widgets; a command may keep a copy for as long as it runs.
class CommandProgress {
public:
    CommandProgress(QProgressBar *bar, QLabel *label) : bar_(bar), label_(label) {}

    // A crawl: the bar busy, since the number of pages is not known, and "Seite <page>".
    void ShowCrawlProgress(int page) const;
    // A download: <done> of <total> images, "<done> von <total>".
    void ShowDownloadProgress(int done, int total) const;
    // The command has ended.
    void HideProgress() const;

private:
    void Show(int maximum, int value, const QString &text) const;

    QProgressBar *bar_;
    QLabel *label_;
};

} // namespace kalvuna
