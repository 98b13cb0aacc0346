#include "ui/ImageGallery.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/Pictures.h"
#include "tests/support/SpecialFile.h"
#include "tests/support/TempProgramDir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QtTest>

using namespace kalvuna;
using namespace kalvuna::test;

namespace {

using State = ImageFolderModel::State;

// A gallery on the folder "images" of a temporary program folder, shown at a fixed size.
class GalleryRig {
public:
    explicit GalleryRig(QSize size = {420, 300})
    {
        QDir().mkdir(dir.File(QStringLiteral("images")));
        gallery.resize(size);
    }
    void Put(int number, QColor color = Qt::red) const { Put(Name(number), JpegOf(color)); }
    void Put(const QString &name, const QByteArray &bytes) const { dir.Write(QStringLiteral("images/") + name, bytes); }
    QString Path(const QString &name) const { return dir.File(QStringLiteral("images/") + name); }
    static QString Name(int number) { return QStringLiteral("img_%1.jpg").arg(number); }

    bool Show()
    {
        gallery.SetFolder(dir.File(QStringLiteral("images")));
        gallery.show();
        return QTest::qWaitForWindowExposed(&gallery);
    }
    QStringList Numbers() const { return NumbersShown(gallery); }
    int Row(int number) const { return int(Numbers().indexOf(QString::number(number))); }
    State StateOf(int row) const { return Model()->ThumbnailState(row); }
    // The colour in the middle of a row's thumbnail.
    QColor Middle(int row) const
    {
        const QImage image = Model()->index(row).data(Qt::DecorationRole).value<QPixmap>().toImage();
        return image.pixelColor(image.rect().center());
    }
    ImageFolderModel *Model() const { return gallery.Pictures(); }

    TempProgramDir dir;
    ImageGallery gallery;
};

// The JPEG with the size its frame header declares changed: a few scans of a small picture that
// a decoder would spread over width × height pixels.
QByteArray DeclaringSize(QByteArray jpeg, int width, int height)
{
    for (qsizetype i = 2; i + 9 < jpeg.size(); ++i) {
        const auto marker = uchar(jpeg[i + 1]);
        if (uchar(jpeg[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
            jpeg[i + 5] = char(height >> 8);
            jpeg[i + 6] = char(height & 0xFF);
            jpeg[i + 7] = char(width >> 8);
            jpeg[i + 8] = char(width & 0xFF);
            return jpeg;
        }
    }
    qFatal("no frame header");
}

bool Near(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 && std::abs(a.blue() - b.blue()) < 24;
}

} // namespace

class TestImageGallery : public QObject {
    Q_OBJECT
private slots:
    void numberOrder_data();
    void numberOrder();
    void followsTheFolderWhileShown();
    void changesWhileHiddenShowNextTime();
    void replacedFileShowsItsNewPicture_data();
    void replacedFileShowsItsNewPicture();
    void filesThatAreNoPicture_data();
    void filesThatAreNoPicture();
    void decodesOnlyRowsNearTheView();
    void doubleClickOpensThePicture();
    void noViewerSaysSo();
    void costlyOrSpecialFiles_data();
    void costlyOrSpecialFiles();
    void manyArriveAtOnce();
};

void TestImageGallery::numberOrder_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("numbers");
    QTest::newRow("one, two and ten digits")
        << QStringList{"img_10.jpg", "img_2.jpg", "img_1234567890.jpg", "img_1.jpg", "img_99.jpg", "img_0.jpg"}
        << QStringList{"0", "1", "2", "10", "99", "1234567890"};
    QTest::newRow("beyond 64 bits")
        << QStringList{"img_100000000000000000000.jpg", "img_99999999999999999999.jpg", "img_3.jpg"}
        << QStringList{"3", "99999999999999999999", "100000000000000000000"};
    QTest::newRow("leading zeros sort by value") << QStringList{"img_010.jpg", "img_9.jpg", "img_10.jpg"}
                                                 << QStringList{"9", "010", "10"};
    QTest::newRow("other files left out")
        << QStringList{"img_3.jpg", "img_3.jpg.part", "img_4.jpgx5.part", "img_.jpg", "img_x.jpg", "IMG_5.JPG",
                       "img_6.JPG", "img_7.png", "img_-8.jpg", "img_9 .jpg", "index.txt", "img_1.jpg"}
        << QStringList{"1", "3"};
}

void TestImageGallery::numberOrder()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, numbers);
    GalleryRig rig;
    for (const QString &name : files)
        rig.Put(name, JpegOf(Qt::green));
    // A folder with a picture's name is no picture.
    QDir().mkdir(rig.Path(QStringLiteral("img_11.jpg")));
    QVERIFY(rig.Show());
    QCOMPARE(rig.Numbers(), numbers);
    QTRY_VERIFY(rig.gallery.ViewComplete());
    for (int row = 0; row < numbers.size(); ++row)
        QCOMPARE(rig.StateOf(row), ImageFolderModel::Ready);
}

void TestImageGallery::followsTheFolderWhileShown()
{
    GalleryRig rig;
    for (int number : {1, 2, 10})
        rig.Put(number);
    QVERIFY(rig.Show());
    QCOMPARE(rig.Numbers(), (QStringList{"1", "2", "10"}));

    // The download writes beside the target and renames; an image then arrives whole.
    rig.Put(QStringLiteral("img_3.jpg1f2e.part"), JpegOf(Qt::blue));
    QVERIFY(QFile::rename(rig.Path(QStringLiteral("img_3.jpg1f2e.part")), rig.Path(GalleryRig::Name(3))));
    QTRY_COMPARE(rig.Numbers(), (QStringList{"1", "2", "3", "10"}));
    QTRY_COMPARE(rig.StateOf(2), ImageFolderModel::Ready);
    QVERIFY(Near(rig.Middle(2), Qt::blue));

    QVERIFY(QFile::remove(rig.Path(GalleryRig::Name(2))));
    QTRY_COMPARE(rig.Numbers(), (QStringList{"1", "3", "10"}));
    QVERIFY(Near(rig.Middle(1), Qt::blue));

    // The whole folder emptied and refilled.
    for (int number : {1, 3, 10})
        QVERIFY(QFile::remove(rig.Path(GalleryRig::Name(number))));
    QTRY_COMPARE(rig.Numbers(), QStringList());
    rig.Put(12, Qt::yellow);
    QTRY_COMPARE(rig.Numbers(), QStringList{"12"});
    QTRY_COMPARE(rig.StateOf(0), ImageFolderModel::Ready);
}

void TestImageGallery::changesWhileHiddenShowNextTime()
{
    GalleryRig rig;
    rig.Put(1);
    rig.Put(5);
    QVERIFY(rig.Show());
    QCOMPARE(rig.Numbers(), (QStringList{"1", "5"}));
    rig.gallery.hide();
    QVERIFY(QFile::remove(rig.Path(GalleryRig::Name(1))));
    rig.Put(20);
    rig.gallery.show();
    QCOMPARE(rig.Numbers(), (QStringList{"5", "20"}));
    QTRY_VERIFY(rig.gallery.ViewComplete());
}

void TestImageGallery::replacedFileShowsItsNewPicture_data()
{
    QTest::addColumn<bool>("inPlace");
    QTest::newRow("renamed over the old file") << false;
    QTest::newRow("overwritten in place") << true;
}

void TestImageGallery::replacedFileShowsItsNewPicture()
{
    QFETCH(bool, inPlace);
    GalleryRig rig;
    rig.Put(0, Qt::red);
    rig.Put(1, Qt::red);
    QVERIFY(rig.Show());
    QTRY_COMPARE(rig.StateOf(1), ImageFolderModel::Ready);
    QVERIFY(Near(rig.Middle(1), Qt::red));

    const QByteArray blue = JpegOf(Qt::blue, {200, 100});
    if (inPlace) {
        rig.Put(GalleryRig::Name(1), blue);
    } else {
        rig.Put(QStringLiteral("new.part"), blue);
        QVERIFY(std::rename(qPrintable(rig.Path(QStringLiteral("new.part"))), qPrintable(rig.Path(GalleryRig::Name(1)))) == 0);
    }
    QTRY_VERIFY(Near(rig.Middle(1), Qt::blue));
    QVERIFY(Near(rig.Middle(0), Qt::red));
    QCOMPARE(rig.Numbers(), (QStringList{"0", "1"}));
}

void TestImageGallery::filesThatAreNoPicture_data()
{
    const QByteArray baseline = JpegOf(Qt::darkCyan, {640, 480});
    const QByteArray progressive = JpegOf(Qt::darkCyan, {640, 480}, true);
    QImage png(50, 50, QImage::Format_RGB32);
    png.fill(Qt::darkCyan);
    QByteArray pngBytes;
    QBuffer buffer(&pngBytes);
    buffer.open(QIODevice::WriteOnly);
    png.save(&buffer, "PNG");

    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("state");
    QTest::newRow("jpeg") << baseline << int(ImageFolderModel::Ready);
    QTest::newRow("progressive jpeg") << progressive << int(ImageFolderModel::Ready);
    QTest::newRow("jpeg with bytes after its end") << baseline + QByteArray(300, '\0') << int(ImageFolderModel::Ready);
    QTest::newRow("png under a jpg name") << pngBytes << int(ImageFolderModel::Ready);
    QTest::newRow("text") << QByteArray("<html>Not found</html>") << int(ImageFolderModel::Broken);
    QTest::newRow("empty") << QByteArray() << int(ImageFolderModel::Broken);
    QTest::newRow("jpeg cut in its scan") << baseline.left(baseline.size() / 2) << int(ImageFolderModel::Broken);
    QTest::newRow("jpeg cut before its end marker") << baseline.chopped(2) << int(ImageFolderModel::Broken);
    QTest::newRow("jpeg cut in its header") << baseline.left(300) << int(ImageFolderModel::Broken);
    QTest::newRow("progressive jpeg cut") << progressive.left(progressive.size() * 2 / 3) << int(ImageFolderModel::Broken);
    QTest::newRow("png cut") << pngBytes.left(pngBytes.size() / 2) << int(ImageFolderModel::Broken);
}

void TestImageGallery::filesThatAreNoPicture()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, state);
    GalleryRig rig;
    rig.Put(1, Qt::magenta);
    rig.Put(GalleryRig::Name(2), bytes);
    rig.Put(3, Qt::magenta);
    ModalWatcher watcher;
    QVERIFY(rig.Show());
    QTRY_VERIFY(rig.gallery.ViewComplete());
    QCOMPARE(int(rig.StateOf(1)), state);
    QCOMPARE(rig.StateOf(0), ImageFolderModel::Ready);
    QCOMPARE(rig.StateOf(2), ImageFolderModel::Ready);
    // A plain grey placeholder: the picture's colour is nowhere in it.
    if (state == ImageFolderModel::Broken)
        QVERIFY(!Near(rig.Middle(1), Qt::darkCyan));
    else
        QVERIFY(Near(rig.Middle(1), Qt::darkCyan));
    QTest::qWait(50);
    QVERIFY(watcher.Boxes().empty());
}

void TestImageGallery::decodesOnlyRowsNearTheView()
{
    GalleryRig rig({300, 200});
    const QByteArray picture = JpegOf(Qt::red, {64, 48});
    for (int number = 0; number < 300; ++number)
        rig.Put(GalleryRig::Name(number), picture);
    QVERIFY(rig.Show());
    QTRY_VERIFY(rig.gallery.ViewComplete());
    const auto [first, last] = rig.gallery.RowsInView();
    QCOMPARE(first, 0);
    QVERIFY(last > 0 && last < 20);
    QTest::qWait(200);
    // The screen after the view is read ahead; what lies far below is not.
    QTRY_COMPARE(rig.StateOf(2 * last + 1), ImageFolderModel::Ready);
    QCOMPARE(rig.StateOf(299), ImageFolderModel::Pending);
    QCOMPARE(rig.StateOf(150), ImageFolderModel::Pending);

    rig.gallery.verticalScrollBar()->setValue(rig.gallery.verticalScrollBar()->maximum());
    QTRY_VERIFY(rig.gallery.ViewComplete());
    QCOMPARE(rig.gallery.RowsInView().second, 299);
    QCOMPARE(rig.StateOf(299), ImageFolderModel::Ready);
    QCOMPARE(rig.StateOf(150), ImageFolderModel::Pending);
}

void TestImageGallery::doubleClickOpensThePicture()
{
    GalleryRig rig;
    rig.Put(4);
    rig.Put(7);
    OpenedFiles opened;
    QVERIFY(rig.Show());
    const QRect item = rig.gallery.visualRect(rig.Model()->index(1));
    // What the window system sends: a click, then the second press as a double click.
    QTest::mouseClick(rig.gallery.viewport(), Qt::LeftButton, {}, item.center());
    QVERIFY(opened.Urls().isEmpty());
    QTest::mouseDClick(rig.gallery.viewport(), Qt::LeftButton, {}, item.center());
    QCOMPARE(opened.Urls(), QList<QUrl>{QUrl::fromLocalFile(rig.Path(GalleryRig::Name(7)))});
}

void TestImageGallery::noViewerSaysSo()
{
    GalleryRig rig;
    rig.Put(4);
    // The offscreen platform has no program to open files with, as a desktop without xdg-open.
    ModalWatcher watcher;
    QVERIFY(rig.Show());
    const QRect item = rig.gallery.visualRect(rig.Model()->index(0));
    QTest::mouseClick(rig.gallery.viewport(), Qt::LeftButton, {}, item.center());
    QTest::mouseDClick(rig.gallery.viewport(), Qt::LeftButton, {}, item.center());
    QTRY_COMPARE(watcher.Texts(), QStringList{QStringLiteral("Für ") + rig.Path(GalleryRig::Name(4)) + QStringLiteral(" ist kein Programm zum Öffnen eingerichtet.")});
}

void TestImageGallery::costlyOrSpecialFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray progressive = JpegOf(Qt::darkCyan, {64, 64}, true);
    QTest::newRow("progressive jpeg declaring 20000 × 20000") << QString() << DeclaringSize(progressive, 20000, 20000);
    QTest::newRow("progressive jpeg declaring 40000 × 40000") << QString() << DeclaringSize(progressive, 40000, 40000);
    QTest::newRow("baseline jpeg declaring 5000 × 4000") << QString() << DeclaringSize(JpegOf(Qt::darkCyan, {64, 64}), 5000, 4000);
    QTest::newRow("fifo") << QStringLiteral("fifo") << QByteArray();
    QTest::newRow("link to a fifo") << QStringLiteral("link to fifo") << QByteArray();
    QTest::newRow("link to a device") << QStringLiteral("device link") << QByteArray();
    QTest::newRow("link to /proc/self/pagemap") << QStringLiteral("pagemap link") << QByteArray();
    QTest::newRow("socket") << QStringLiteral("socket") << QByteArray();
}

void TestImageGallery::costlyOrSpecialFiles()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, bytes);
    QElapsedTimer clock;
    {
        GalleryRig rig;
        rig.Put(1, Qt::magenta);
        const QString path = rig.Path(GalleryRig::Name(2));
        if (kind.isEmpty()) {
            rig.Put(GalleryRig::Name(2), bytes);
        } else if (kind == QLatin1String("link to fifo")) {
            MakeSpecialFile(rig.Path(QStringLiteral("fifo")), QStringLiteral("fifo"));
            QVERIFY(QFile::link(rig.Path(QStringLiteral("fifo")), path));
        } else if (kind == QLatin1String("pagemap link")) {
            QVERIFY(QFile::link(QStringLiteral("/proc/self/pagemap"), path));
        } else {
            MakeSpecialFile(path, kind);
        }
        rig.Put(3, Qt::magenta);
        clock.start();
        QVERIFY(rig.Show());
        QTRY_VERIFY_WITH_TIMEOUT(rig.gallery.ViewComplete(), 1000);
        const int row = rig.Row(2);
        if (row >= 0)
            QCOMPARE(rig.StateOf(row), ImageFolderModel::Broken);
        QCOMPARE(rig.StateOf(0), ImageFolderModel::Ready);
        // Requested again, as a scroll does, while the last decode may still be under way.
        rig.gallery.hide();
        rig.gallery.show();
        clock.start();
    }
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
}

void TestImageGallery::manyArriveAtOnce()
{
    GalleryRig rig({900, 900});
    QVERIFY(rig.Show());
    // Written beside their names first, then renamed all at once, as the downloads do.
    const QByteArray picture = JpegOf(Qt::blue, {320, 240});
    for (int number = 0; number < 64; ++number)
        rig.Put(GalleryRig::Name(number) + QStringLiteral(".part"), picture);
    QElapsedTimer clock;
    clock.start();
    for (int number = 0; number < 64; ++number)
        QVERIFY(QFile::rename(rig.Path(GalleryRig::Name(number) + QStringLiteral(".part")), rig.Path(GalleryRig::Name(number))));
    QTRY_COMPARE_WITH_TIMEOUT(rig.Numbers().size(), 64, 1000);
    QTRY_VERIFY_WITH_TIMEOUT(rig.gallery.ViewComplete(), 1000);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    const auto [first, last] = rig.gallery.RowsInView();
    QVERIFY(last - first > 30);
    QVERIFY(Near(rig.Middle(last), Qt::blue));
}

QTEST_MAIN(TestImageGallery)
#include "tst_imagegallery.moc"
