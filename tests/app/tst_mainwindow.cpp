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
    FormOptions options;
    options.programDir = dir.Path();
    TForm1 form(options);
    QCOMPARE(form.windowTitle(), QStringLiteral("Form1"));
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
