/*
 * Tests Outcome, which holds either a value or a Reason made of an errno value and a message,
 * together with the file helpers that report through it: Fd, WriteAll and FileReplacement. Each
 * test makes its own TempProgramDir, so no state passes between slots. The FileReplacement tests
 * follow the order the class needs. They open with Open or OpenUnnamed and then Write, and then
 * Place, Commit or CommitIfNew, or leave scope without a commit, which drops the new file.
 */
#include "platform/Outcome.h"
#include "platform/files/FileReplacement.h"
#include "tests/support/TempProgramDir.h"
#include "tests/support/UnnamedFiles.h"

#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <variant>

using namespace kalvuna;

class TestOutcome : public QObject {
    Q_OBJECT
private slots:
    void valueOrReason_data();
    void valueOrReason();
    void wrongSideThrows();
    void systemCalls();
    void placeKeepsNewFileForAnotherTry_data();
    void placeKeepsNewFileForAnotherTry();
    void unnamedFile_data();
    void unnamedFile();
};

void TestOutcome::valueOrReason_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("ok");
    // Each row pairs an errno value with a message, and ok is true only where both are empty. A
    // Reason with either part alone still counts as a failure.
    QTest::newRow("success") << 0 << QString() << true;
    QTest::newRow("errno alone") << ENOSPC << QString() << false;
    QTest::newRow("message alone") << 0 << QStringLiteral("Die Datei x darf nur für ihren Besitzer lesbar sein.")
                                   << false;
    QTest::newRow("both") << EACCES << QStringLiteral("Datei \"x\" kann nicht erstellt werden.") << false;
}

void TestOutcome::valueOrReason()
{
    QFETCH(int, error);
    QFETCH(QString, message);
    QFETCH(bool, ok);
    // The same row builds a valued Outcome and a valueless Outcome<>, so both forms are checked
    // against one expectation.
    const Outcome<QString> text =
        ok ? Outcome<QString>(QStringLiteral("token")) : Outcome<QString>(Reason{error, message});
    const Outcome<> done = ok ? Outcome<>() : Outcome<>(Reason{error, message});
    QCOMPARE(text.Ok(), ok);
    QCOMPARE(bool(text), ok);
    QCOMPARE(bool(done), ok);
    // A failure built from a message alone also reports 0 here, so Error() cannot tell success
    // from failure on its own; Ok() does.
    QCOMPARE(text.Error(), error);
    QCOMPARE(done.Error(), error);
    if (ok) {
        QCOMPARE(text.Value(), QStringLiteral("token"));
        // An empty value is a value, not a failure.
        QVERIFY(Outcome<QString>(QString()).Ok());
    } else {
        QCOMPARE(text.Why().message, message);
        QCOMPARE(done.Why().message, message);
    }
    // FromError takes 0 as success and any other value as a failure that keeps it:
    // FromError(ENOSPC) is a failure whose Error() is ENOSPC.
    QCOMPARE(Outcome<>::FromError(error).Ok(), error == 0);
    QCOMPARE(Outcome<>::FromError(error).Error(), error);
}

// Reading the wrong side is a fault of the caller's, told at once rather than undefined.
void TestOutcome::wrongSideThrows()
{
    // Value() on a failure and Why() on a success throw bad_variant_access, as reading the absent
    // alternative of a std::variant does.
    QVERIFY_THROWS_EXCEPTION(std::bad_variant_access, (void)Outcome<QString>(Reason{EIO}).Value());
    QVERIFY_THROWS_EXCEPTION(std::bad_variant_access, (void)Outcome<QString>(QStringLiteral("x")).Why());
    // The valueless form throws bad_optional_access instead when Why() is read on its success.
    QVERIFY_THROWS_EXCEPTION(std::bad_optional_access, (void)Outcome<>().Why());
}

// The errno value of the call that failed, not of what ran after it.
void TestOutcome::systemCalls()
{
    // A default Fd holds no descriptor, and closing it succeeds.
    QVERIFY(Fd().Close().Ok());
    // At the process's limit: never a descriptor, so no other thread's file is closed here.
    const int unused = int(::sysconf(_SC_OPEN_MAX));
    QVERIFY(unused > 0);
    // closed wraps a number that no open descriptor can have, so close reports EBADF.
    Fd closed(unused);
    QCOMPARE(closed.Close().Error(), EBADF);
    // Closed once: a second close does nothing.
    QVERIFY(closed.Close().Ok());

    // WriteAll reports the errno of its own failed write to the same number.
    QCOMPARE(WriteAll(unused, "bytes").Error(), EBADF);
    test::TempProgramDir dir;
    FileReplacement file;
    // The folder "missing" does not exist, so the open itself fails with ENOENT.
    QCOMPARE(file.Open(dir.File(QStringLiteral("missing/file")), 0644).Error(), ENOENT);
}

// A rename that finds the name taken leaves the new file in place, so that the caller may try
// another name; the target stays as it was.
void TestOutcome::placeKeepsNewFileForAnotherTry_data()
{
    QTest::addColumn<bool>("unnamed");
    QTest::newRow("named") << false;
    QTest::newRow("unnamed") << true;
}

void TestOutcome::placeKeepsNewFileForAnotherTry()
{
    QFETCH(bool, unnamed);
    test::TempProgramDir dir;
    dir.Write(QStringLiteral("taken"), "old");
    FileReplacement file;
    const QString taken = dir.File(QStringLiteral("taken"));
    // Both open modes run through the same steps, so Place is checked whether or not the new file
    // has a name yet.
    QVERIFY((unnamed ? file.OpenUnnamed(taken, 0644) : file.Open(taken, 0644)).Ok());
    QVERIFY(file.Write("new").Ok());
    // refuse moves nothing and reports EEXIST, as a rename onto a taken name would.
    const auto refuse = [](const QString &, const QString &) { return Outcome<>::FromError(EEXIST); };
    QCOMPARE(file.Place(dir.File(QStringLiteral("taken")), refuse).Error(), EEXIST);
    // The refused Place left the old bytes of the target untouched.
    QCOMPARE(dir.Read(QStringLiteral("taken")), QByteArray("old"));
    // rename does the real move and turns its result into an Outcome: success when std::rename
    // returns 0, otherwise the errno it set.
    const auto rename = [](const QString &from, const QString &to) {
        const int renamed = std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData());
        return Outcome<>::FromError(renamed == 0 ? 0 : errno);
    };
    // After the refusal, the same written bytes can still be placed, this time under a free name.
    QVERIFY(file.Place(dir.File(QStringLiteral("free")), rename).Ok());
    QCOMPARE(dir.Read(QStringLiteral("free")), QByteArray("new"));
    // Hidden files are listed too, so a temporary file left behind by Place would show; only the
    // two names remain.
    QCOMPARE(QDir(dir.Path()).entryList(QDir::Files | QDir::Hidden),
             (QStringList{QStringLiteral("free"), QStringLiteral("taken")}));
}

void TestOutcome::unnamedFile_data()
{
    QTest::addColumn<bool>("unnamed");
    QTest::addColumn<bool>("targetExists");
    QTest::addColumn<bool>("durable");
    // "commit", "if new": CommitIfNew, and Commit where it refused, or "drop".
    QTest::addColumn<QString>("step");
    // unnamed is true in every row but the last two, which check CommitIfNew on a named file as
    // well.
    QTest::newRow("new target") << true << false << false << "commit";
    QTest::newRow("new target, durable") << true << false << true << "commit";
    QTest::newRow("target replaced") << true << true << false << "commit";
    QTest::newRow("target replaced, durable") << true << true << true << "commit";
    QTest::newRow("dropped, no target") << true << false << false << "drop";
    QTest::newRow("dropped, target kept") << true << true << false << "drop";
    QTest::newRow("if new, placed") << true << false << false << "if new";
    QTest::newRow("if new, refused, then replaced") << true << true << false << "if new";
    QTest::newRow("named, if new, placed") << false << false << false << "if new";
    QTest::newRow("named, if new, refused, then replaced") << false << true << false << "if new";
}

// An unnamed file is nowhere in the folder until its commit, and then only under the target's
// name; dropped, it leaves the folder as it was. CommitIfNew never replaces a file.
void TestOutcome::unnamedFile()
{
    QFETCH(bool, unnamed);
    QFETCH(bool, targetExists);
    QFETCH(bool, durable);
    QFETCH(QString, step);
    test::TempProgramDir dir;
    if (targetExists)
        dir.Write(QStringLiteral("img_0.jpg"), "old");
    // before is the listing taken ahead of opening, for comparison while the unnamed file is open.
    const QStringList before = QDir(dir.Path()).entryList(QDir::Files | QDir::Hidden);
    // Every step except drop ends with the new bytes at the target: "if new" places them at once
    // or, when refused, through Commit.
    const bool committed = step != "drop";
    {
        FileReplacement file;
        const QString target = dir.File(QStringLiteral("img_0.jpg"));
        QVERIFY(unnamed ? file.OpenUnnamed(target, 0644).Ok() : file.Open(target, 0644).Ok());
        QVERIFY(file.Write("new").Ok());
        // While it is open and written, an unnamed file adds no entry to the listing, yet
        // UnnamedFilesIn finds exactly one, 3 being the length of "new".
        if (unnamed) {
            QCOMPARE(QDir(dir.Path()).entryList(QDir::Files | QDir::Hidden), before);
            QCOMPARE(test::UnnamedFilesIn(dir.Path()), QList<qint64>{3});
        }
        if (step == "if new") {
            const Outcome<> placed = file.CommitIfNew();
            // CommitIfNew refuses with EEXIST only when img_0.jpg existed before; under a new name
            // it reports 0.
            QCOMPARE(placed.Error(), targetExists ? EEXIST : 0);
            if (targetExists) {
                QCOMPARE(dir.Read(QStringLiteral("img_0.jpg")), QByteArray("old"));
                // After the refusal the same FileReplacement can still Commit, which replaces the
                // old file.
                QVERIFY(file.Commit(false).Ok());
            }
        } else if (committed) {
            // durable is passed as given; the checks that follow are the same either way and do
            // not test whether the data reached the disk.
            QVERIFY(file.Commit(durable).Ok());
        }
    }
    // Past the block the FileReplacement is destroyed, and no unnamed file may remain, whether it
    // was committed or dropped.
    QCOMPARE(test::UnnamedFilesIn(dir.Path()), QList<qint64>());
    // img_0.jpg is the only entry if it existed before or was committed; a drop with no target
    // leaves the folder empty.
    QCOMPARE(QDir(dir.Path()).entryList(QDir::Files | QDir::Hidden),
             targetExists || committed ? QStringList{QStringLiteral("img_0.jpg")} : QStringList());
    if (targetExists || committed)
        QCOMPARE(dir.Read(QStringLiteral("img_0.jpg")), QByteArray(committed ? "new" : "old"));
}

QTEST_GUILESS_MAIN(TestOutcome)
#include "tst_outcome.moc"
