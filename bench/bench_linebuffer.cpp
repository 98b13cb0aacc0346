#include "platform/LineBuffer.h"

#include <benchmark/benchmark.h>

using kalvuna::LineBuffer;

namespace {

QString Address(int i)
{
    return QStringLiteral("https://scontent.example/t51.2885-15/e35/%1_7.jpg").arg(i);
}

// Reads every line, as the download command does.
qsizetype ReadEveryLine(const LineBuffer &buffer)
{
    qsizetype total = 0;
    const qsizetype count = buffer.Count();
    for (qsizetype i = 0; i < count; ++i)
        total += buffer.Line(i).size();
    return total;
}

// Builds a list line by line, as the crawl does, then reads every line back.
void BuildAndRead(benchmark::State &state)
{
    const int lines = static_cast<int>(state.range(0));
    std::vector<QString> addresses;
    for (int i = 0; i < lines; ++i)
        addresses.push_back(Address(i));
    for (auto _ : state) {
        LineBuffer buffer;
        for (const QString &address : addresses)
            buffer.Append(address);
        benchmark::DoNotOptimize(ReadEveryLine(buffer));
    }
    state.SetItemsProcessed(state.iterations() * lines);
}

// Reads every line of a text that was set whole (the index is built once, on the first read).
void IndexAndRead(benchmark::State &state)
{
    const int lines = static_cast<int>(state.range(0));
    LineBuffer source;
    for (int i = 0; i < lines; ++i)
        source.Append(Address(i));
    const QString text = source.Text();
    for (auto _ : state) {
        LineBuffer buffer(text);
        benchmark::DoNotOptimize(ReadEveryLine(buffer));
    }
    state.SetItemsProcessed(state.iterations() * lines);
}

} // namespace

BENCHMARK(BuildAndRead)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(IndexAndRead)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
