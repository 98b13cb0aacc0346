/*
 * Tests the text-file helpers. ReadTextFile decodes a whole file by its byte order mark,
 * ReadLeadingLines and the LeadingLines feeder take the first lines up to a count and a length,
 * ReadFileHead takes a file's first bytes, and WriteTextFile writes UTF-8 without a mark. Failures
 * arrive as Failure exceptions, whose message FailureOf returns for comparison. Each test runs in
 * its own TempProgramDir. HeldFile and MakeSpecialFile set up files that another holder has
 * locked, or that are no regular file, to check that reads and writes refuse them.
 */
#include "platform/Failure.h"
#include "platform/files/TextFile.h"
#include "reference/PlainReferences.h"
#include "tests/support/HeldFile.h"
#include "tests/support/SpecialFile.h"
#include "tests/support/TempProgramDir.h"
#include "tests/support/Utf16.h"

#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace kalvuna;
using namespace Qt::StringLiterals;

namespace {

// Returns the message of a Failure that the action throws, or an empty string when the action
// returns normally; any other exception passes on to the caller.
QString FailureOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const Failure &failure) {
        return failure.Message();
    }
    return {};
}

QByteArray Utf16WithMark(const QString &text, bool littleEndian)
{
    // The mark put in front matches the byte order of the UTF-16 bytes that follow.
    return (littleEndian ? "\xFF\xFE"_ba : "\xFE\xFF"_ba) + test::Utf16Bytes(text, littleEndian);
}

} // namespace

class TestTextFile : public QObject {
    Q_OBJECT
private slots:
    void decode_data();
    void decode();
    void leadingLines_data();
    void leadingLines();
    void fileHead_data();
    void fileHead();
    void readRefusesWhatIsNoRegularFile_data();
    void readRefusesWhatIsNoRegularFile();
    void writeEncodesUtf8WithoutMark_data();
    void writeEncodesUtf8WithoutMark();
    void writeEmptiesExistingFile();
    void writeIntoMissingFolderFails();
    void writeWhileAnotherHoldsTheFile_data();
    void writeWhileAnotherHoldsTheFile();
    void readWhileAnotherWrites();
    void readWhileAnotherReads();
    void readMissingFileFails();
};

void TestTextFile::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    // Without a mark the bytes are read as UTF-8, and the line breaks are kept as they are.
    QTest::newRow("no mark, UTF-8") << QByteArray("ab\xC3\xA4\r\n") << QStringLiteral("abä\r\n");
    // A UTF-8 mark is removed, not returned as text.
    QTest::newRow("UTF-8 mark") << QByteArray("\xEF\xBB\xBF"
                                              "42\r\n")
                                << QStringLiteral("42\r\n");
    QTest::newRow("UTF-16 LE mark") << QByteArray("\xFF\xFE"
                                                  "4\0"
                                                  "2\0"
                                                  "\xE4\0",
                                                  8)
                                    << QStringLiteral("42ä");
    QTest::newRow("UTF-16 BE mark") << QByteArray("\xFE\xFF"
                                                  "\0"
                                                  "4"
                                                  "\0"
                                                  "2"
                                                  "\0\xE4",
                                                  8)
                                    << QStringLiteral("42ä");
    // A file holding only a mark reads as empty.
    QTest::newRow("mark only") << QByteArray("\xEF\xBB\xBF") << QString();
    // FF FE is taken as the UTF-16 little-endian mark before any UTF-8 reading is tried.
    QTest::newRow("FF FE wins over a UTF-8 reading") << QByteArray("\xFF\xFE\x41\x00", 4) << QStringLiteral("A");
    QTest::newRow("empty") << QByteArray() << QString();
    // Two of the three mark bytes are no mark; they decode as broken UTF-8, one replacement
    // character each.
    QTest::newRow("half a mark is text") << QByteArray("\xEF\xBB"
                                                       "x")
                                         << QStringLiteral("\uFFFD\uFFFDx");
    // In UTF-16 a byte left over without its partner becomes one replacement character.
    QTest::newRow("UTF-16, an odd last byte") << QByteArray("\xFF\xFE"
                                                            "A\0"
                                                            "B",
                                                            5)
                                              << QStringLiteral("A\uFFFD");
    QTest::newRow("UTF-16, an odd byte alone") << QByteArray("\xFE\xFF"
                                                             "B")
                                               << QStringLiteral("\uFFFD");
    // Only one leading mark is removed; a second one stays in the text as U+FEFF.
    QTest::newRow("a second mark is text") << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF"
                                                         "42")
                                           << QStringLiteral("\uFEFF"
                                                             "42");
}

void TestTextFile::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    test::TempProgramDir dir;
    dir.Write("in.txt", bytes);
    QCOMPARE(ReadTextFile(dir.File("in.txt")), text);
}

void TestTextFile::leadingLines_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("lineCount");
    QTest::addColumn<int>("maxChars");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("empty") << ""_ba << 2 << 4096 << QStringList();
    QTest::newRow("CR LF") << "42\r\nt\r\n"_ba << 2 << 4096 << QStringList{u"42"_s, u"t"_s};
    QTest::newRow("LF, last line unended") << "42\nt"_ba << 2 << 4096 << QStringList{u"42"_s, u"t"_s};
    // A lone CR ends a line, just as LF and CR LF do.
    QTest::newRow("lone CR") << "42\rt\r"_ba << 2 << 4096 << QStringList{u"42"_s, u"t"_s};
    // CR CR and LF CR are two breaks each, so an empty line lies between them; only CR followed by
    // LF counts as one break.
    QTest::newRow("CR CR: an empty line between") << "a\r\rb"_ba << 3 << 4096 << QStringList{u"a"_s, u""_s, u"b"_s};
    QTest::newRow("LF CR: an empty line between") << "a\n\rb"_ba << 3 << 4096 << QStringList{u"a"_s, u""_s, u"b"_s};
    QTest::newRow("stops after the lines wanted") << "a\nb\nc\n"_ba << 2 << 4096 << QStringList{u"a"_s, u"b"_s};
    // A single break gives one empty line, while an empty file gives none.
    QTest::newRow("one line break") << "\r\n"_ba << 2 << 4096 << QStringList{u""_s};
    // maxChars cuts the line, and the rest of it up to the next break is skipped, so the next line
    // still comes whole.
    QTest::newRow("cut, rest of the line passed over") << "abcdef\nxyz"_ba << 2 << 3 << QStringList{u"abc"_s, u"xyz"_s};
    // The limit counts characters, not bytes, for letters of two bytes and signs of three alike,
    // as the expected lines show.
    QTest::newRow("cut among multi-byte characters")
        << "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\n\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"_ba << 2 << 3
        << QStringList{u"äöü"_s, u"€€€"_s};
    // The limit counts UTF-16 units: with 3, the second emoji is cut between its halves, leaving a
    // lone high surrogate.
    QTest::newRow("cut inside a surrogate pair")
        << "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\n"_ba << 2 << 3 << QStringList{u"\U0001F600"_s + QChar(0xD83D)};
    // Broken UTF-8 just before a CR decodes to replacement characters without swallowing the
    // break.
    QTest::newRow("broken UTF-8 before a CR")
        << "\xE2\x82\rX"_ba << 2 << 4096 << QStringList{u"\uFFFD\uFFFD"_s, u"X"_s};
    QTest::newRow("broken UTF-8 at the end") << "X\n\xF0\x9F"_ba << 2 << 4096 << QStringList{u"X"_s, u"\uFFFD\uFFFD"_s};
    // NUL characters stay in the line as text.
    QTest::newRow("NUL characters") << QByteArray("a\0b\n", 4) << 2 << 4096
                                    << QStringList{QStringView(u"a\0b", 3).toString()};
    QTest::newRow("UTF-8 mark") << "\xEF\xBB\xBF"
                                   "42\r\nt"_ba
                                << 2 << 4096 << QStringList{u"42"_s, u"t"_s};
    QTest::newRow("mark only") << "\xEF\xBB\xBF"_ba << 2 << 4096 << QStringList();
    QTest::newRow("UTF-16 LE, CR LF") << Utf16WithMark(u"4ä\r\nt\r\nx"_s, true) << 2 << 4096
                                      << QStringList{u"4ä"_s, u"t"_s};
    QTest::newRow("UTF-16 BE, lone CR and LF")
        << Utf16WithMark(u"4ä\rt\nx"_s, false) << 3 << 4096 << QStringList{u"4ä"_s, u"t"_s, u"x"_s};
    // Breaks are found in the decoded UTF-16 units, not in single bytes, so units whose bytes are
    // 0D and 0A break nothing.
    QTest::newRow("UTF-16, a unit holding 0D or 0A is no break")
        << Utf16WithMark(u"\u0D0A\u0A0D\n"_s, true) << 2 << 4096 << QStringList{u"\u0D0A\u0A0D"_s};
    QTest::newRow("UTF-16 LE, odd last byte")
        << Utf16WithMark(u"A"_s, true) + "B" << 2 << 4096 << QStringList{u"A\uFFFD"_s};
    QTest::newRow("UTF-16 LE, odd byte after the last break")
        << Utf16WithMark(u"A\n"_s, true) + "B" << 2 << 4096 << QStringList{u"A"_s, u"\uFFFD"_s};
}

void TestTextFile::leadingLines()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, lineCount);
    QFETCH(int, maxChars);
    QFETCH(QStringList, lines);

    test::TempProgramDir dir;
    dir.Write("account.txt", bytes);
    QCOMPARE(ReadLeadingLines(dir.File("account.txt"), lineCount, maxChars), lines);
    // The same lines when the bytes come one by one, and as reading the whole file gives them.
    LeadingLines bytewise(lineCount, maxChars);
    // The loop stops as soon as Feed returns false, and Finish must then give the same lines as
    // one read of the whole file, an unended last line included.
    for (qsizetype i = 0; i < bytes.size() && bytewise.Feed(QByteArrayView(bytes).sliced(i, 1)); ++i) {}
    QCOMPARE(bytewise.Finish(), lines);
    // PlainLeadingLines reads the same bytes a third way, and all three results must agree.
    QCOMPARE(test::PlainLeadingLines(bytes, lineCount, maxChars), lines);
}

void TestTextFile::fileHead_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("maxBytes");
    QTest::newRow("empty") << 0 << 10;
    QTest::newRow("shorter, all of it") << 5 << 10;
    QTest::newRow("exactly the limit") << 10 << 10;
    QTest::newRow("longer, cut") << 11 << 10;
    // More than one piece of the reads, cut inside the second.
    QTest::newRow("longer than a read, cut in the next") << 200'000 << 70'000;
}

// The head of a file of any length, byte for byte, and never more of it.
void TestTextFile::fileHead()
{
    QFETCH(int, size);
    QFETCH(int, maxBytes);
    // The i/256 term shifts the pattern every 256 bytes, so a piece read at the wrong offset would
    // not compare equal.
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + i / 256);
    test::TempProgramDir dir;
    dir.Write("in.bin", bytes);
    // left(maxBytes) is the whole file when the file is shorter, so the head is never longer than
    // either the limit or the file.
    QCOMPARE(ReadFileHead(dir.File("in.bin"), maxBytes), bytes.left(maxBytes));
}

void TestTextFile::readRefusesWhatIsNoRegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO") << u"fifo"_s;
    QTest::newRow("link to /dev/zero") << u"device link"_s;
    QTest::newRow("socket") << u"socket"_s;
    QTest::newRow("folder") << u"folder"_s;
}

void TestTextFile::readRefusesWhatIsNoRegularFile()
{
    QFETCH(QString, kind);
    test::TempProgramDir dir;
    const QString path = dir.File("account.txt");
    // The path is a folder or, through MakeSpecialFile, a FIFO, a device link or a socket.
    if (kind == u"folder"_s)
        QVERIFY(QDir(dir.Path()).mkdir("account.txt"));
    else
        test::MakeSpecialFile(path, kind);
    // Neither waits for a writer nor reads without end.
    const QString expected = u"Datei %1 kann nicht geöffnet werden. Keine reguläre Datei"_s.arg(path);
    // All three readers refuse with the same message, which names the path.
    QCOMPARE(FailureOf([&] { ReadLeadingLines(path, 2, 4096); }), expected);
    QCOMPARE(FailureOf([&] { ReadTextFile(path); }), expected);
    QCOMPARE(FailureOf([&] { ReadFileHead(path, 4096); }), expected);
}

void TestTextFile::writeEncodesUtf8WithoutMark_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    const QString high(QChar(0xD83D)), low(QChar(0xDE00));
    QTest::newRow("umlaut, euro, CR LF") << QStringLiteral("\u00e4\r\n\u20ac")
                                         << QByteArray("\xC3\xA4\r\n\xE2\x82\xAC");
    // A surrogate pair encodes as one four-byte UTF-8 sequence.
    QTest::newRow("pair") << QStringLiteral("0123456789") + high + low << QByteArray("0123456789\xF0\x9F\x98\x80");
    // An unpaired surrogate cannot be encoded: the default character stands in.
    QTest::newRow("lone high, short") << QStringLiteral("a") + high + QStringLiteral("z") << QByteArray("a?z");
    QTest::newRow("lone low, in a long text")
        << QStringLiteral("0123456789") + low + QStringLiteral("0123456789") << QByteArray("0123456789?0123456789");
    QTest::newRow("high at the end") << QStringLiteral("01234567") + high << QByteArray("01234567?");
    // Only the unpaired low surrogate after a complete pair is replaced.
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
    // WriteTextFile truncates, so nothing of the longer earlier content remains.
    WriteTextFile(dir.File("out.txt"), QStringLiteral("new"));
    QCOMPARE(dir.Read("out.txt"), QByteArray("new"));
}

void TestTextFile::writeIntoMissingFolderFails()
{
    test::TempProgramDir dir;
    const QString path = dir.File("tmp/scrape_tmp.txt");
    // A missing folder fails with the ENOENT text, and the write does not create the folder.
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
    // holder keeps its lock until it goes out of scope at the end of the test.
    test::HeldFile holder(path, lock);
    // The writer does not wait for a lock, so either kind of lock held by another makes it fail
    // with EWOULDBLOCK.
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
    // A reader refuses an exclusive lock held by another with EWOULDBLOCK rather than waiting.
    QCOMPARE(FailureOf([&] { ReadTextFile(path); }),
             QStringLiteral("Datei %1 kann nicht geöffnet werden. %2").arg(path, SystemErrorText(EWOULDBLOCK)));
}

void TestTextFile::readWhileAnotherReads()
{
    test::TempProgramDir dir;
    dir.Write("account.txt", "x");
    test::HeldFile reader(dir.File("account.txt"), LOCK_SH);
    // A shared lock held by another does not stop a read.
    QCOMPARE(ReadTextFile(dir.File("account.txt")), QStringLiteral("x"));
}

void TestTextFile::readMissingFileFails()
{
    test::TempProgramDir dir;
    const QString path = dir.File("account.txt");
    // A missing file fails with the ENOENT text, as CannotOpenMessage builds it.
    QCOMPARE(FailureOf([&] { ReadTextFile(path); }), CannotOpenMessage(path, SystemErrorText(ENOENT)));
}

QTEST_GUILESS_MAIN(TestTextFile)
#include "tst_textfile.moc"
