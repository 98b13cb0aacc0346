// http2_bench_server <port file> <body bytes> <delay ms> [h1] [mbit=<rate>]
//
// Serves a body of the given size for every path, each after the delay, over HTTP/2 (with "h1":
// HTTP/1.1 only) on loopback, until SIGTERM or SIGINT. With "mbit=": all connections together
// send at most that many megabits (10^6 bits) a second, as a line of that speed. The port file gets the port and, on a
// second line, a copy of the CA to trust, "<port file>.ca.pem": the CA of the loopback
// certificates lives only as long as this process. "/stats" tells what the clients did since the
// start or the last "/reset"; neither of the two counts as a request, but the connection that
// asks does count as one. With BENCH_BODY_FILE, the body begins with that file's bytes (a
// picture), filled up to its size after them.

#include "loopback/Http2Server.h"
#include "loopback/LoopbackServer.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

using namespace kalvuna::loopback;

int main(int argc, char **argv)
{
    bool http1Only = false;
    double megabits = 0;
    bool usable = argc >= 4;
    for (int i = 4; usable && i < argc; ++i) {
        const QByteArray option(argv[i]);
        if (option == "h1")
            http1Only = true;
        else if (option.startsWith("mbit="))
            megabits = option.mid(5).toDouble(&usable);
        else
            usable = false;
    }
    if (!usable || megabits < 0) {
        std::fprintf(stderr, "usage: %s <port file> <body bytes> <delay ms> [h1] [mbit=<rate>]\n", argv[0]);
        return 2;
    }
    const QString portFile = QFile::decodeName(argv[1]);
    const qsizetype bodyBytes = QByteArray(argv[2]).toLongLong();
    const int delayMs = QByteArray(argv[3]).toInt();

    // Blocked before the server's thread starts, so that it inherits the mask and sigwait gets them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Http2Server::Options options;
    options.offerHttp2 = !http1Only;
    options.delayMs = delayMs;
    options.bytesPerSecond = qint64(megabits * 1e6 / 8);
    Http2Server server(options);
    QByteArray body;
    if (QFile file(qEnvironmentVariable("BENCH_BODY_FILE")); file.open(QIODevice::ReadOnly))
        body = file.readAll();
    if (body.size() < bodyBytes)
        body.append(QByteArray(bodyBytes - body.size(), 'k'));
    // The /stats and /reset requests since the last reset; the server counts each once it has
    // answered it, after the handler has returned.
    int controlRequests = 0;
    server.SetHandler([&](const QByteArray &path) {
        if (path == "/stats") {
            const QByteArray text = QByteArray::number(server.ConnectionCount()) + " connections, " +
                                    QByteArray::number(server.MostConnectionsOpen()) + " at most open at once, " +
                                    QByteArray::number(server.MostStreamsOpenOnOneConnection()) +
                                    " streams at most on one connection, " +
                                    QByteArray::number(server.RequestCount() - controlRequests) + " requests\n";
            ++controlRequests;
            // At once, not after the delay: a script asks between runs and waits for it.
            return Http2Server::Answer{200, text, {{"Content-Type", "text/plain"}}, 0};
        }
        if (path == "/reset") {
            server.ResetCounts();
            controlRequests = 1;
            return Http2Server::Answer{200, "reset\n", {{"Content-Type", "text/plain"}}, 0};
        }
        return Http2Server::Answer{200, body, {}};
    });

    const QString caCopy = QFileInfo(portFile + QStringLiteral(".ca.pem")).absoluteFilePath();
    QFile::remove(caCopy);
    if (!QFile::copy(LoopbackServer::CaFile(), caCopy)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(caCopy));
        return 1;
    }
    // Whole or not at all, for a script that waits for the file to appear.
    QSaveFile out(portFile);
    if (!out.open(QIODevice::WriteOnly) ||
        out.write(QByteArray::number(server.Port()) + '\n' + QFile::encodeName(caCopy) + '\n') < 0 || !out.commit()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(portFile));
        return 1;
    }

    int received = 0;
    sigwait(&stopSignals, &received);
    return 0;
}
