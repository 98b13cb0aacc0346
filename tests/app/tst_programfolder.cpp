/*
 * Checks how the program folder is chosen. ProgramFolderFor returns the executable's folder plus
 * '/' when that folder can be written, and otherwise the data folder, which it creates. The rule
 * cases build writable, missing, mode-0555 and read-only-mounted executable folders under a
 * temporary root, and the install bindir always maps to the data folder. cleanup() runs after each
 * case and unmounts any tmpfs that a case recorded in mounted_.
 */
#include "app/ProgramFolder.h"
#include "app/Unit1.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace kalvuna;

// The program folder as a function of whether the executable's folder can be written.
class TestProgramFolder : public QObject {
    Q_OBJECT
private slots:
    void rule_data();
    void rule();
    void installedUsesTheDataFolder();
    void installBindirUsesTheDataFolder();
    void chosenFolder();
    void cleanup();

private:
    // The folder on which a case mounted a read-only tmpfs; empty when none, so cleanup() knows
    // whether to unmount.
    QString mounted_;
};

void TestProgramFolder::cleanup()
{
    if (!mounted_.isEmpty())
        QProcess::execute(QStringLiteral("umount"), {mounted_});
    mounted_.clear();
}

void TestProgramFolder::rule_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("beside");
    QTest::newRow("writable") << "writable" << true;
    QTest::newRow("missing") << "missing" << false;
    QTest::newRow("mode 0555") << "0555" << false;
    QTest::newRow("read-only mount") << "read-only mount" << false;
}

void TestProgramFolder::rule()
{
    QFETCH(QString, kind);
    QFETCH(bool, beside);
    QTemporaryDir root;
    const QString executableFolder = root.filePath(QStringLiteral("bin"));
    const QString dataFolder = root.filePath(QStringLiteral("home/.local/share/Kalvuna"));
    if (kind != QLatin1String("missing"))
        QVERIFY(QDir().mkdir(executableFolder));
    if (kind == QLatin1String("0555")) {
        // Root ignores mode bits, so a 0555 folder would still be writable and the row's
        // expectation would not hold.
        if (geteuid() == 0)
            QSKIP("root writes into any folder of a writable mount");
        QVERIFY(chmod(QFile::encodeName(executableFolder).constData(), 0555) == 0);
    }
    if (kind == QLatin1String("read-only mount")) {
        // Mounting needs privileges; when it fails the row is skipped rather than failed.
        if (QProcess::execute(QStringLiteral("mount"),
                              {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                               QStringLiteral("ro,size=64k"), QStringLiteral("tmpfs"), executableFolder}) != 0)
            QSKIP("cannot mount here");
        mounted_ = executableFolder;
    }
    const QString folder = ProgramFolderFor(executableFolder, dataFolder);
    QCOMPARE(folder, (beside ? executableFolder : dataFolder) + u'/');
    if (!beside)
        QVERIFY(QFileInfo(dataFolder).isDir());
    // Restores write permission so QTemporaryDir can remove the tree when it is destroyed.
    chmod(QFile::encodeName(executableFolder).constData(), 0755);
}

// Installed, the program keeps tmp/, images/ and account.txt in the user's data folder.
void TestProgramFolder::installedUsesTheDataFolder()
{
    QTemporaryDir home;
    // Points the user data location at a temporary share folder, so UserDataFolder() resolves
    // beneath it.
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("share"))));
    const QString expected = home.filePath(QStringLiteral("share/Kalvuna"));
    QCOMPARE(UserDataFolder(), expected);
    const QString readOnly = home.filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkdir(readOnly));
    // A read-only mount is tried first. Failing that, mode 0555 serves for a non-root user; root
    // without a mount has no folder it cannot write, so the case is skipped.
    if (QProcess::execute(QStringLiteral("mount"),
                          {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                           QStringLiteral("ro,size=64k"), QStringLiteral("tmpfs"), readOnly}) == 0)
        mounted_ = readOnly;
    else if (geteuid() != 0)
        chmod(QFile::encodeName(readOnly).constData(), 0555);
    else
        QSKIP("cannot make a folder that root may not write");
    QCOMPARE(ProgramFolderFor(readOnly, UserDataFolder()), expected + u'/');
}

// The install's bindir is never the program folder, even where it can be written (root).
void TestProgramFolder::installBindirUsesTheDataFolder()
{
    QTemporaryDir home;
    const QString dataFolder = home.filePath(QStringLiteral("share/Kalvuna"));
    // Set at build time. Both the bare path and the path with a trailing '/' must map to the data
    // folder.
    const QString bindir = QStringLiteral(KALVUNA_INSTALL_BINDIR);
    QCOMPARE(ProgramFolderFor(bindir, dataFolder), dataFolder + u'/');
    QCOMPARE(ProgramFolderFor(bindir + u'/', dataFolder), dataFolder + u'/');
    QVERIFY(QFileInfo(dataFolder).isDir());
    // Any other folder that may be written stays the program folder.
    QCOMPARE(ProgramFolderFor(home.path(), dataFolder), home.path() + u'/');
}

// --ordner: that folder, with tmp and images made in it.
void TestProgramFolder::chosenFolder()
{
    QTemporaryDir chosen;
    // The chosen folder comes back with '/' appended, and tmp and images are created inside it.
    QCOMPARE(PrepareProgramDir(chosen.path()), chosen.path() + u'/');
    QVERIFY(QFileInfo(chosen.filePath(QStringLiteral("tmp"))).isDir());
    QVERIFY(QFileInfo(chosen.filePath(QStringLiteral("images"))).isDir());
}

QTEST_MAIN(TestProgramFolder)
#include "tst_programfolder.moc"
