/*
 * Drives a window's progress bar and the label beside it through a command. A crawl makes the bar
 * busy and puts the page number on the label. A download gives the bar a range and its own "done
 * von total" text. Silence of StallShownMs or more adds the waiting time beside it. Each call also
 * keeps the bar's accessible name equal to what is shown, and HideProgress resets both widgets.
 */
#include "ui/CommandProgress.h"

#include <QLabel>
#include <QPalette>
#include <QProgressBar>

#include <algorithm>

namespace kalvuna {

void CommandProgress::ShowCrawlProgress(int page) const
{
    // A range of 0 to 0 makes the bar busy, with no value shown.
    bar_->setRange(0, 0);
    bar_->setTextVisible(false);
    label_->setText(QStringLiteral("Seite %1").arg(page));
    bar_->setAccessibleName(label_->text());
    bar_->show();
    label_->show();
}

void CommandProgress::ShowDownloadProgress(int done, int total) const
{
    // A range of 0 to 0 would make the bar busy; an empty list shows an empty bar instead.
    const int maximum = std::max(total, 1);
    bar_->setRange(0, maximum);
    // With done 7 and total 5, the bar is full while its text still reads "7 von 5".
    bar_->setValue(std::clamp(done, 0, maximum));
    // The bar's own text, which it draws inverted where the bar is filled.
    bar_->setFormat(QStringLiteral("%1 von %2").arg(done).arg(total));
    bar_->setAccessibleName(bar_->format());
    bar_->setTextVisible(true);
    label_->hide();
    bar_->show();
}

void CommandProgress::ShowSilence(qint64 silentMs) const
{
    if (silentMs < StallShownMs) {
        label_->hide();
        return;
    }
    // Seconds are truncated: 5 999 ms shows "wartet seit 5 s".
    label_->setText(QStringLiteral("wartet seit %1 s").arg(silentMs / 1000));
    bar_->setAccessibleName(bar_->format() + QStringLiteral(", ") + label_->text());
    label_->show();
}

void CommandProgress::ColourBar(QProgressBar *bar)
{
    QPalette colours = bar->palette();
    colours.setColor(QPalette::Highlight, QColor(0x9f, 0xd3, 0x8f));
    // The text over the filled part keeps the normal text colour.
    colours.setColor(QPalette::HighlightedText, colours.color(QPalette::Text));
    bar->setPalette(colours);
}

void CommandProgress::HideProgress() const
{
    bar_->hide();
    label_->hide();
    bar_->reset();
    label_->clear();
    bar_->setAccessibleName(QString());
}

void CommandProgress::Build(QWidget *panel, int y, QProgressBar *&bar, QLabel *&label)
{
    bar = new QProgressBar(panel);
    bar->setObjectName(QStringLiteral("ProgressBar1"));
    bar->setGeometry(5, y, 100, 15);
    ColourBar(bar);
    label = new QLabel(panel);
    label->setObjectName(QStringLiteral("ProgressLabel1"));
    label->setGeometry(109, y, 88, 15);
    // A temporary handle hides and clears the new widgets, as at a command's end.
    CommandProgress(bar, label).HideProgress();
}

} // namespace kalvuna
