#include "platform/ui/CommandProgress.h"

#include <QLabel>
#include <QProgressBar>

#include <algorithm>

namespace kalvuna {

void CommandProgress::ShowCrawlProgress(int page) const
{
    Show(0, 0, QStringLiteral("Seite %1").arg(page));
}

void CommandProgress::ShowDownloadProgress(int done, int total) const
{
    // A range of 0 to 0 would make the bar busy; an empty list shows an empty bar instead.
    Show(std::max(total, 1), std::clamp(done, 0, std::max(total, 1)), QStringLiteral("%1 von %2").arg(done).arg(total));
}

void CommandProgress::HideProgress() const
{
    bar_->hide();
    label_->hide();
    bar_->reset();
    label_->clear();
}

void CommandProgress::Show(int maximum, int value, const QString &text) const
{
    bar_->setRange(0, maximum);
    bar_->setValue(value);
    label_->setText(text);
    bar_->show();
    label_->show();
}

} // namespace kalvuna
