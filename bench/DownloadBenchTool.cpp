// Helper of the bench_download*.sh scripts.
//   serve <port file> <body bytes> [<delay ms>]
//                                   HTTP/1.1 keep-alive server on 127.0.0.1 that answers every GET
//                                   with the same body, each image after the delay (as a distant
//                                   server would, without holding up other connections); "/stats"
//                                   reports connections and requests, "/reset" clears them. Writes
//                                   its port to the file, runs until terminated. With
//                                   BENCH_BODY_FILE the body is that file's bytes; with
//                                   BENCH_VIDEO_BYTES, a path under /video/ gets a body of that
//                                   many bytes, sent in pieces as the socket takes them.
//   fetch <list file> <program dir> [new|new-unsynced]
//                                   runs the download command over the list, or "Neue Bilder
//                                   ergänzen" with "new" ("new-unsynced": with the records'
//                                   syncing switched off, to measure what it costs); exit 1 when
//                                   any line failed. A CA to trust beside the system's comes from
//                                   BENCH_CA_FILE, the posts' facts (lines of tmp/scrape_posts.txt)
//                                   from BENCH_FACTS_FILE.
//   seed <program dir> <count> [<bytes>]
//                                   fills images/ with count pictures (small, or of that many
//                                   bytes), each recorded in index.txt and hashes.txt as "Neue
//                                   Bilder ergänzen" records it, under the keys /seed/<i>.jpg.
//   check <program dir>             "Kopie prüfen"; exit 1 when a file changed.
#include "bench/LoopPauses.h"
#include "downloader/CopyCheck.h"
#include "downloader/DownloadCommand.h"
#include "downloader/ImageIndex.h"
#include "downloader/NewImagesCommand.h"
#include "downloader/RecordBatch.h"
#include "platform/files/ContentHash.h"
#include "platform/files/PostFacts.h"
#include "platform/files/TextFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>

using namespace kalvuna;

namespace {

class BodyServer : public QObject {
public:
    BodyServer(qsizetype bodyBytes, int delayMs) : body_(bodyBytes, 'x'), delayMs_(delayMs)
    {
        if (QFile file(qEnvironmentVariable("BENCH_BODY_FILE")); file.open(QIODevice::ReadOnly))
            body_ = file.readAll();
        videoBytes_ = qEnvironmentVariableIntValue("BENCH_VIDEO_BYTES");
        connect(&server_, &QTcpServer::newConnection, this, &BodyServer::Accept);
    }
    bool Listen() { return server_.listen(QHostAddress::LocalHost, 0); }
    quint16 Port() const { return server_.serverPort(); }

private:
    void Accept()
    {
        while (QTcpSocket *socket = server_.nextPendingConnection()) {
            ++connections_;
            // Header and body leave in one write, without waiting for the client's delayed ACK.
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Serve(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    void Serve(QTcpSocket *socket)
    {
        QByteArray &pending = pending_[socket];
        pending += socket->readAll();
        qsizetype end;
        while ((end = pending.indexOf("\r\n\r\n")) >= 0) {
            const QByteArray head = pending.left(end);
            pending.remove(0, end + 4);
            const QByteArray target = head.split(' ').value(1);
            QByteArray body;
            bool delayed = false;
            if (target == "/stats") {
                // The connection of this request is not counted.
                body = QByteArray::number(connections_ - 1) + " connections, " + QByteArray::number(requests_) +
                       " requests\n";
            } else if (target == "/reset") {
                connections_ = 0;
                requests_ = 0;
            } else if (videoBytes_ > 0 && target.startsWith("/video/")) {
                ++requests_;
                SendVideo(socket);
                continue;
            } else {
                ++requests_;
                body = body_;
                delayed = delayMs_ > 0;
            }
            QByteArray answer =
                "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " + QByteArray::number(body.size()) +
                "\r\n\r\n" + body;
            // Timers of equal length fire in the order they were started, so pipelined answers
            // keep their order; the timer dies with the socket.
            if (delayed)
                QTimer::singleShot(delayMs_, Qt::PreciseTimer, socket, [socket, answer] { socket->write(answer); });
            else
                socket->write(answer);
        }
        if (socket->state() != QAbstractSocket::ConnectedState)
            pending_.remove(socket);
    }

    // A large body in pieces of 1 MiB, each once the socket has sent most of the last, so that
    // the server never holds more than a piece per connection. Requests pipelined behind it on
    // the same connection are not expected (a client waits for a body this large).
    void SendVideo(QTcpSocket *socket)
    {
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                      QByteArray::number(videoBytes_) + "\r\n\r\n");
        auto *left = new qint64(videoBytes_);
        const QByteArray piece(1 << 20, 'v');
        auto more = [socket, left, piece] {
            while (*left > 0 && socket->bytesToWrite() < piece.size()) {
                const qint64 now = std::min<qint64>(*left, piece.size());
                socket->write(piece.constData(), now);
                *left -= now;
            }
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, more);
        connect(socket, &QObject::destroyed, [left] { delete left; });
        more();
    }

    QTcpServer server_;
    QByteArray body_;
    qint64 videoBytes_ = 0;
    int delayMs_;
    QHash<QTcpSocket *, QByteArray> pending_;
    qint64 connections_ = 0;
    qint64 requests_ = 0;
};

int Serve(const QString &portFile, qsizetype bodyBytes, int delayMs)
{
    BodyServer server(bodyBytes, delayMs);
    if (!server.Listen())
        return 2;
    QFile file(portFile);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::number(server.Port()) + '\n') < 0)
        return 2;
    file.close();
    return QCoreApplication::exec();
}

QString ProgramDirOf(const QString &folder)
{
    return folder.endsWith(u'/') ? folder : folder + u'/';
}

int Fetch(const QString &listFile, const QString &programDir, bool newOnly)
{
    LineBuffer list;
    list.LoadFromFile(listFile);
    PostFacts facts;
    const QString factsFile = qEnvironmentVariable("BENCH_FACTS_FILE");
    if (!factsFile.isEmpty())
        facts = PostFacts::Parse(DecodeText(ReadFileBytes(factsFile, PostFacts::MaxBytes)));
    int failures = 0;
    LoopPauses pauses;
    (newOnly ? RunNewImagesCommand : RunDownloadCommand)({
        .resultList = list,
        .programDir = ProgramDirOf(programDir),
        .programTitle = QStringLiteral("Kalvuna 0.1b"),
        .setCaption = [](const QString &) {},
        .showMessage =
            [&failures](const QString &text) {
                std::fprintf(stderr, "%s\n", qPrintable(text));
                if (!text.endsWith(QStringLiteral(", 0 fehlgeschlagen.")))
                    ++failures;
            },
        .downloadOptions = {.replaceRootsCaFile = {},
                            .extraCaFile = qEnvironmentVariable("BENCH_CA_FILE"),
                            // BENCH_MAX_IN_FLIGHT: another cap, to set beside the command's own.
                            .maxInFlight = qEnvironmentVariableIsSet("BENCH_MAX_IN_FLIGHT")
                                               ? qEnvironmentVariableIntValue("BENCH_MAX_IN_FLIGHT")
                                               : UrlDownloadOptions{}.maxInFlight},
        .facts = factsFile.isEmpty() ? nullptr : &facts,
    });
    pauses.Print();
    return failures == 0 ? 0 : 1;
}

int Seed(const QString &programDir, qsizetype count, qsizetype bytes)
{
    const QString folder = ProgramDirOf(programDir);
    ImageIndex index(folder);
    index.Load();
    std::vector<ImageIndex::Placed> batch;
    for (qsizetype i = 0; i < count; ++i) {
        QFile file(folder + QStringLiteral("images/") + ImageFileName(i));
        QByteArray body = "seed " + QByteArray::number(i);
        if (bytes > body.size())
            body += QByteArray(bytes - body.size(), 'x');
        if (!file.open(QIODevice::WriteOnly) || file.write(body) < 0)
            return 2;
        file.close();
        Sha256 hash;
        hash.Update(body);
        batch.push_back({QStringLiteral("/seed/%1.jpg").arg(i), ImageFileName(i), hash.Final()});
        if (batch.size() == 1000 && !index.RecordAll(std::exchange(batch, {})))
            return 2;
    }
    return index.RecordAll(batch) ? 0 : 2;
}

int Check(const QString &programDir)
{
    const LineBuffer none;
    LoopPauses pauses;
    const CopyCheckOutcome outcome = RunCopyCheck({
        .resultList = none,
        .programDir = ProgramDirOf(programDir),
        .programTitle = QStringLiteral("Kalvuna 0.1b"),
        .setCaption = [](const QString &) {},
        .showMessage = [](const QString &text) { std::fprintf(stderr, "%s\n", qPrintable(text)); },
        .downloadOptions = {},
    });
    pauses.Print();
    return outcome.changed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    try {
        if ((args.size() == 4 || args.size() == 5) && args[1] == u"serve")
            return Serve(args[2], args[3].toLongLong(), args.size() == 5 ? args[4].toInt() : 0);
        if ((args.size() == 4 || (args.size() == 5 && args[4].startsWith(u"new"))) && args[1] == u"fetch") {
            RecordBatch::Syncing = args.size() != 5 || args[4] != u"new-unsynced";
            return Fetch(args[2], args[3], args.size() == 5);
        }
        if ((args.size() == 4 || args.size() == 5) && args[1] == u"seed")
            return Seed(args[2], args[3].toLongLong(), args.size() == 5 ? args[4].toLongLong() : 0);
        if (args.size() == 3 && args[1] == u"check")
            return Check(args[2]);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    std::fprintf(stderr,
                 "usage: %s serve <port file> <body bytes> [<delay ms>] | fetch <list file> <program dir> "
                 "[new|new-unsynced] | seed <program dir> <count> [<bytes>] | check <program dir>\n",
                 argv[0]);
    return 2;
}
