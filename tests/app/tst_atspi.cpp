#include "app/Unit1.h"
#include "loopback/ApiPages.h"
#include "tests/crawler/ScriptedApi.h"
#include "tests/support/Gate.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TempProgramDir.h"

#include <QAction>
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace kalvuna;

namespace {

// The screen reader's side, as tests/app/atspi_client.py does it.
QProcess *StartClient(const QStringList &arguments, QObject *parent)
{
    auto *client = new QProcess(parent);
    client->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client->start(QStringLiteral("/usr/bin/python3"), QStringList{QStringLiteral(KALVUNA_ATSPI_CLIENT)} + arguments);
    return client;
}

FormOptions InFolder(const test::TempProgramDir &dir)
{
    FormOptions options;
    options.programDir = dir.Path();
    return options;
}

// The client's lines, each a JSON object.
QList<QJsonObject> Entries(const QByteArray &output)
{
    QList<QJsonObject> entries;
    for (const QByteArray &line : output.split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (!entry.isEmpty())
            entries << entry;
    }
    return entries;
}

} // namespace

// The window as AT-SPI shows it under Xvfb (run-atspi.sh).
class TestAtSpi : public QObject {
    Q_OBJECT
private slots:
    void namesOnTheBus();
    void tokenNeverOnTheBus();
    void pressReturnsAtOnce();
};

void TestAtSpi::namesOnTheBus()
{
    test::TempProgramDir dir;
    test::ModalWatcher watcher;
    TForm1 form(InFolder(dir));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.Edit3->setText(QStringLiteral("IGQVJ-secret-4711"));
    QProcess *client = StartClient({QStringLiteral("names"), QCoreApplication::applicationName()}, this);
    QTRY_VERIFY_WITH_TIMEOUT(client->state() == QProcess::NotRunning, 60000);
    QCOMPARE(client->exitCode(), 0);
    const QByteArray output = client->readAllStandardOutput();
    QVERIFY(!output.contains("secret-4711"));
    QMap<QString, QString> roleOf;
    for (const QByteArray &line : output.split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (!entry.isEmpty())
            roleOf.insert(entry.value(QStringLiteral("name")).toString(),
                          entry.value(QStringLiteral("role")).toString());
    }
    QCOMPARE(roleOf.value(QStringLiteral("Instagram-Account-ID")), QStringLiteral("text"));
    QCOMPARE(roleOf.value(QStringLiteral("Access-Token")), QStringLiteral("password text"));
    QVERIFY(roleOf.contains(QStringLiteral("Neue Bilder ergänzen")));
}

void TestAtSpi::tokenNeverOnTheBus()
{
    using namespace kalvuna::loopback;
    test::ScriptedApi api;
    test::TempProgramDir dir;
    test::ModalWatcher watcher;
    FormOptions options = InFolder(dir);
    options.apiHost = api.HostPort();
    options.replaceRootsCaFile = LoopbackServer::CaFile();
    TForm1 form(options);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QString token = QStringLiteral("IGQVJ-secret-4711");
    const QString pageUrl = QStringLiteral("https://") + api.HostPort() + QStringLiteral("/v1/cursor/2?access_token=") +
                            token + QStringLiteral("&x=1");
    api.Script(("/v1/users/42/media/recent/?access_token=" + token).toUtf8(),
               test::JsonAnswer(200, ApiPage(pageUrl, Images("cdn", {"a_7"}))));
    const QByteArray second = ("/v1/cursor/2?access_token=" + token + "&x=1").toUtf8();
    api.Script(second, test::JsonAnswer(200, ApiPage({}, Images("cdn", {"b_7"}))));
    test::Gate &page = api.Hold(second);

    // A listener of every text change, as a screen reader is; the program sends it the changes
    // once it has learnt of it, which a heard probe shows.
    QProcess *events = StartClient({QStringLiteral("events"), QCoreApplication::applicationName()}, this);
    // A listener left running by a test that failed early keeps the whole run from ending.
    const auto endListener = qScopeGuard([events] {
        events->kill();
        events->waitForFinished();
    });
    QByteArray heard;
    connect(events, &QProcess::readyReadStandardOutput, this, [&] { heard += events->readAllStandardOutput(); });
    int probes = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            if (heard.contains("listening"))
                form.Edit2->setText(QStringLiteral("probe %1").arg(++probes));
            return heard.contains("\"probe ");
        }(),
        60000);
    form.Edit2->setText(QStringLiteral("42"));
    // The token as the keyring's answer puts it into the field, and as typing or pasting it does.
    form.Edit3->setText(token);
    form.Edit3->clear();
    form.Edit3->insert(token);

    // The tree over the bus while the crawl waits on its second page, with its address in Edit1.
    QByteArray walked;
    bool tokenInEdit1 = false;
    test::WhenTrue(
        &form, [&page] { return page.Waiting() == 1; },
        [&] {
            tokenInEdit1 = form.Edit1->text().contains(token);
            QProcess *names = StartClient({QStringLiteral("names"), QCoreApplication::applicationName()}, this);
            connect(names, &QProcess::finished, this, [&, names] {
                walked = names->readAllStandardOutput();
                page.Open();
            });
        });
    form.Button1->click();
    QCOMPARE(form.Memo2->Lines().Text(), Lines(Images("cdn", {"a_7", "b_7"})));
    form.Edit2->setText(QStringLiteral("stop-listening"));
    QTRY_VERIFY_WITH_TIMEOUT(events->state() == QProcess::NotRunning, 60000);
    QCOMPARE(events->exitCode(), 0);
    heard += events->readAllStandardOutput();

    QVERIFY(tokenInEdit1);
    QVERIFY(walked.contains("\"Access-Token\""));
    for (const QJsonObject &entry : Entries(walked)) {
        const QByteArray line = QJsonDocument(entry).toJson(QJsonDocument::Compact);
        QVERIFY2(!line.contains("secret-4711"), line.constData());
    }
    QVERIFY(heard.contains("stop-listening"));
    for (const QJsonObject &entry : Entries(heard)) {
        const QByteArray line = QJsonDocument(entry).toJson(QJsonDocument::Compact);
        QVERIFY2(!line.contains("secret-4711"), line.constData());
        // Not a character of it either: no text change of a password field reaches the bus.
        QVERIFY2(entry.value(QStringLiteral("role")).toString() != QStringLiteral("password text"), line.constData());
    }
}

void TestAtSpi::pressReturnsAtOnce()
{
    // A picture server that takes the connections and answers nothing until the test lets go.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QList<QTcpSocket *> held;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection())
            held << socket;
    });
    test::TempProgramDir dir;
    test::ModalWatcher watcher;
    TForm1 form(InFolder(dir));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QString url = QStringLiteral("http://127.0.0.1:%1/p/").arg(server.serverPort());
    form.Memo2->Lines().SetText(url + QStringLiteral("a_7.jpg\r\n") + url + QStringLiteral("b_7.jpg\r\n"));

    QProcess *client = StartClient(
        {QStringLiteral("press"), QCoreApplication::applicationName(), QStringLiteral("Neue Bilder ergänzen")}, this);
    // Seen when the client's call has come back, which is inside the command's own event loop if
    // the command runs; then the server lets go, and the command ends.
    bool runningWhenReturned = false;
    connect(client, &QProcess::finished, this, [&] {
        runningWhenReturned = form.Command() != nullptr;
        for (QTcpSocket *socket : held)
            socket->abort();
        server.close();
    });
    QTRY_VERIFY_WITH_TIMEOUT(client->state() == QProcess::NotRunning, 60000);
    QCOMPARE(client->readAllStandardOutput(), QByteArray("returned\n"));
    QCOMPARE(client->exitCode(), 0);
    // Inside the call, the call would have come back only once the transfers had given up.
    QVERIFY(runningWhenReturned);
    QTRY_VERIFY_WITH_TIMEOUT(!form.Command(), 60000);
    QCOMPARE(watcher.Texts().last(),
             QStringLiteral("Neue Bilder: 0 gespeichert, 0 schon vorhanden, 2 fehlgeschlagen."));
}

QTEST_MAIN(TestAtSpi)
#include "tst_atspi.moc"
