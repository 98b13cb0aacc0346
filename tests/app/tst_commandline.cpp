/*
 * Qt Test checks of the command line, run two ways. ParseCommandLine is called in process: an exit
 * code of -1 stands for "the program runs", and the expected text must appear in standard output
 * or standard error. OptionsFor turns a parsed line into the window's FormOptions. WorstExit is
 * checked for the order in which exit codes win. The other tests start the built executable as a
 * child process, mostly with the display variables removed, to check its exact output, its exit
 * code, how it leaves Qt's own options to Qt, and how it treats instance names of a templated
 * unit.
 */
#include "app/CommandLine.h"
#include "app/Unit1.h"
#include "tests/support/TempProgramDir.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace kalvuna;

class TestCommandLine : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void helpNamesEachOptionOnce();
    void withoutOptionsAsBefore();
    void headlessOptions();
    void exitPrecedence_data();
    void exitPrecedence();
    void program_data();
    void program();
    void qtOptionsLeftToQt_data();
    void qtOptionsLeftToQt();
    void startsWithQtsStyleOption();
    void unitInstance_data();
    void unitInstance();
};

void TestCommandLine::parse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");   // -1: the program runs
    QTest::addColumn<QString>("output"); // a part of standard output
    QTest::addColumn<QString>("error");  // a part of standard error
    QTest::addColumn<QString>("apiHost");

    // The value is taken either as the next argument or after "=", and both forms must reach
    // OptionsFor unchanged.
    QTest::newRow("api host") << QStringList{"--api-host", "127.0.0.1:8443"} << -1 << ""
                              << ""
                              << "127.0.0.1:8443";
    QTest::newRow("api host with =") << QStringList{"--api-host=api.example.org"} << -1 << ""
                                     << ""
                                     << "api.example.org";
    QTest::newRow("help") << QStringList{"--help"} << 0 << "Optionen:\n  --api-host HOST[:PORT]"
                          << ""
                          << "";
    QTest::newRow("-h") << QStringList{"-h"} << 0 << "zusätzlich"
                        << ""
                        << "";
    QTest::newRow("version") << QStringList{"--version"} << 0 << "Kalvuna 0.1b\n"
                             << ""
                             << "";
    QTest::newRow("unknown option") << QStringList{"--verbose"} << 2 << ""
                                    << "kalvuna: unbekannte Option \"verbose\""
                                    << "";
    // Here ParseCommandLine gets Qt's option directly and calls it unknown; qtOptionsLeftToQt
    // below shows the executable letting Qt take such options first.
    QTest::newRow("Qt's own option is left to QApplication") << QStringList{"-platform", "xcb"} << 2 << ""
                                                             << "unbekannte Option \"platform\""
                                                             << "";
    QTest::newRow("value missing") << QStringList{"--api-host"} << 2 << ""
                                   << "der Option \"--api-host\" fehlt ihr Wert"
                                   << "";
    QTest::newRow("empty host") << QStringList{"--api-host="} << 2 << ""
                                << "braucht einen Host"
                                << "";
    QTest::newRow("CA file missing") << QStringList{"--ca-file", "/nonexistent/ca.pem"} << 2 << ""
                                     << "die CA-Datei \"/nonexistent/ca.pem\" gibt es nicht"
                                     << "";
    QTest::newRow("argument") << QStringList{"extra"} << 2 << ""
                              << "unerwartetes Argument \"extra\""
                              << "";
    QTest::newRow("help lists the exit codes")
        << QStringList{"--help"} << 0 << "  5  die lokale Kopie konnte nicht gehalten werden"
        << ""
        << "";
    QTest::newRow("headless") << QStringList{"--neue-bilder"} << -1 << ""
                              << ""
                              << "";
    QTest::newRow("folder missing") << QStringList{"--ordner", "/nonexistent/k"} << 2 << ""
                                    << "den Ordner \"/nonexistent/k\" gibt es nicht"
                                    << "";
    QTest::newRow("token file without the run") << QStringList{"--token-file", "/tmp/t"} << 2 << ""
                                                << "gilt nur mit \"--neue-bilder\""
                                                << "";
    QTest::newRow("known without the run") << QStringList{"--bekannte", "5"} << 2 << ""
                                           << "kalvuna: \"--bekannte\" gilt nur mit \"--neue-bilder\""
                                           << "";
    QTest::newRow("removed without the run") << QStringList{"--auch-entfernte"} << 2 << ""
                                             << "\"--auch-entfernte\" gilt nur mit"
                                             << "";
    QTest::newRow("known negative") << QStringList{"--neue-bilder", "--bekannte", "-1"} << 2 << ""
                                    << "kalvuna: \"--bekannte\" braucht eine Zahl ab 0.\n"
                                    << "";
    QTest::newRow("known not a number") << QStringList{"--neue-bilder", "--bekannte=viele"} << 2 << ""
                                        << "\"--bekannte\" braucht eine Zahl ab 0."
                                        << "";
    // Only plain digits are accepted; even an explicit plus sign is refused.
    QTest::newRow("known with a sign") << QStringList{"--neue-bilder", "--bekannte=+5"} << 2 << ""
                                       << "\"--bekannte\" braucht eine Zahl ab 0."
                                       << "";
    QTest::newRow("known empty") << QStringList{"--neue-bilder", "--bekannte="} << 2 << ""
                                 << "\"--bekannte\" braucht eine Zahl ab 0."
                                 << "";
    // The minutes must be a whole number, so a fraction gets the same message as a negative value.
    QTest::newRow("wait a fraction") << QStringList{"--neue-bilder", "--warten-hoechstens", "1.5"} << 2 << ""
                                     << "kalvuna: \"--warten-hoechstens\" braucht eine Zahl ab 0."
                                     << "";
    // The value is larger than the 32-bit int maximum of 2147483647, and it is refused with the
    // same message rather than wrapped or cut.
    QTest::newRow("wait too long") << QStringList{"--neue-bilder", "--warten-hoechstens", "99999999999"} << 2 << ""
                                   << "\"--warten-hoechstens\" braucht eine Zahl ab 0."
                                   << "";
    QTest::newRow("help lists exit code 6") << QStringList{"--help"} << 0 << "  6  das Crawlen endete vorzeitig"
                                            << ""
                                            << "";
    QTest::newRow("token file empty") << QStringList{"--neue-bilder", "--token-file="} << 2 << ""
                                      << "braucht eine Datei"
                                      << "";
}

void TestCommandLine::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QString, error);
    QFETCH(QString, apiHost);
    // The first element is taken as the program's own path, as argv[0] is, so the listed arguments
    // start at index 1.
    arguments.prepend(QStringLiteral("/opt/bin/kalvuna"));
    const CommandLine line = ParseCommandLine(arguments);
    // An absent exit code means the program goes on; value_or(-1) maps that to the -1 used in the
    // data rows.
    QCOMPARE(line.exitCode.value_or(-1), exitCode);
    QVERIFY2(line.standardOutput.contains(output), qPrintable(line.standardOutput));
    QVERIFY2(line.standardError.contains(error), qPrintable(line.standardError));
    // contains("") is true for any text, so these two comparisons are what make an empty expected
    // column mean that the stream must stay empty.
    QCOMPARE(line.standardOutput.isEmpty(), output.isEmpty());
    QCOMPARE(line.standardError.isEmpty(), error.isEmpty());
    // The API host is checked only for rows where the program runs and a host is expected.
    if (exitCode < 0 && !apiHost.isEmpty())
        QCOMPARE(OptionsFor(line).apiHost, apiHost);
}

// Each option stands once in the help, with one text.
void TestCommandLine::helpNamesEachOptionOnce()
{
    const CommandLine line = ParseCommandLine({QStringLiteral("kalvuna"), QStringLiteral("--help")});
    // The pattern matches a help line that starts with two spaces, an optional short form and a
    // long name. For example, "  -h, --help" captures "--help". Exit-code lines such as "  5  die
    // lokale…" have no "--" and do not match.
    static const QRegularExpression option(QStringLiteral(R"(^  (?:-\w, )?(--[a-z-]+))"),
                                           QRegularExpression::MultilineOption);
    QStringList names;
    for (auto each = option.globalMatch(line.standardOutput); each.hasNext();)
        names << each.next().captured(1);
    // Without this check, a pattern that matched nothing would give two equal empty lists and
    // pass.
    QVERIFY(names.contains(QStringLiteral("--auch-entfernte")));
    QStringList once = names;
    // removeDuplicates keeps the first of each name, so the list stays equal to the original only
    // if no name repeats.
    once.removeDuplicates();
    QCOMPARE(names, once);
}

void TestCommandLine::withoutOptionsAsBefore()
{
    const CommandLine line = ParseCommandLine({QStringLiteral("kalvuna")});
    QVERIFY(!line.exitCode);
    const FormOptions options = OptionsFor(line);
    // With no options, the host is the one compiled in, and no CA file is added or put in place of
    // the system roots.
    QCOMPARE(options.apiHost, QStringLiteral(KALVUNA_API_HOST));
    QVERIFY(options.replaceRootsCaFile.isEmpty());
    QVERIFY(options.extraCaFile.isEmpty());

    test::TempProgramDir dir;
    // A file that exists is enough for the parse to accept --ca-file here, even though its single
    // header line is no complete certificate.
    dir.Write(QStringLiteral("ca.pem"), "-----BEGIN CERTIFICATE-----\n");
    const FormOptions withCa = OptionsFor(
        ParseCommandLine({QStringLiteral("kalvuna"), QStringLiteral("--ca-file"), dir.File(QStringLiteral("ca.pem"))}));
    // Trusted besides the system's roots, not instead of them.
    QVERIFY(withCa.replaceRootsCaFile.isEmpty());
    QCOMPARE(withCa.extraCaFile, dir.File(QStringLiteral("ca.pem")));
}

// --ordner is the window's program folder as well; --neue-bilder and --token-file are kept.
void TestCommandLine::headlessOptions()
{
    test::TempProgramDir dir;
    const CommandLine line =
        ParseCommandLine({QStringLiteral("kalvuna"), QStringLiteral("--neue-bilder"), QStringLiteral("--ordner"),
                          dir.Path(), QStringLiteral("--token-file"), dir.File(QStringLiteral("t"))});
    QVERIFY(!line.exitCode);
    QVERIFY(line.newImages);
    QCOMPARE(line.tokenFile, dir.File(QStringLiteral("t")));
    // The test expects dir.Path() to end in a separator and programDir not to, which is why the
    // slash is appended before comparing.
    QCOMPARE(OptionsFor(line).programDir + u'/', dir.Path());
    QVERIFY(!ParseCommandLine({QStringLiteral("kalvuna")}).newImages);
    // These are the defaults when --neue-bilder is given alone: 50 known images in a row, at most
    // 60 minutes of waiting, and removed images not fetched again.
    QCOMPARE(line.knownInARow, 50);
    QCOMPARE(line.waitAtMostMinutes, 60);
    QVERIFY(!line.alsoRemoved);

    const CommandLine set = ParseCommandLine(
        {QStringLiteral("kalvuna"), QStringLiteral("--neue-bilder"), QStringLiteral("--bekannte"), QStringLiteral("0"),
         QStringLiteral("--warten-hoechstens=300"), QStringLiteral("--auch-entfernte")});
    QVERIFY(!set.exitCode);
    QCOMPARE(set.knownInARow, 0);
    QCOMPARE(set.waitAtMostMinutes, 300);
    QVERIFY(set.alsoRemoved);
}

// The first code of 5, 4, 3, 1, 6 that a run met is its code.
void TestCommandLine::exitPrecedence_data()
{
    QTest::addColumn<QList<int>>("met");
    QTest::addColumn<int>("code");
    QTest::newRow("nothing") << QList<int>{0, 0} << 0;
    QTest::newRow("goes on") << QList<int>{6, 0} << 6;
    QTest::newRow("failed pictures beat goes on") << QList<int>{6, 1} << 1;
    QTest::newRow("refused crawl beats failed pictures") << QList<int>{1, 3} << 3;
    QTest::newRow("busy beats refused") << QList<int>{3, 4} << 4;
    QTest::newRow("copy not kept beats all") << QList<int>{6, 4, 3, 1, 5} << 5;
}

void TestCommandLine::exitPrecedence()
{
    QFETCH(QList<int>, met);
    QFETCH(int, code);
    // The codes are folded pairwise, starting from ExitOk. For {6, 1}: WorstExit({0, 6}) gives 6,
    // then WorstExit({6, 1}) gives 1, because 1 comes before 6 in the order 5, 4, 3, 1, 6.
    int worst = ExitOk;
    for (const int each : met)
        worst = WorstExit({worst, each});
    QCOMPARE(worst, code);
}

void TestCommandLine::program_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QByteArray>("error");
    QTest::newRow("version") << "--version" << 0 << QByteArray("Kalvuna 0.1b\n") << QByteArray();
    QTest::newRow("unknown") << "--bogus" << 2 << QByteArray()
                             << QByteArray(
                                    "kalvuna: unbekannte Option \"bogus\"\n\"kalvuna --help\" zeigt die Optionen.\n");
}

// The executable prints and ends without a window system.
void TestCommandLine::program()
{
    QFETCH(QString, option);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, error);
    QProcess process;
    // With no platform, X display or Wayland display left, a run that tried to open a window would
    // fail instead of printing.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(KALVUNA_EXECUTABLE), {option});
    // The 20-second limit turns a hang into a failed test instead of a blocked run.
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    // The bytes must match exactly: for an unknown option, standard error carries the message and
    // one hint line, and standard output stays empty.
    QCOMPARE(process.readAllStandardOutput(), output);
    QCOMPARE(process.readAllStandardError(), error);
}

void TestCommandLine::qtOptionsLeftToQt_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    // Qt's options taken out, a fault of the program's own is still told, without a display.
    QTest::newRow("-style") << QStringList{"-style", "Fusion", "--ordner", "/nonexistent/k"}
                            << "den Ordner \"/nonexistent/k\" gibt es nicht";
    QTest::newRow("--style=") << QStringList{"--style=Fusion", "--bogus"} << "unbekannte Option \"bogus\"";
    QTest::newRow("-platform and -reverse")
        << QStringList{"-platform", "offscreen", "-reverse", "extra"} << "unerwartetes Argument \"extra\"";
    QTest::newRow("-qwindowgeometry") << QStringList{"-qwindowgeometry", "800x600+0+0", "--nonsense"}
                                      << "unbekannte Option \"nonsense\"";
}

void TestCommandLine::qtOptionsLeftToQt()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        environment.remove(QLatin1String(name));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(KALVUNA_EXECUTABLE), arguments);
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);
    QVERIFY2(QString::fromUtf8(process.readAllStandardError()).contains(error), qPrintable(error));
}

// Qt takes -style, and the window opens: the program is still running when the test ends it.
void TestCommandLine::startsWithQtsStyleOption()
{
    QTemporaryDir home;
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the window open without a display, the disabled bus keeps the
    // child off the session bus, and the temporary HOME keeps it away from the user's settings.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    environment.insert(QStringLiteral("HOME"), home.path());
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(KALVUNA_EXECUTABLE),
                  {QStringLiteral("-style"), QStringLiteral("Fusion"), QStringLiteral("--ordner"), home.path()});
    QVERIFY(process.waitForStarted());
    // A run that is still alive after 3 seconds is taken as a window that opened. If it ended, its
    // standard error is shown as the reason.
    QVERIFY2(!process.waitForFinished(3000), process.readAllStandardError().constData());
    process.kill();
    process.waitForFinished();
    // Standard error can be read after the kill; it must contain no complaint that -style is an
    // unknown option.
    QVERIFY(!process.readAllStandardError().contains("unbekannte Option"));
}

void TestCommandLine::unitInstance_data()
{
    QTest::addColumn<QString>("instance"); // as a templated unit writes it below the base folder
    QTest::addColumn<bool>("window");      // without --neue-bilder
    QTest::addColumn<QString>("folder");   // the program folder it names; empty: refused
    // Each row names the folder text placed after the base path. When the folder column is empty,
    // exit code 2 is expected and nothing may be created.
    QTest::newRow("empty") << "" << false << "";
    QTest::newRow("dot") << "." << false << "";
    QTest::newRow("dot dot") << ".." << false << "";
    QTest::newRow("dot dot, the window") << ".." << true << "";
    QTest::newRow("a slash") << "a/b" << false << "";
    // A slash written as the escape \x2f is refused in lower case and, in the next row, in upper
    // case too.
    QTest::newRow("an escaped slash") << "a\\x2fb" << false << "";
    QTest::newRow("an escaped slash in capitals") << "a\\x2Fb" << true << "";
    QTest::newRow("dot dot escaped") << "\\x2e\\x2e" << false << "";
    QTest::newRow("a dash") << "zweites-konto" << false << "zweites-konto";
    // The folder created here is named with the backslash and "x20" as literal characters, and the
    // program accepts that name as it stands.
    QTest::newRow("an escaped space, as written") << "mein\\x20konto" << false << "mein\\x20konto";
    // A trailing separator still names the single folder "zweites" directly below the base.
    QTest::newRow("a separator at the end") << "zweites/" << false << "zweites";
}

// kalvuna-neue-bilder@NAME runs the program on ~/.local/share/Kalvuna/NAME: a name that does not
// name one folder right below it ends the program with 2 before anything is made.
void TestCommandLine::unitInstance()
{
    QFETCH(QString, instance);
    QFETCH(bool, window);
    QFETCH(QString, folder);
    QTemporaryDir home;
    // XDG_DATA_HOME is removed below, so the program's data folder lies under the temporary HOME
    // at this path.
    const QString base = home.filePath(QStringLiteral(".local/share/Kalvuna"));
    QVERIFY(QDir().mkpath(base));
    if (!folder.isEmpty())
        QVERIFY(QDir(base).mkdir(folder));
    // Every entry below HOME is listed, hidden ones included, and the list is sorted so that the
    // trees before and after the run can be compared directly.
    const auto entries = [&home] {
        QStringList found;
        for (QDirIterator each(home.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                               QDirIterator::Subdirectories);
             each.hasNext();)
            found << each.next();
        found.sort();
        return found;
    };
    const QStringList before = entries();

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME"})
        environment.remove(QLatin1String(name));
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    process.setProcessEnvironment(environment);
    QStringList arguments{QStringLiteral("--ordner"), base + u'/' + instance};
    // Only the rows without the window start a headless run, and that run is pointed at a loopback
    // address.
    if (!window)
        arguments << QStringLiteral("--neue-bilder") << QStringLiteral("--api-host") << QStringLiteral("127.0.0.1:9");
    process.start(QStringLiteral(KALVUNA_EXECUTABLE), arguments);
    QVERIFY(process.waitForFinished(20000));
    const QString error = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    if (folder.isEmpty()) {
        QCOMPARE(process.exitCode(), 2);
        QVERIFY2(error.startsWith(
                     QStringLiteral("kalvuna: die Instanz \"%1\" nennt keinen Ordner in %2/").arg(instance, base)),
                 qPrintable(error));
        // A refused name must leave the tree exactly as it was: no folder, lock or log is created
        // anywhere under HOME.
        QCOMPARE(entries(), before);
    } else {
        // No account: the run ends there, in the folder of that name.
        QVERIFY2(process.exitCode() != 2, qPrintable(error));
        QVERIFY(QFileInfo(QDir(base).filePath(folder + QStringLiteral("/images"))).isDir());
        QVERIFY(QFileInfo(QDir(base).filePath(folder + QStringLiteral("/tmp"))).isDir());
        // The base must hold only the expected folder. A name such as "zweites/" must not create
        // anything beside it.
        QCOMPARE(QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{folder});
    }
}

// A core application is enough: each test either parses in process or starts the executable as a
// child.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
