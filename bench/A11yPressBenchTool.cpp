// "Neue Bilder ergänzen" in the window, started from the keyboard or by a press over AT-SPI, for
// bench_a11y_press.sh (run under Xvfb on a bus with the accessibility bus):
//   a11y_press_bench_tool <list file> <program dir> keyboard|a11y <client script>
// prints "command_ms N" (from the command's start to its summary) and, for a11y, "call_ms N" (how
// long the client's call took).
#include "app/Unit1.h"
#include "ui/Command.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <cstdio>

using namespace kalvuna;

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    if (argc < 5) {
        std::fputs("usage: a11y_press_bench_tool <list file> <program dir> keyboard|a11y <client script>\n", stderr);
        return 2;
    }
    const QString mode = QString::fromLocal8Bit(argv[3]);
    QFile list(QString::fromLocal8Bit(argv[1]));
    if (!list.open(QIODevice::ReadOnly))
        return 1;
    FormOptions options;
    options.programDir = QString::fromLocal8Bit(argv[2]);
    TForm1 form(options);
    form.Memo2->Lines().SetText(
        QString::fromUtf8(list.readAll()).replace(QStringLiteral("\n"), QStringLiteral("\r\n")));
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        return 1;
    QElapsedTimer command;
    qint64 commandMs = -1;
    QObject::connect(&CommandEvents::Instance(), &CommandEvents::started, [&] { command.start(); });
    QObject::connect(&CommandEvents::Instance(), &CommandEvents::ended,
                     [&] { QTimer::singleShot(0, &application, [] { QCoreApplication::exit(0); }); });
    // The command's work ends with its summary in a box, which waits for "OK": the time is taken
    // when the box opens, and the box is closed.
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            if (commandMs < 0 && command.isValid())
                commandMs = command.elapsed();
            box->accept();
        }
    });
    boxes.start(2);
    QElapsedTimer call;
    qint64 callMs = -1;
    QProcess client;
    if (mode == QStringLiteral("a11y")) {
        QObject::connect(&client, &QProcess::finished, [&] { callMs = call.elapsed(); });
        call.start();
        client.start(QStringLiteral("/usr/bin/python3"),
                     {QString::fromLocal8Bit(argv[4]), QStringLiteral("press"), QCoreApplication::applicationName(),
                      QStringLiteral("Neue Bilder ergänzen")});
    } else {
        // What the menu does on Return: the item is triggered from the event loop.
        QTimer::singleShot(0, &form, [&form] { form.NeueBilderErgaenzen1->trigger(); });
    }
    application.exec();
    if (client.state() != QProcess::NotRunning)
        client.waitForFinished(30000);
    std::printf("command_ms %lld\n", static_cast<long long>(commandMs));
    if (mode == QStringLiteral("a11y"))
        std::printf("call_ms %lld\n", static_cast<long long>(callMs));
    return 0;
}
