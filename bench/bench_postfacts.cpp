// The cost per picture of putting a post's facts into a stored JPEG, in memory: encoding the
// blocks with exiv2, inserting them after SOI and APP0, both together, and hashing the result as
// it is written; and a video's sidecar. The picture is a 1080 × 1080 JPEG as the service serves.
#include "platform/files/ContentHash.h"
#include "platform/files/PostFacts.h"
#include "platform/media/PostFactsEmbedding.h"

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>

namespace {

QByteArray Picture()
{
    static const QByteArray bytes = [] {
        QImage image(1080, 1080, QImage::Format_RGB32);
        QPainter painter(&image);
        for (int y = 0; y < 1080; y += 12)
            for (int x = 0; x < 1080; x += 12)
                painter.fillRect(x, y, 12, 12, QColor::fromHsv((x * 7 + y * 3) % 360, 200, 100 + (x ^ y) % 150));
        painter.end();
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(85);
        writer.write(image);
        return out;
    }();
    return bytes;
}

kalvuna::PostFact Fact()
{
    QString caption = QStringLiteral("Grüße aus Köln 🌧️👩‍👩‍👧 #sommer #köln\n");
    while (caption.size() < 600)
        caption += QStringLiteral("Noch eine Zeile mit Umlauten, äöü ß, und einem Emoji 🎉\n");
    return {.address = QStringLiteral("https://cdn.example/v/t51/123_7.jpg"),
            .mediumId = QStringLiteral("17895695668004550"),
            .kind = kalvuna::MediumKind::Image,
            .postId = QStringLiteral("17841400008460056"),
            .time = QStringLiteral("2017-08-31T18:10:00+0000"),
            .permalink = QStringLiteral("https://www.instagram.com/p/BYaFzk-F7Yp/"),
            .albumPosition = QStringLiteral("2/3"),
            .caption = caption};
}

void EncodeBlocks(benchmark::State &state)
{
    const kalvuna::PostFact fact = Fact();
    for (auto _ : state)
        benchmark::DoNotOptimize(kalvuna::EncodeFactBlocks(fact));
}

void InsertBlocks(benchmark::State &state)
{
    const QByteArray jpeg = Picture();
    const kalvuna::FactBlocks blocks = kalvuna::EncodeFactBlocks(Fact());
    for (auto _ : state)
        benchmark::DoNotOptimize(kalvuna::InsertFactBlocks(jpeg, blocks));
    state.SetBytesProcessed(state.iterations() * jpeg.size());
    state.counters["picture_bytes"] = double(jpeg.size());
}

// What the work of the downloader does with one picture, hash included.
void EmbedAndHash(benchmark::State &state)
{
    const QByteArray jpeg = Picture();
    const kalvuna::PostFact fact = Fact();
    for (auto _ : state) {
        const std::optional<QByteArray> stored = kalvuna::EmbedPostFacts(jpeg, fact);
        benchmark::DoNotOptimize(kalvuna::Sha256Of(*stored));
    }
    state.SetBytesProcessed(state.iterations() * jpeg.size());
}

// The hash alone, which every stored file costs, with facts or without.
void HashOnly(benchmark::State &state)
{
    const QByteArray jpeg = Picture();
    for (auto _ : state)
        benchmark::DoNotOptimize(kalvuna::Sha256Of(jpeg));
    state.SetBytesProcessed(state.iterations() * jpeg.size());
}

void Sidecar(benchmark::State &state)
{
    kalvuna::PostFact fact = Fact();
    fact.kind = kalvuna::MediumKind::Video;
    for (auto _ : state)
        benchmark::DoNotOptimize(kalvuna::SidecarXmp(fact));
}

BENCHMARK(EncodeBlocks)->Unit(benchmark::kMicrosecond);
BENCHMARK(InsertBlocks)->Unit(benchmark::kMicrosecond);
BENCHMARK(EmbedAndHash)->Unit(benchmark::kMicrosecond);
BENCHMARK(HashOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(Sidecar)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
