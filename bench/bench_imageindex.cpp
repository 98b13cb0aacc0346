// The picture index of a folder of 40 000 recorded pictures: loading it, and looking up every
// key, as "Neue Bilder ergänzen" does before its first transfer.
#include "downloader/ImageIndex.h"
#include "platform/files/ImageNames.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// Enough pictures that per-key cost dominates both loading and lookups.
constexpr int Records = 40'000;

// A program folder whose images/ holds the pictures, each recorded.
class RecordedFolder {
public:
    // The index is loaded before any picture exists. Each of the Records pictures is then written
    // as a small file and recorded under its key. A failed write or record stops the run.
    RecordedFolder()
    {
        QDir(dir_.path()).mkdir(QStringLiteral("images"));
        kalvuna::ImageIndex index(Path());
        index.Load();
        for (int i = 0; i < Records; ++i) {
            QFile file(Path() + QStringLiteral("images/") + kalvuna::ImageFileName(i));
            if (!file.open(QIODevice::WriteOnly) || file.write("picture") < 0)
                qFatal("cannot write %s", qPrintable(file.fileName()));
            file.close();
            if (!index.Record(Key(i), kalvuna::ImageFileName(i)))
                qFatal("cannot record %s", qPrintable(file.fileName()));
        }
    }
    // Ends with a slash, so relative names such as "images/..." are appended directly.
    QString Path() const { return dir_.path() + u'/'; }
    // Each number gets its own key, e.g. 3 gives "/v/t51.2885-15/3_7.jpg". BM_HoldsEveryKey
    // rebuilds the same keys to look them up.
    static QString Key(int i) { return QStringLiteral("/v/t51.2885-15/%1_7.jpg").arg(i); }

private:
    QTemporaryDir dir_;
};

const RecordedFolder &Folder()
{
    // Built once, on the first call by either benchmark and before its timed loop, then kept until
    // the program ends.
    static const RecordedFolder folder;
    return folder;
}

void BM_Load(benchmark::State &state)
{
    const RecordedFolder &folder = Folder();
    // Each iteration opens and loads a fresh index, so the whole load is timed. HighestNumber is
    // read so the load's result is used.
    for (auto _ : state) {
        kalvuna::ImageIndex index(folder.Path());
        index.Load();
        benchmark::DoNotOptimize(index.HighestNumber());
    }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_HoldsEveryKey(benchmark::State &state)
{
    const RecordedFolder &folder = Folder();
    // Loaded once outside the timed loop, so only the lookups are measured.
    kalvuna::ImageIndex index(folder.Path());
    index.Load();
    for (auto _ : state) {
        int held = 0;
        for (int i = 0; i < Records; ++i)
            held += index.Holds(RecordedFolder::Key(i));
        // Each held key adds one, so any total below Records means a recorded key was not found.
        if (held != Records)
            state.SkipWithError("a key is not held");
    }
}
BENCHMARK(BM_HoldsEveryKey)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
