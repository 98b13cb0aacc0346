#include "app/Unit1.h"
#include "tests/support/TempProgramDir.h"

#include <QtTest>

using namespace kalvuna;

class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void caption();
};

void TestMainWindow::caption()
{
    test::TempProgramDir dir;
    TForm1 form({dir.Path()});
    QCOMPARE(form.windowTitle(), QStringLiteral("Form1"));
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
