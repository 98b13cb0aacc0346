// Server of bench_daily_run.sh: the Graph API of one account of many posts on loopback HTTPS,
// 50 a page, each page answered after a delay as a distant service would.
//   daily_bench_server <folder> <posts> <page delay ms> <seconds>
//     writes <folder>/port (host:port) and <folder>/ca (the CA's PEM file); while it runs, a file
//     <folder>/grow adds two new posts at the top (and goes), a file <folder>/budget holding N
//     answers the next N requests and refuses the later ones for the rate limit (and goes; -1: no
//     budget), <folder>/pages holds the number of page requests so far and <folder>/media that of
//     the media asked for by their ids
#include "loopback/GraphAccount.h"

#include <QCoreApplication>
#include <QFile>

#include <chrono>
#include <thread>

using namespace kalvuna::loopback;

namespace {

bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path + QStringLiteral(".new"));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush() &&
           (QFile::remove(path) || !QFile::exists(path)) && file.rename(path);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 5) {
        std::fputs("usage: daily_bench_server <folder> <posts> <page delay ms> <seconds>\n", stderr);
        return 2;
    }
    const QString folder = arguments[1] + u'/';
    GrowingAccount account(arguments[2].toInt(), QStringLiteral("42"), QStringLiteral("BenchToken.daily"),
                           arguments[3].toInt());
    WriteFile(folder + QStringLiteral("ca"), LoopbackServer::CaFile().toUtf8() + '\n');
    WriteFile(folder + QStringLiteral("port"), account.HostPort().toUtf8() + '\n');
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(arguments[4].toInt());
    int pages = -1;
    int media = -1;
    while (std::chrono::steady_clock::now() < end) {
        if (QFile::exists(folder + QStringLiteral("grow"))) {
            account.AddNew(2);
            QFile::remove(folder + QStringLiteral("grow"));
        }
        if (QFile budget(folder + QStringLiteral("budget")); budget.open(QIODevice::ReadOnly)) {
            account.RequestBudget(budget.readAll().trimmed().toInt(), 300);
            budget.remove();
        }
        if (account.PagesAskedInAll() != pages) {
            pages = account.PagesAskedInAll();
            WriteFile(folder + QStringLiteral("pages"), QByteArray::number(pages) + '\n');
        }
        if (account.MediaAskedInAll() != media) {
            media = account.MediaAskedInAll();
            WriteFile(folder + QStringLiteral("media"), QByteArray::number(media) + '\n');
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}
