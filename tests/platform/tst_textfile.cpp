#include "platform/Failure.h"
#include "platform/files/TextFile.h"
#include "tests/support/HeldFile.h"
#include "tests/support/TempProgramDir.h"

#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace kalvuna;

namespace {

QString FailureOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const Failure &failure) {
        return failure.Message();
    }
    return {};
}

} // namespace

class TestTextFile : public QObject {
    Q_OBJECT
private slots:
    void decode_data();
    void decode();
    void writeEncodesUtf8WithoutMark_data();
    void writeEncodesUtf8WithoutMark();
    void writeEmptiesExistingFile();
    void writeIntoMissingFolderFails();
    void writeWhileAnotherHoldsTheFile_data();
    void writeWhileAnotherHoldsTheFile();
    void readWhileAnotherWrites();
    void readWhileAnotherReads();
    void readMissingFileFails();
    void reasonHasNoTrailingPeriod();
};

void TestTextFile::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("no mark, UTF-8") << QByteArray("ab\xC3\xA4\r\n") << QStringLiteral("abä\r\n");
    QTest::newRow("UTF-8 mark") << QByteArray("\xEF\xBB\xBF" "42\r\n") << QStringLiteral("42\r\n");
    QTest::newRow("UTF-16 LE mark") << QByteArray("\xFF\xFE" "4\0" "2\0" "\xE4\0", 8) << QStringLiteral("42ä");
    QTest::newRow("UTF-16 BE mark") << QByteArray("\xFE\xFF" "\0" "4" "\0" "2" "\0\xE4", 8) << QStringLiteral("42ä");
    QTest::newRow("mark only") << QByteArray("\xEF\xBB\xBF") << QString();
    QTest::newRow("FF FE wins over a UTF-8 reading") << QByteArray("\xFF\xFE\x41\x00", 4) << QStringLiteral("A");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("half a mark is text") << QByteArray("\xEF\xBB" "x") << QStringLiteral("\uFFFD\uFFFDx");
}

void TestTextFile::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    test::TempProgramDir dir;
    dir.Write("in.txt", bytes);
    QCOMPARE(ReadTextFile(dir.File("in.txt")), text);
}

void TestTextFile::writeEncodesUtf8WithoutMark_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    const QString high(QChar(0xD83D)), low(QChar(0xDE00));
    QTest::newRow("umlaut, euro, CR LF") << QStringLiteral("\u00e4\r\n\u20ac") << QByteArray("\xC3\xA4\r\n\xE2\x82\xAC");
    QTest::newRow("pair") << QStringLiteral("0123456789") + high + low << QByteArray("0123456789\xF0\x9F\x98\x80");
    // An unpaired surrogate cannot be encoded: the default character stands in.
    QTest::newRow("lone high, short") << QStringLiteral("a") + high + QStringLiteral("z") << QByteArray("a?z");
    QTest::newRow("lone low, in a long text") << QStringLiteral("0123456789") + low + QStringLiteral("0123456789")
                                              << QByteArray("0123456789?0123456789");
    QTest::newRow("high at the end") << QStringLiteral("01234567") + high << QByteArray("01234567?");
    QTest::newRow("pair and lone") << high + low + low + QStringLiteral("ab") << QByteArray("\xF0\x9F\x98\x80?ab");
}

void TestTextFile::writeEncodesUtf8WithoutMark()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    test::TempProgramDir dir;
    WriteTextFile(dir.File("out.txt"), text);
    QCOMPARE(dir.Read("out.txt"), bytes);
}

void TestTextFile::writeEmptiesExistingFile()
{
    test::TempProgramDir dir;
    dir.Write("out.txt", "a much longer earlier content");
    WriteTextFile(dir.File("out.txt"), QStringLiteral("new"));
    QCOMPARE(dir.Read("out.txt"), QByteArray("new"));
}

void TestTextFile::writeIntoMissingFolderFails()
{
    test::TempProgramDir dir;
    const QString path = dir.File("tmp/scrape_tmp.txt");
    QCOMPARE(FailureOf([&] { WriteTextFile(path, QStringLiteral("x")); }),
             QStringLiteral("Datei \"%1\" kann nicht erstellt werden. %2").arg(path, SystemErrorText(ENOENT)));
    QVERIFY(!dir.Exists("tmp"));
}

void TestTextFile::writeWhileAnotherHoldsTheFile_data()
{
    QTest::addColumn<int>("lock");
    QTest::newRow("another writer") << LOCK_EX;
    QTest::newRow("a reader") << LOCK_SH;
}

void TestTextFile::writeWhileAnotherHoldsTheFile()
{
    QFETCH(int, lock);
    test::TempProgramDir dir;
    dir.Write("account.txt", "kept\r\n");
    const QString path = dir.File("account.txt");
    test::HeldFile holder(path, lock);
    QCOMPARE(FailureOf([&] { WriteTextFile(path, QStringLiteral("new")); }),
             CannotCreateMessage(path, SystemErrorText(EWOULDBLOCK)));
    // The failed write did not empty the file under the other program's hands.
    QCOMPARE(dir.Read("account.txt"), QByteArray("kept\r\n"));
}

void TestTextFile::readWhileAnotherWrites()
{
    test::TempProgramDir dir;
    dir.Write("account.txt", "x");
    const QString path = dir.File("account.txt");
    test::HeldFile writer(path, LOCK_EX);
    QCOMPARE(FailureOf([&] { ReadTextFile(path); }),
             QStringLiteral("Datei %1 kann nicht geöffnet werden. %2").arg(path, SystemErrorText(EWOULDBLOCK)));
}

void TestTextFile::readWhileAnotherReads()
{
    test::TempProgramDir dir;
    dir.Write("account.txt", "x");
    test::HeldFile reader(dir.File("account.txt"), LOCK_SH);
    QCOMPARE(ReadTextFile(dir.File("account.txt")), QStringLiteral("x"));
}

void TestTextFile::readMissingFileFails()
{
    test::TempProgramDir dir;
    const QString path = dir.File("account.txt");
    QCOMPARE(FailureOf([&] { ReadTextFile(path); }), CannotOpenMessage(path, SystemErrorText(ENOENT)));
}

void TestTextFile::reasonHasNoTrailingPeriod()
{
    for (int error : {ENOENT, EACCES, EWOULDBLOCK, EISDIR, ENOSPC}) {
        const QString reason = SystemErrorText(error);
        QVERIFY(!reason.isEmpty());
        QVERIFY2(!reason.endsWith(u'.') && !reason.endsWith(u' '), qPrintable(reason));
    }
}

QTEST_GUILESS_MAIN(TestTextFile)
#include "tst_textfile.moc"
