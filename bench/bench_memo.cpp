#include "platform/LineBuffer.h"
#include "platform/ui/Controls.h"

#include <QApplication>

#include <benchmark/benchmark.h>

using kalvuna::LineBuffer;
using kalvuna::Memo;

namespace {

// The list as a crawl leaves it: one image address a line.
QString ListOf(int lines)
{
    LineBuffer buffer;
    for (int i = 0; i < lines; ++i)
        buffer.Append(QStringLiteral("https://scontent.example/t51.2885-15/e35/%1_7.jpg").arg(i));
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

} // namespace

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
