#include "platform/LineBuffer.h"

#include <QtTest>

using kalvuna::LineBuffer;

class TestLineBuffer : public QObject {
    Q_OBJECT
private slots:
    void count_data();
    void count();
};

void TestLineBuffer::count_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count");
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("a") << "a" << 1;
    QTest::newRow("a CRLF") << "a\r\n" << 1;
}

void TestLineBuffer::count()
{
    QFETCH(QString, text);
    QFETCH(int, count);
    QCOMPARE(LineBuffer(text).Count(), count);
}

QTEST_GUILESS_MAIN(TestLineBuffer)
#include "tst_linebuffer.moc"
