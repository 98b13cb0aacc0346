#include "app/LastRun.h"
#include "loopback/GraphAccount.h"
#include "loopback/LoopbackServer.h"
#include "tests/support/HeldFile.h"
#include "tests/support/KeyringSession.h"
#include "tests/support/NotificationService.h"
#include "tests/support/TempProgramDir.h"
#include "ui/StatusLine.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <sys/file.h>
#include <sys/stat.h>

using namespace kalvuna;
using namespace kalvuna::loopback;

namespace {

const QString Account = QStringLiteral("4242");
const QString Token = QStringLiteral("NightsToken.3c9d");

// The older form of tmp/last_run.txt, as a Kalvuna before the count wrote it.
QByteArray OlderLine(int code, const QByteArray &text)
{
    return "2026-12-16T23:41:00Z\t" + QByteArray::number(code) + '\t' + text + "\r\n";
}

} // namespace

// Nights of kalvuna --neue-bilder against a Graph account on loopback, each ending in its own way,
// on a private session bus with a notification service: which nights tell the desktop, what
// tmp/last_run.txt counts, and the window's line that reads it.
class TestLastRun : public QObject {
    Q_OBJECT
public:
    explicit TestLastRun(test::KeyringSession &session) : session_(session) {}

private slots:
    void initTestCase();
    void nightsInARow_data();
    void nightsInARow();
    void windowLine_data();
    void windowLine();

private:
    // One night of a kind (see nightsInARow_data); returns its exit code, or the signal's number
    // plus 128 for a death by one. runtimeDir: the bus is found there, as systemd's user manager
    // keeps it, and not in the environment.
    int Night(QChar kind, const QString &runtimeDir);

    test::KeyringSession &session_;
    test::NotificationService notices_;
    std::unique_ptr<GrowingAccount> account_;
    std::unique_ptr<test::TempProgramDir> dir_;
    std::atomic<qint64> child_ = 0;
};

void TestLastRun::initTestCase()
{
    QVERIFY(notices_.Serve(session_.BusAddress()));
}

int TestLastRun::Night(QChar kind, const QString &runtimeDir)
{
    // Two pages; a limit of 300 minutes on page 2 cuts a run at once, since it may wait 1 at most.
    account_->RateLimitFrom(kind == u'L' || kind == u'Z' ? 2 : 0, 300);
    account_->WhenPictureAsked(kind == u'S' ? account_->Post(0) : QString(),
                               [this] { ::kill(pid_t(child_.load()), SIGTERM); });
    dir_->Write(QStringLiteral("token"), (kind == u'R' ? QStringLiteral("Refused") : Token).toUtf8() + '\n');
    if (::chmod(QFile::encodeName(dir_->File(QStringLiteral("token"))).constData(), 0600) != 0)
        qFatal("cannot restrict the token file");
    std::unique_ptr<test::HeldFile> window;
    if (kind == u'B') {
        QDir(dir_->Path()).mkdir(QStringLiteral("images"));
        dir_->Write(QStringLiteral("images/.kalvuna.lock"), {});
        window = std::make_unique<test::HeldFile>(dir_->File(QStringLiteral("images/.kalvuna.lock")), LOCK_EX);
    }

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    // The private session's bus, with the service of this test on it.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), session_.BusAddress());
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    if (!runtimeDir.isEmpty()) {
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    }
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(KALVUNA_EXECUTABLE),
                  {QStringLiteral("--neue-bilder"), QStringLiteral("--ordner"), dir_->Path(),
                   QStringLiteral("--api-host"), account_->HostPort(), QStringLiteral("--ca-file"),
                   LoopbackServer::CaFile(), QStringLiteral("--token-file"), dir_->File(QStringLiteral("token")),
                   QStringLiteral("--warten-hoechstens"), QStringLiteral("1")});
    if (!process.waitForStarted(20000))
        qFatal("the program did not run");
    child_ = process.processId();
    // The events go on meanwhile: the notification service of this process answers the run.
    if (!QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; }, 240000))
        qFatal("the program did not end");
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    if (process.exitStatus() != QProcess::NormalExit)
        return 128 + process.exitCode();
    // A night of exit 6 stores something, or nothing, as its kind says.
    if (kind == u'L' && !out.startsWith(QStringLiteral("Neue Bilder: 50 gespeichert")))
        qFatal("no new pictures: %s", qPrintable(out));
    if (kind == u'Z' && !out.startsWith(QStringLiteral("Neue Bilder: 0 gespeichert")))
        qFatal("new pictures: %s", qPrintable(out));
    return process.exitCode();
}

void TestLastRun::nightsInARow_data()
{
    // R: the token refused (exit 3); G: a run that ends well (0); L: the rate limit after new
    // pictures (6); Z: the rate limit with nothing new (6); B: refused by the folder's lock (4);
    // S: SIGTERM during the downloads.
    QTest::addColumn<QByteArray>("before"); // tmp/last_run.txt to begin with; empty: none
    QTest::addColumn<QString>("nights");
    QTest::addColumn<QList<int>>("codes");
    // The count in tmp/last_run.txt after each night.
    QTest::addColumn<QList<int>>("counts");
    // The nights, from 1, after which the desktop hears of it.
    QTest::addColumn<QList<int>>("noticed");
    QTest::addColumn<bool>("userBus"); // the bus in XDG_RUNTIME_DIR only
    const QList<int> none;
    const int stopped = 128 + SIGTERM;
    QTest::newRow("three refused nights")
        << QByteArray() << "RRR" << QList{3, 3, 3} << QList{1, 2, 3} << QList{3} << false;
    QTest::newRow("three refused nights, the user's bus")
        << QByteArray() << "RRR" << QList{3, 3, 3} << QList{1, 2, 3} << QList{3} << true;
    QTest::newRow("two refused nights") << QByteArray() << "RR" << QList{3, 3} << QList{1, 2} << none << false;
    QTest::newRow("every night from the third")
        << QByteArray() << "RRRR" << QList{3, 3, 3, 3} << QList{1, 2, 3, 4} << QList{3, 4} << false;
    QTest::newRow("a night that ends well")
        << QByteArray() << "RRGRR" << QList{3, 3, 0, 3, 3} << QList{1, 2, 0, 1, 2} << none << false;
    QTest::newRow("exit 6 with new pictures")
        << QByteArray() << "RRLRR" << QList{3, 3, 6, 3, 3} << QList{1, 2, 0, 1, 2} << none << false;
    QTest::newRow("exit 6 with nothing new")
        << QByteArray() << "LZZZ" << QList{6, 6, 6, 6} << QList{0, 1, 2, 3} << QList{4} << false;
    QTest::newRow("refused by the lock between")
        << QByteArray() << "RRBR" << QList{3, 3, 4, 3} << QList{1, 2, 2, 3} << QList{4} << false;
    QTest::newRow("stopped between") << QByteArray() << "RRSR" << QList{3, 3, stopped, 3} << QList{1, 2, 2, 3}
                                     << QList{4} << false;
    QTest::newRow("older form, refused") << OlderLine(3, "Das Crawlen wurde bei Seite 1 abgebrochen.") << "RR"
                                         << QList{3, 3} << QList{2, 3} << QList{2} << false;
    QTest::newRow("older form, exit 6 with new pictures")
        << OlderLine(6, "Neue Bilder: 50 gespeichert, 0 schon vorhanden, 0 fehlgeschlagen.") << "RR" << QList{3, 3}
        << QList{1, 2} << none << false;
    QTest::newRow("older form, exit 6 with nothing new")
        << OlderLine(6, "Neue Bilder: 0 gespeichert, 50 schon vorhanden, 0 fehlgeschlagen.") << "RR" << QList{3, 3}
        << QList{2, 3} << QList{2} << false;
}

void TestLastRun::nightsInARow()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, nights);
    QFETCH(QList<int>, codes);
    QFETCH(QList<int>, counts);
    QFETCH(QList<int>, noticed);
    QFETCH(bool, userBus);
    // The bus's socket where systemd's user manager keeps it: XDG_RUNTIME_DIR/bus.
    QTemporaryDir runtime;
    const QString socket = session_.BusAddress().section(QStringLiteral("unix:path="), 1).section(u',', 0, 0);
    QVERIFY(!socket.isEmpty());
    QVERIFY(QFile::link(socket, runtime.filePath(QStringLiteral("bus"))));
    account_ = std::make_unique<GrowingAccount>(100, Account, Token);
    dir_ = std::make_unique<test::TempProgramDir>();
    dir_->Write(QStringLiteral("account.txt"), (Account + QStringLiteral("\r\n")).toUtf8());
    dir_->Write(QStringLiteral("kalvuna.ini"), "[Crawl]\nApi=graph\n[Graph]\nTokenRenewed=" +
                                                   QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1() +
                                                   "\n");
    QVERIFY(QDir(dir_->Path()).mkpath(QStringLiteral("tmp")));
    if (!before.isEmpty())
        dir_->Write(QStringLiteral("tmp/last_run.txt"), before);
    notices_.bodies.clear();
    notices_.summaries.clear();

    QList<int> ended;
    QList<int> counted;
    QStringList said;
    for (const QChar kind : nights) {
        const QByteArray file = dir_->Exists(QStringLiteral("tmp/last_run.txt"))
                                    ? dir_->Read(QStringLiteral("tmp/last_run.txt"))
                                    : QByteArray();
        ended << Night(kind, userBus ? runtime.path() : QString());
        // A run refused by the lock leaves the file as it was.
        if (kind == u'B')
            QCOMPARE(dir_->Read(QStringLiteral("tmp/last_run.txt")), file);
        const std::optional<LastRun> last = LastRun::Load(dir_->Path());
        QVERIFY(last);
        counted << last->nightsIncomplete;
        said << last->text;
    }
    QCOMPARE(ended, codes);
    QCOMPARE(counted, counts);

    // The run awaits the service's answer before it ends: what it sent is here by now.
    QStringList expected;
    for (const int night : noticed)
        expected << QStringLiteral("Die tägliche Sicherung von ") + QDir::cleanPath(dir_->Path()) +
                        QStringLiteral(" ist seit %1 Nächten unvollständig: ").arg(counts[night - 1]) + said[night - 1];
    QCOMPARE(notices_.bodies, expected);
    QCOMPARE(notices_.summaries, QStringList(noticed.size(), QStringLiteral("Kalvuna")));

    // The last night's line: the fields an older Kalvuna reads (end, code, text) first, the count
    // after them.
    const QString line = QString::fromUtf8(dir_->Read(QStringLiteral("tmp/last_run.txt")));
    const QRegularExpression form(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\t(\\d+)\t([^\t]+)"
                                                 "\t\\(seit (\\d+) Nächten unvollständig\\)\r\n$"));
    const QRegularExpressionMatch match = form.match(line);
    QVERIFY2(match.hasMatch(), qPrintable(line));
    QCOMPARE(match.captured(1).toInt(), codes.last());
    QCOMPARE(match.captured(3).toInt(), counts.last());
    // The refused token's message; for a limit with nothing new, why, which the summary alone
    // does not say.
    if (nights.endsWith(u'Z'))
        QVERIFY2(match.captured(2).startsWith(QStringLiteral("Neue Bilder: 0 gespeichert")) &&
                     match.captured(2).contains(QStringLiteral("Die Grenze der Graph API ist erreicht")),
                 qPrintable(line));
    else
        QVERIFY2(match.captured(2).startsWith(QStringLiteral("Das Crawlen wurde bei Seite 1 abgebrochen.")),
                 qPrintable(line));
}

void TestLastRun::windowLine_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("shown"); // after the time
    QTest::addColumn<bool>("warns");
    const QByteArray end = "2026-12-16T23:41:00Z\t";
    QTest::newRow("a night that ended well")
        << QByteArray(end + "0\tNeue Bilder: 3 gespeichert, 7 schon vorhanden, 0 fehlgeschlagen.\r\n")
        << "Neue Bilder: 3 gespeichert, 7 schon vorhanden, 0 fehlgeschlagen." << false;
    QTest::newRow("two nights") << QByteArray(end + "3\tDas Crawlen wurde abgebrochen.\t(seit 2 Nächten "
                                                    "unvollständig)\r\n")
                                << "Das Crawlen wurde abgebrochen." << false;
    QTest::newRow("three nights") << QByteArray(end + "3\tDas Crawlen wurde abgebrochen.\t(seit 3 Nächten "
                                                      "unvollständig)\r\n")
                                  << "seit 3 Nächten unvollständig: Das Crawlen wurde abgebrochen." << true;
    QTest::newRow("twelve nights, the last one stopped")
        << QByteArray(end + "143\tAbgebrochen.\t(seit 12 Nächten unvollständig)\r\n")
        << "seit 12 Nächten unvollständig: Abgebrochen." << true;
    QTest::newRow("older form, refused") << QByteArray(end + "3\tDas Crawlen wurde abgebrochen.\r\n")
                                         << "Das Crawlen wurde abgebrochen." << false;
    // Fields this version does not know stay text, as an older reader shows them.
    QTest::newRow("another field") << QByteArray(end + "3\tDas Crawlen wurde abgebrochen.\t(seit drei Nächten)\r\n")
                                   << "Das Crawlen wurde abgebrochen. (seit drei Nächten)" << false;
}

void TestLastRun::windowLine()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, shown);
    QFETCH(bool, warns);
    test::TempProgramDir dir;
    QVERIFY(QDir(dir.Path()).mkpath(QStringLiteral("tmp")));
    dir.Write(QStringLiteral("tmp/last_run.txt"), file);
    QWidget sheet;
    auto *label = new QLabel(&sheet);
    const LastRunWatch watch(dir.Path(), label);
    const QString time = QDateTime(QDate(2026, 12, 16), QTime(23, 41), Qt::UTC)
                             .toLocalTime()
                             .toString(QStringLiteral("dd.MM.yyyy HH:mm"));
    QCOMPARE(label->text(), QStringLiteral("Zuletzt ohne Fenster: ") + time + QStringLiteral(" – ") + shown);
    const QColor text = sheet.palette().color(QPalette::WindowText);
    QVERIFY(WarningColour(sheet.palette()) != text);
    QCOMPARE(label->palette().color(QPalette::WindowText), warns ? WarningColour(sheet.palette()) : text);

    // A night that ends well takes the warning away again.
    WriteLastRun(dir.Path(), 0, QStringLiteral("Neue Bilder: 1 gespeichert."));
    QTRY_VERIFY(label->text().endsWith(QStringLiteral(" – Neue Bilder: 1 gespeichert.")));
    QCOMPARE(label->palette().color(QPalette::WindowText), text);
}

int main(int argc, char *argv[])
{
    test::KeyringSession session;
    if (!session.Start()) {
        qCritical("no private session: %s", qPrintable(session.Error()));
        return 1;
    }
    QApplication app(argc, argv);
    TestLastRun test(session);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_lastrun.moc"
