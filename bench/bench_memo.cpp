#include "platform/LineBuffer.h"
#include "ui/Command.h"
#include "ui/Controls.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTextDocument>
#include <QThread>

#include <algorithm>

#include <benchmark/benchmark.h>

using kalvuna::LineBuffer;
using kalvuna::Memo;

namespace {

QString Address(int i)
{
    return QStringLiteral("https://scontent.example/t51.2885-15/e35/%1_7.jpg").arg(i);
}

// The list as a crawl leaves it: one image address a line.
QString ListOf(int lines)
{
    LineBuffer buffer;
    for (int i = 0; i < lines; ++i)
        buffer.Append(Address(i));
    return buffer.Text();
}

// The buffer's text turned into the view's.
void ToDisplay(benchmark::State &state)
{
    const QString text = ListOf(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Memo::ToDisplay(text).constData());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A shown Memo2 brought up to date with a new list, as when a crawl ends.
void ShowList(benchmark::State &state)
{
    const QString text = ListOf(static_cast<int>(state.range(0)));
    Memo memo;
    memo.ShowBothScrollBars();
    memo.resize(700, 200);
    memo.show();
    for (auto _ : state) {
        memo.Lines().SetText(text);
        memo.Synchronize();
        benchmark::DoNotOptimize(memo.document());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A crawl that fills a shown Memo2 while it runs: 20 lines a page, a page every millisecond (far
// faster than any server), the event loop pumped after each page as the crawl's waits do. Counted:
// the longest single pump (the list following the buffer happens in one), and the catch-up when
// the command ends.
void FollowCrawl(benchmark::State &state)
{
    const int total = static_cast<int>(state.range(0));
    double longestPauseMs = 0;
    double endMs = 0;
    for (auto _ : state) {
        Memo memo;
        memo.ShowBothScrollBars();
        memo.resize(700, 200);
        memo.show();
        QElapsedTimer clock;
        {
            kalvuna::CommandScope command;
            LineBuffer &lines = memo.Lines();
            lines.Clear();
            for (int i = 0; i < total;) {
                for (int j = 0; j < 20 && i < total; ++j, ++i)
                    lines.Append(Address(i));
                clock.start();
                QCoreApplication::processEvents();
                longestPauseMs = std::max(longestPauseMs, double(clock.nsecsElapsed()) / 1e6);
                QThread::msleep(1);
            }
            clock.start();
        }
        endMs = double(clock.nsecsElapsed()) / 1e6;
        if (memo.document()->blockCount() < total)
            state.SkipWithError("the list does not show every line");
    }
    state.counters["longest_pause_ms"] = longestPauseMs;
    state.counters["end_ms"] = endMs;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(FollowCrawl)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ToDisplay)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(ShowList)->Arg(100'000)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // Measured on the offscreen platform unless another is asked for.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
