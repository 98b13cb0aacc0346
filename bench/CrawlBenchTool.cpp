// Server and client of bench_crawl.sh.
//   crawl_bench_tool serve <folder> <pages> <images per page> <seconds>
//     serves the pages on a loopback HTTPS server for at most <seconds>; writes <folder>/port,
//     <folder>/ca.pem and <folder>/curl.cfg (every page address, for curl -K)
//   crawl_bench_tool crawl <folder> <expected count> [<parent of the program folder>]
//     runs "Crawle Bilder" in the main window (offscreen) against that server and prints
//     "crawl_ms <milliseconds>", the time the command took, and "loop_max_pause_ms <milliseconds>",
//     the longest the event loop stood still meanwhile
#include "app/Unit1.h"
#include "bench/LoopPauses.h"
#include "loopback/ApiPages.h"
#include "loopback/LoopbackServer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace kalvuna;
using namespace kalvuna::loopback;

namespace {

const QString Token = QStringLiteral("BenchToken.0123456789abcdef");

QByteArray PageTarget(int page)
{
    if (page == 0)
        return ("/v1/users/42/media/recent/?access_token=" + Token).toUtf8();
    return ("/v1/users/42/media/recent?access_token=" + Token + "&max_id=" + QString::number(page)).toUtf8();
}

bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int Serve(const QString &folder, int pages, int images, int seconds)
{
    LoopbackServer server;
    const QString base = QStringLiteral("https://") + server.HostPort();
    QHash<QByteArray, QByteArray> answers;
    QByteArray curlConfig;
    for (int page = 0; page < pages; ++page) {
        QStringList urls;
        for (int i = 0; i < images; ++i)
            urls << QStringLiteral("https://localhost/cdn/%1/%2_%3.jpg")
                        .arg(page)
                        .arg(page * images + i)
                        .arg(i % 3 == 0 ? 8 : 7);
        const QString next = page + 1 < pages ? base + QString::fromUtf8(PageTarget(page + 1)) : QString();
        answers.insert(PageTarget(page),
                       HttpAnswer(200, ApiPage(next, urls), {"Content-Type: application/json; charset=utf-8"}));
        curlConfig += "url = \"" + base.toUtf8() + PageTarget(page) + "\"\noutput = /dev/null\n";
    }
    server.SetHandler([answers](const Request &request) {
        const auto found = answers.constFind(request.target);
        return Answer{found == answers.constEnd() ? HttpAnswer(404, "unknown") : *found};
    });
    if (!WriteFile(folder + QStringLiteral("/ca.pem"), ReadFile(LoopbackServer::CaFile())) ||
        !WriteFile(folder + QStringLiteral("/curl.cfg"), curlConfig) ||
        !WriteFile(folder + QStringLiteral("/port.tmp"), QByteArray::number(server.Port())) ||
        !QFile::rename(folder + QStringLiteral("/port.tmp"), folder + QStringLiteral("/port")))
        return 1;
    // Ends by itself at the latest after the given time.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}

int Crawl(int argc, char **argv, const QString &folder, int expected, const QString &programParent)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir programDir(programParent.isEmpty() ? QDir::tempPath() + QStringLiteral("/kalvuna-bench-XXXXXX")
                                                     : programParent + QStringLiteral("/kalvuna-bench-XXXXXX"));
    FormOptions options;
    options.programDir = programDir.path();
    options.apiHost = QStringLiteral("localhost:") + QString::fromLatin1(ReadFile(folder + QStringLiteral("/port")));
    options.replaceRootsCaFile = folder + QStringLiteral("/ca.pem");
    TForm1 form(options);
    form.Edit2->setText(QStringLiteral("42"));
    form.Edit3->setText(Token);
    // The command alone, without the start of the process and of Qt, by the benchmark's own timer.
    const auto started = std::chrono::steady_clock::now();
    LoopPauses pauses;
    form.Button1->click();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    std::printf("crawl_ms %.3f\n", took.count());
    pauses.Print();
    const QString wanted = QStringLiteral("Kalvuna 0.1b %1 Bilder gefunden / gecrawled").arg(expected);
    if (form.windowTitle() != wanted) {
        std::fprintf(stderr, "crawl ended with \"%s\", expected \"%s\"\n", qPrintable(form.windowTitle()),
                     qPrintable(wanted));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode == QStringLiteral("serve") && argc == 6)
        return Serve(QString::fromLocal8Bit(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
    if (mode == QStringLiteral("crawl") && (argc == 4 || argc == 5))
        return Crawl(argc, argv, QString::fromLocal8Bit(argv[2]), atoi(argv[3]),
                     argc == 5 ? QString::fromLocal8Bit(argv[4]) : QString());
    std::fprintf(stderr, "usage: crawl_bench_tool serve <folder> <pages> <images> <seconds> | crawl <folder> <expected "
                         "count> [<parent>]\n");
    return 2;
}
