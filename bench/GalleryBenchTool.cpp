// Helper of bench_gallery.sh.
//   make <program dir> <count> <bytes>  fills <program dir>/images with <count> JPEGs of about
//                                       <bytes> each: a few distinct noisy pictures, written once
//                                       and hard-linked to the other names.
//   first <program dir>                 opens the main window on the folder, shows the "Bilder"
//                                       tab and reports the time until the first screen of
//                                       thumbnails is decoded.
//   scroll <program dir>                the same, then scrolls through every row a screen at a
//                                       time and reports the peak resident memory.
#include "app/Unit1.h"
#include "ui/ImageGallery.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTabWidget>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>

using namespace kalvuna;

namespace {

constexpr int Distinct = 8;

// A picture like a photograph of a busy scene: a colour gradient under noise of the given
// strength, so that its JPEG size can be steered.
QByteArray NoisyJpeg(int seed, int noise)
{
    QImage image(2048, 1536, QImage::Format_RGB32);
    QRandomGenerator random{quint32(seed)};
    const QColor base = QColor::fromHsv((seed * 47) % 360, 160, 200);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            auto channel = [&](int value) {
                return std::clamp(value * (x + y + 1024) / 4608 + int(random.bounded(2 * noise + 1)) - noise, 0, 255);
            };
            line[x] = qRgb(channel(base.red()), channel(base.green()), channel(base.blue()));
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(85);
    writer.write(image);
    return bytes;
}

int Make(const QString &programDir, int count, qint64 bytes)
{
    const QString images = programDir + QStringLiteral("/images");
    if (!QDir().mkpath(images))
        return 1;
    // The noise that gives the wanted size, found on the first picture.
    int low = 0;
    int high = 96;
    while (low < high) {
        const int middle = (low + high) / 2;
        NoisyJpeg(0, middle).size() < bytes ? low = middle + 1 : high = middle;
    }
    std::vector<std::filesystem::path> originals;
    for (int i = 0; i < Distinct && i < count; ++i) {
        const QString path = images + QStringLiteral("/img_%1.jpg").arg(i);
        QFile file(path);
        const QByteArray jpeg = NoisyJpeg(i, low);
        if (!file.open(QIODevice::WriteOnly) || file.write(jpeg) != jpeg.size())
            return 1;
        originals.push_back(QFileInfo(path).filesystemFilePath());
        std::printf("picture %d: %lld bytes\n", i, qint64(jpeg.size()));
    }
    for (int i = Distinct; i < count; ++i) {
        const std::filesystem::path link =
            QFileInfo(images + QStringLiteral("/img_%1.jpg").arg(i)).filesystemFilePath();
        std::error_code error;
        std::filesystem::create_hard_link(originals[size_t(i % Distinct)], link, error);
        if (error && !std::filesystem::copy_file(originals[size_t(i % Distinct)], link, error))
            return 1;
    }
    return 0;
}

// Runs the event loop until the rows in view are decoded; false after a minute.
bool WaitForView(ImageGallery *gallery)
{
    if (gallery->ViewComplete())
        return true;
    QEventLoop loop;
    QObject::connect(gallery, &ImageGallery::ViewCompleted, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    return gallery->ViewComplete();
}

long PeakResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int View(const QString &programDir, bool scroll)
{
    FormOptions options;
    options.programDir = programDir;
    TForm1 form(options);
    form.show();
    QApplication::processEvents();
    std::printf("window shown: peak resident memory %ld KiB\n", PeakResidentKiB());

    QElapsedTimer clock;
    clock.start();
    form.PageControl1->setCurrentWidget(form.TabSheet2);
    ImageGallery *gallery = form.ImageGallery1;
    if (!WaitForView(gallery))
        return 1;
    const auto [first, last] = gallery->RowsInView();
    std::printf("tab shown to first screen of thumbnails: %.1f ms (%d rows listed, %d in view)\n",
                double(clock.nsecsElapsed()) / 1e6, gallery->Pictures()->rowCount(), last - first + 1);
    if (!scroll)
        return 0;

    clock.restart();
    QScrollBar *bar = gallery->verticalScrollBar();
    int screens = 1;
    while (bar->value() < bar->maximum()) {
        bar->setValue(bar->value() + bar->pageStep());
        QApplication::processEvents();
        if (!WaitForView(gallery))
            return 1;
        ++screens;
    }
    std::printf("scrolled through %d screens in %.1f s, %.1f ms a screen; last row in view %d\n", screens,
                double(clock.nsecsElapsed()) / 1e9, double(clock.nsecsElapsed()) / 1e6 / screens,
                gallery->RowsInView().second);
    std::printf("peak resident memory: %ld KiB (%.1f MiB)\n", PeakResidentKiB(), double(PeakResidentKiB()) / 1024);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 5 && args[1] == QLatin1String("make"))
        return Make(args[2], args[3].toInt(), args[4].toLongLong());
    if (args.size() == 3 && (args[1] == QLatin1String("first") || args[1] == QLatin1String("scroll")))
        return View(args[2], args[1] == QLatin1String("scroll"));
    std::fprintf(stderr, "usage: gallery_bench_tool make <program dir> <count> <bytes> | first|scroll <program dir>\n");
    return 2;
}
