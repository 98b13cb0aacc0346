/*
 * Helpers for picture tests. They build JPEG bytes in memory, count the rows of an image that hold
 * dark pixels, and read the gallery model's text row by row. OpenedFiles also sends file URLs
 * handed to QDesktopServices to its Open slot, for as long as it exists.
 */
#include "tests/support/Pictures.h"

#include "ui/ImageGallery.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QImage>
#include <QImageWriter>

namespace kalvuna::test {

QByteArray JpegOf(QColor color, QSize size, bool progressive)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(progressive);
    // qFatal ends the test at once, so callers never get empty bytes.
    if (!writer.write(image))
        qFatal("cannot make a JPEG: %s", qPrintable(writer.errorString()));
    return bytes;
}

int InkRows(const QImage &image)
{
    int rows = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // A gray level below 160 counts as ink, and each row is counted once, at its first
            // dark pixel. Dark text on rows 3 to 5 of a 10-row image gives 3.
            if (qGray(image.pixel(x, y)) < 160) {
                ++rows;
                break;
            }
        }
    }
    return rows;
}

QStringList NumbersShown(const ImageGallery &gallery)
{
    QStringList numbers;
    const QAbstractListModel *pictures = gallery.Pictures();
    for (int row = 0; row < pictures->rowCount(); ++row)
        numbers.append(pictures->index(row).data().toString());
    return numbers;
}

OpenedFiles::OpenedFiles()
{
    // The slot is named by a string, so Open has to stay a slot under exactly that name.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "Open");
}

OpenedFiles::~OpenedFiles()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

} // namespace kalvuna::test
