#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSize>
#include <QStringList>
#include <QUrl>

namespace kalvuna {
class ImageGallery;
}

namespace kalvuna::test {

// A JPEG of one colour, as a file's bytes; progressive ones are stored in several scans.
QByteArray JpegOf(QColor color, QSize size = {160, 120}, bool progressive = false);

// The rows of an image that hold some of a text's ink (dark pixels on a light background).
int InkRows(const QImage &image);

// The numbers under the gallery's pictures, in their order.
QStringList NumbersShown(const ImageGallery &gallery);

// Catches the file addresses handed to the desktop (QDesktopServices) while it lives, instead of
// starting a viewer or a file manager.
class OpenedFiles : public QObject {
    Q_OBJECT
public:
    OpenedFiles();
    ~OpenedFiles() override;
    const QList<QUrl> &Urls() const { return urls_; }

public slots:
    void Open(const QUrl &url) { urls_.append(url); }

private:
    QList<QUrl> urls_;
};

} // namespace kalvuna::test
