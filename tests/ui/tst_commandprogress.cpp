/*
 * Checks how CommandProgress drives a progress bar and a label: both hidden while idle, a busy bar
 * with a page label during a crawl, and a counting bar showing its own "done von total" text
 * during a download. Each test builds a ProgressRig, calls the show and hide methods in some
 * order, then checks visibility, texts and the bar's range.
 */
#include "ui/CommandProgress.h"

#include <QLabel>
#include <QProgressBar>
#include <QtTest>

using namespace kalvuna;

namespace {
// The two widgets on a shown panel, hidden as the window starts them.
struct ProgressRig {
    ProgressRig()
    {
        panel.resize(200, 40);
        // Called before show, since showing the panel would otherwise show both children, which
        // the idle tests expect hidden.
        progress.HideProgress();
        panel.show();
    }
    // The busy bar's text stands beside it, a counting bar draws its own.
    bool ShowsBusy(const QString &text) const
    {
        // Busy: the bar hides its own text and the label beside it carries the page.
        return bar->isVisible() && !bar->isTextVisible() && label->isVisible() && label->text() == text;
    }
    bool ShowsCount(const QString &text) const
    {
        return bar->isVisible() && bar->isTextVisible() && bar->text() == text && !label->isVisible();
    }

    QWidget panel;
    QProgressBar *bar = new QProgressBar(&panel);
    QLabel *label = new QLabel(&panel);
    // Declared after bar and label, so both pointers are already set when it is constructed.
    CommandProgress progress{bar, label};
};
} // namespace

class TestCommandProgress : public QObject {
    Q_OBJECT
private slots:
    void hiddenWhileNoCommandRuns();
    void crawlIsBusyWithItsPage();
    void download_data();
    void download();
    void downloadAfterCrawlLeavesTheBusyState();
    void crawlAfterDownloadIsBusyAgain();
};

void TestCommandProgress::hiddenWhileNoCommandRuns()
{
    ProgressRig rig;
    QVERIFY(!rig.bar->isVisible());
    QVERIFY(!rig.label->isVisible());
    rig.progress.ShowDownloadProgress(1, 2);
    QVERIFY(rig.ShowsCount(QStringLiteral("1 von 2")));
    rig.progress.HideProgress();
    QVERIFY(!rig.bar->isVisible());
    QVERIFY(!rig.label->isVisible());
}

void TestCommandProgress::crawlIsBusyWithItsPage()
{
    ProgressRig rig;
    // 137 checks that a number of several digits appears whole in the label.
    for (int page : {1, 2, 137}) {
        rig.progress.ShowCrawlProgress(page);
        QVERIFY(rig.ShowsBusy(QStringLiteral("Seite %1").arg(page)));
        // No end known: the bar runs to and fro.
        QCOMPARE(rig.bar->minimum(), 0);
        // A QProgressBar whose minimum and maximum are both 0 draws its busy indicator.
        QCOMPARE(rig.bar->maximum(), 0);
    }
}

void TestCommandProgress::download_data()
{
    QTest::addColumn<int>("done");
    QTest::addColumn<int>("total");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("value");
    QTest::newRow("start") << 0 << 10 << "0 von 10" << 10 << 0;
    QTest::newRow("middle") << 7 << 10 << "7 von 10" << 10 << 7;
    QTest::newRow("end") << 10 << 10 << "10 von 10" << 10 << 10;
    QTest::newRow("one of one") << 1 << 1 << "1 von 1" << 1 << 1;
    QTest::newRow("large list") << 4711 << 100000 << "4711 von 100000" << 100000 << 4711;
    // An empty list is no busy bar.
    QTest::newRow("empty list") << 0 << 0 << "0 von 0" << 1 << 0;
}

void TestCommandProgress::download()
{
    QFETCH(int, done);
    QFETCH(int, total);
    QFETCH(QString, text);
    QFETCH(int, maximum);
    QFETCH(int, value);
    ProgressRig rig;
    rig.progress.ShowDownloadProgress(done, total);
    QVERIFY(rig.ShowsCount(text));
    QCOMPARE(rig.bar->minimum(), 0);
    QCOMPARE(rig.bar->maximum(), maximum);
    QCOMPARE(rig.bar->value(), value);
}

void TestCommandProgress::downloadAfterCrawlLeavesTheBusyState()
{
    ProgressRig rig;
    rig.progress.ShowCrawlProgress(3);
    // The range must be set back from the crawl's 0..0 to 0..5, and the label hidden.
    rig.progress.ShowDownloadProgress(2, 5);
    QVERIFY(rig.ShowsCount(QStringLiteral("2 von 5")));
    QCOMPARE(rig.bar->maximum(), 5);
    QCOMPARE(rig.bar->value(), 2);
}

void TestCommandProgress::crawlAfterDownloadIsBusyAgain()
{
    ProgressRig rig;
    rig.progress.ShowDownloadProgress(4, 5);
    // Hidden between the two, as when one command ends before the next starts.
    rig.progress.HideProgress();
    rig.progress.ShowCrawlProgress(1);
    QVERIFY(rig.ShowsBusy(QStringLiteral("Seite 1")));
    QCOMPARE(rig.bar->maximum(), 0);
}

QTEST_MAIN(TestCommandProgress)
#include "tst_commandprogress.moc"
