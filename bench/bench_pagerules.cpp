/*
 * Times the splitting of API answer pages and the removal of repeated lines from image-address
 * lists. SplitPage runs on made-up pages of about 1 and 16 MiB, built from repeated media entries
 * and kept per size, and CopyPage copies the same text as a baseline to compare it with.
 * RemoveDuplicates runs on lists of 10 000 to 1 000 000 addresses, a quarter of them repeats. Each
 * of its iterations resets and indexes the list with timing paused, so only the removal is
 * measured.
 */
#include "crawler/PageRules.h"
#include "crawler/RemoveDuplicates.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

using kalvuna::LineBuffer;

namespace {

// One media entry in the shape the API writes it: escaped slashes, several addresses, text.
QString MediaEntry(int i)
{
    // Every %1 takes the entry's number and every %2 the escaped CDN prefix, so each entry's
    // addresses and ids differ from every other entry's.
    const QString n = QString::number(i);
    const QString cdn = QStringLiteral("https:\\/\\/cdn.example.net\\/t51.2885-15\\/");
    return QStringLiteral("{\"attribution\":null,\"tags\":[\"sun\",\"sea\"],\"type\":\"image\","
                          "\"location\":{\"latitude\":48.1,\"name\":\"Place %1\",\"longitude\":11.5,\"id\":%1},"
                          "\"comments\":{\"count\":1,\"data\":[{\"created_time\":\"1400000%1\","
                          "\"text\":\"Nice one, see http:\\/\\/example.org\\/x?a=%1\\u0026b=2\","
                          "\"from\":{\"username\":\"user%1\",\"profile_picture\":\"%2profile_%1_75sq.jpg\","
                          "\"id\":\"%1\",\"full_name\":\"User %1\"},\"id\":\"9%1\"}]},\"filter\":\"Normal\","
                          "\"created_time\":\"1400000%1\",\"link\":\"https:\\/\\/example.com\\/p\\/a%1\\/\","
                          "\"likes\":{\"count\":3,\"data\":[]},\"images\":{"
                          "\"low_resolution\":{\"url\":\"%2s306x306\\/e15\\/10%1_6.jpg\",\"width\":306,\"height\":306},"
                          "\"thumbnail\":{\"url\":\"%2s150x150\\/e15\\/10%1_5.jpg\",\"width\":150,\"height\":150},"
                          "\"standard_resolution\":{\"url\":\"%2e15\\/10%1_7.jpg\",\"width\":640,\"height\":640}},"
                          "\"users_in_photo\":[],\"caption\":{\"created_time\":\"1400000%1\","
                          "\"text\":\"A day at the sea #sun #sea \\u00e4\",\"id\":\"8%1\"},"
                          "\"user_has_liked\":false,\"id\":\"%1_42\",\"user\":{\"username\":\"account42\","
                          "\"website\":\"\",\"profile_picture\":\"%2profile_42_75sq.jpg\","
                          "\"full_name\":\"Account 42\",\"bio\":\"\",\"id\":\"42\"}}")
        .arg(n, cdn);
}

// A page of about `size` characters, with the pagination marker in front.
QString MakePage(qsizetype size)
{
    QString page =
        QStringLiteral("{\"pagination\":{\"next_url\":\"https:\\/\\/api.example.com\\/v1\\/users\\/42\\/media\\/"
                       "recent?access_token=42.abc\\u0026max_id=1_42\",\"next_max_id\":\"1_42\"},"
                       "\"meta\":{\"code\":200},\"data\":[");
    // Entries are added while the page is still short, so it overshoots the size by up to one
    // entry plus the closing "]}". Commas go only between entries.
    for (int i = 0; page.size() < size; ++i) {
        if (i > 0)
            page += u',';
        page += MediaEntry(i);
    }
    page += QStringLiteral("]}");
    return page;
}

const QString &Page(qsizetype mebibytes)
{
    // Slots are indexed by the size in MiB, so 0 to 16 fit, covering the arguments 1 and 16. An
    // empty slot means the page is not built yet. It is built on the first call, which comes
    // before the timed loop.
    static QString pages[17];
    QString &page = pages[mebibytes];
    if (page.isEmpty())
        page = MakePage(mebibytes * 1024 * 1024);
    return page;
}

// Throughput counts characters of page text: the API's answers are ASCII, one byte each.
void SplitPage(benchmark::State &state)
{
    const QString &page = Page(state.range(0));
    for (auto _ : state) {
        QString split = kalvuna::SplitPage(page);
        benchmark::DoNotOptimize(split.constData());
    }
    state.SetBytesProcessed(state.iterations() * page.size());
}

// The yardstick: a fresh copy of the same text.
void CopyPage(benchmark::State &state)
{
    const QString &page = Page(state.range(0));
    for (auto _ : state) {
        // Built from a pointer and a length, so the characters are copied rather than shared with
        // page.
        QString copy(page.constData(), page.size());
        benchmark::DoNotOptimize(copy.constData());
    }
    state.SetBytesProcessed(state.iterations() * page.size());
}

// A list of image addresses of which a quarter repeat earlier ones, in random places.
QString MakeList(qsizetype lines)
{
    // Seeded with the line count, so each size gets the same list on every run.
    std::mt19937 random(static_cast<unsigned>(lines));
    // For 100 000 lines, the numbers 0 to 74 999 appear once each. 25 000 more are picked at
    // random among them, and the shuffle scatters the repeats through the list.
    const qsizetype distinct = lines - lines / 4;
    std::vector<qsizetype> order;
    order.reserve(static_cast<std::size_t>(lines));
    for (qsizetype i = 0; i < distinct; ++i)
        order.push_back(i);
    std::uniform_int_distribution<qsizetype> pick(0, distinct - 1);
    while (static_cast<qsizetype>(order.size()) < lines)
        order.push_back(pick(random));
    std::shuffle(order.begin(), order.end(), random);
    LineBuffer list;
    for (const qsizetype i : order)
        list.Append(QStringLiteral("https://cdn.example.net/t51.2885-15/e15/%1_42_7.jpg").arg(i));
    return list.Text();
}

void RemoveDuplicates(benchmark::State &state)
{
    const QString text = MakeList(state.range(0));
    LineBuffer lines;
    for (auto _ : state) {
        // The list is set again each iteration, because RemoveDuplicates works on the list it is
        // given.
        state.PauseTiming();
        // A list that a crawl built holds its text alone and is already indexed.
        lines.SetText(QString(text.constData(), text.size()));
        // Reading the count builds the line index here, outside the timed part.
        lines.Count();
        state.ResumeTiming();
        kalvuna::RemoveDuplicates(lines);
        benchmark::DoNotOptimize(lines.TextRef().constData());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // Together with Complexity(oN), this lets the library fit the time against the number of
    // lines.
    state.SetComplexityN(state.range(0));
}

} // namespace

BENCHMARK(SplitPage)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyPage)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(RemoveDuplicates)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

BENCHMARK_MAIN();
