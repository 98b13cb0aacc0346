#include "app/Unit1.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TempProgramDir.h"

#include <QAction>
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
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

} // namespace

// The window as AT-SPI shows it under Xvfb (run-atspi.sh).
class TestAtSpi : public QObject {
    Q_OBJECT
private slots:
    void namesOnTheBus();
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
