#include "platform/LineBuffer.h"
#include "platform/files/TextFile.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include <sys/resource.h>

namespace {

constexpr qint64 FileBytes = 300'000'000;

long PeakRssKiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Writes head, then FileBytes of fill, then tail.
void WriteFile(const QString &path, const QByteArray &head, char fill, const QByteArray &tail)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(head) != head.size())
        qFatal("cannot write %s", qPrintable(path));
    const QByteArray block(1 << 20, fill);
    for (qint64 written = 0; written < FileBytes; written += block.size())
        file.write(block);
    file.write(tail);
}

// Loads the settings file's two lines as start-up does; reports the growth of the peak memory.
void Load(benchmark::State &state, const QByteArray &head, char fill, const QByteArray &tail)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("account.txt"));
    WriteFile(path, head, fill, tail);
    const long before = PeakRssKiB();
    for (auto _ : state)
        benchmark::DoNotOptimize(kalvuna::ReadLeadingLines(path, 2, kalvuna::LineBuffer::MaxLineLength));
    state.counters["peak_rss_growth_KiB"] = double(PeakRssKiB() - before);
}

// 300 MB of line feeds: the two lines are there after two bytes.
void LineFeeds(benchmark::State &state)
{
    Load(state, {}, '\n', {});
}

// A first line of 300 MB: all of it is read to find line 2, none of it beyond 4096 characters kept.
void LongFirstLine(benchmark::State &state)
{
    Load(state, "42", 'x', "\r\nfile-token\r\n");
}

} // namespace

BENCHMARK(LineFeeds)->Unit(benchmark::kMillisecond);
BENCHMARK(LongFirstLine)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
