#include "demo/DemoService.h"

#include <QFile>
#include <QGuiApplication>
#include <QSaveFile>

#include <csignal>
#include <cstdio>

// kalvuna-demo-service DIR: serves the sample account until SIGTERM, SIGINT or SIGHUP. Once it
// serves, DIR holds ca.pem, the CA to trust, and service.txt: the API host, the account ID and
// the token, one a line; service.txt is written last, so its presence means "ready".
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "Aufruf: %s ORDNER\n", argc > 0 ? argv[0] : "kalvuna-demo-service");
        return 2;
    }
    const QString dir = QFile::decodeName(argv[1]) + u'/';
    // The images are drawn without any screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QGuiApplication application(qtArgc, argv);

    // Blocked before the server's threads start, so that they inherit it and sigwait gets them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    kalvuna::demo::DemoService service;
    QFile::remove(dir + QStringLiteral("ca.pem"));
    if (!QFile::copy(kalvuna::demo::DemoService::CaFile(), dir + QStringLiteral("ca.pem"))) {
        std::fprintf(stderr, "%s: ca.pem kann nicht geschrieben werden\n", argv[0]);
        return 1;
    }
    QSaveFile state(dir + QStringLiteral("service.txt"));
    state.open(QIODevice::WriteOnly);
    state.write((service.ApiHost() + u'\n' + service.AccountId() + u'\n' + service.Token() + u'\n').toUtf8());
    if (!state.commit()) {
        std::fprintf(stderr, "%s: service.txt kann nicht geschrieben werden\n", argv[0]);
        return 1;
    }
    std::printf("Beispieldienst auf %s\n", qPrintable(service.ApiHost()));
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    QFile::remove(dir + QStringLiteral("service.txt"));
    return 0;
}
