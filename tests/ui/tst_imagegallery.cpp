/*
 * Tests the image gallery, its folder model and the XMP reading behind its tooltips. GalleryRig
 * makes an images folder in a temporary program folder, writes JPEGs or raw bytes into it, points
 * the gallery at it and reads back the numbers listed, each row's thumbnail state and the colour
 * at a thumbnail's middle. Free helpers forge JPEGs with false frame sizes, build XMP packets in
 * an attribute and an element layout, and splice a packet into a JPEG as an APP1 segment. Tests
 * cover ordering, following the folder, broken and special files, decoding near the view, opening,
 * tooltips, video stills, keys, accessibility, pixel ratio and teardown during decoding.
 */
#include "platform/media/PostFactsEmbedding.h"
#include "platform/media/XmpFacts.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/Pictures.h"
#include "tests/support/PoolGate.h"
#include "tests/support/SpecialFile.h"
#include "tests/support/TempProgramDir.h"
#include "ui/Fonts.h"
#include "ui/ImageGallery.h"
#include "ui/private/ImageFolderModel.h"

#include <QAccessible>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHelpEvent>
#include <QLabel>
#include <QProcess>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTextDocument>
#include <QToolTip>
#include <QtTest>

using namespace kalvuna;
using namespace kalvuna::test;

namespace {

using State = ImageFolderModel::State;

// A gallery on the folder "images" of a temporary program folder, shown at a fixed size.
class GalleryRig {
public:
    // The images folder is made first, since Show points the gallery at it; the size fixes how
    // many tiles fit.
    explicit GalleryRig(QSize size = {420, 300})
    {
        QDir().mkdir(dir.File(QStringLiteral("images")));
        gallery.resize(size);
    }
    // Writes a JPEG of the colour as img_<number>.jpg.
    void Put(int number, QColor color = Qt::red) const { Put(Name(number), JpegOf(color)); }
    void Put(const QString &name, const QByteArray &bytes) const { dir.Write(QStringLiteral("images/") + name, bytes); }
    QString Path(const QString &name) const { return dir.File(QStringLiteral("images/") + name); }
    static QString Name(int number) { return QStringLiteral("img_%1.jpg").arg(number); }

    // The folder is set before the gallery is shown; the result tells whether the window got
    // exposed, which every test checks.
    bool Show()
    {
        gallery.SetFolder(dir.File(QStringLiteral("images")));
        gallery.show();
        return QTest::qWaitForWindowExposed(&gallery);
    }
    QStringList Numbers() const { return NumbersShown(gallery); }
    // -1 when the number is not listed.
    int Row(int number) const { return int(Numbers().indexOf(QString::number(number))); }
    State StateOf(int row) const { return Model()->ThumbnailState(row); }
    // The colour in the middle of a row's thumbnail.
    QColor Middle(int row) const
    {
        // Reads the DecorationRole pixmap, so a placeholder and a decoded picture are told apart
        // by colour.
        const QImage image = Model()->index(row).data(Qt::DecorationRole).value<QPixmap>().toImage();
        return image.pixelColor(image.rect().center());
    }
    // Pictures() returns the model as its base type; the cast takes it to be the ImageFolderModel.
    ImageFolderModel *Model() const { return static_cast<ImageFolderModel *>(gallery.Pictures()); }

    TempProgramDir dir;
    ImageGallery gallery;
};

// The JPEG with the size its frame header declares changed: a few scans of a small picture that
// a decoder would spread over width × height pixels.
QByteArray DeclaringSize(QByteArray jpeg, int width, int height)
{
    // Starts past the two SOI bytes; i + 9 < size keeps every byte up to i + 8, the end of the
    // width field, inside the array.
    for (qsizetype i = 2; i + 9 < jpeg.size(); ++i) {
        const auto marker = uchar(jpeg[i + 1]);
        // A start-of-frame marker, baseline or progressive; after it come a two-byte length, one
        // precision byte, then height and width, each big-endian.
        if (uchar(jpeg[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
            // E.g. a width of 20000 is 0x4E20, written as 0x4E then 0x20; only the first frame
            // header found is changed.
            jpeg[i + 5] = char(height >> 8);
            jpeg[i + 6] = char(height & 0xFF);
            jpeg[i + 7] = char(width >> 8);
            jpeg[i + 8] = char(width & 0xFF);
            return jpeg;
        }
    }
    // qFatal ends the whole test program, not only this row, when no frame header is found.
    qFatal("no frame header");
}

bool Near(QColor a, QColor b)
{
    // Within 23 per channel, room for JPEG compression and scaling to shift a flat colour.
    return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 &&
           std::abs(a.blue() - b.blue()) < 24;
}

// A packet as exiv2's XmpParser::encode writes the program's facts: the plain ones as attributes
// of rdf:Description, the caption and the title as rdf:Alt elements.
QByteArray AttributePacket(const QString &caption, const QString &created, const QString &identifier,
                           const QString &title = QString())
{
    QString packet = QStringLiteral("<?xpacket begin=\"\uFEFF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                                    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"XMP Core 4.4.0-Exiv2\">\n"
                                    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
                                    "  <rdf:Description rdf:about=\"\"\n"
                                    "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
                                    "    xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"\n"
                                    "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
                                    "   dc:source=\"https://www.instagram.com/p/Cx1/\"\n"
                                    "   dc:identifier=\"%2\"\n"
                                    "   photoshop:DateCreated=\"%1\"\n"
                                    "   xmp:CreatorTool=\"Kalvuna\">\n"
                                    "   <dc:description>\n    <rdf:Alt>\n     <rdf:li "
                                    "xml:lang=\"x-default\">%3</rdf:li>\n    </rdf:Alt>\n   </dc:description>\n");
    // arg with three strings fills the lowest markers in order: %1 takes created, %2 identifier
    // and %3 caption. Newlines in the caption become &#xA; references, so the reader has to turn
    // them back into line breaks for the captions compared in xmpFacts.
    packet = packet.arg(created.toHtmlEscaped(), identifier.toHtmlEscaped(),
                        caption.toHtmlEscaped().replace(u'\n', QStringLiteral("&#xA;")));
    // The title element is written only for a non-empty title, so calls without one leave it out
    // entirely.
    if (!title.isEmpty())
        packet += QStringLiteral("   <dc:title>\n    <rdf:Alt>\n     <rdf:li xml:lang=\"x-default\">%1</rdf:li>\n    "
                                 "</rdf:Alt>\n   </dc:title>\n")
                      .arg(title.toHtmlEscaped());
    // 2048 spaces before the closing processing instruction, padding the reader must pass over.
    packet += QStringLiteral("  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n") + QString(2048, u' ') +
              QStringLiteral("\n<?xpacket end=\"w\"?>");
    return packet.toUtf8();
}

// The same facts as elements, one rdf:Description per namespace, as exiftool writes a sidecar.
QByteArray ElementPacket(const QString &caption, const QString &created, const QString &identifier)
{
    // Here %1 is the caption, %2 created and %3 the identifier; caption newlines stay raw in the
    // element text, unlike in AttributePacket.
    return QStringLiteral(
               "<?xpacket begin='\uFEFF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
               "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n<rdf:RDF "
               "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
               " <rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>\n"
               "  <dc:description>\n   <rdf:Alt>\n    <rdf:li xml:lang='x-default'>%1</rdf:li>\n   </rdf:Alt>\n  "
               "</dc:description>\n"
               "  <dc:identifier>%3</dc:identifier>\n  <dc:source>https://www.instagram.com/p/Cx1/</dc:source>\n"
               " </rdf:Description>\n"
               " <rdf:Description rdf:about='' xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/'>\n"
               "  <photoshop:DateCreated>%2</photoshop:DateCreated>\n </rdf:Description>\n"
               " <rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/'>\n"
               "  <xmp:CreatorTool>Kalvuna</xmp:CreatorTool>\n </rdf:Description>\n"
               "</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end='w'?>")
        .arg(caption.toHtmlEscaped(), created.toHtmlEscaped(), identifier.toHtmlEscaped())
        .toUtf8();
}

// The JPEG with an XMP segment after its SOI and APP0, where the downloads put the facts.
QByteArray WithXmp(const QByteArray &jpeg, const QByteArray &packet)
{
    // Starts after SOI; when an APP0 segment follows, skips its marker and its length, which
    // counts its own two length bytes. A length of 16 puts the insertion at 2 + 2 + 16 = 20.
    qsizetype at = 2;
    if (uchar(jpeg[2]) == 0xFF && uchar(jpeg[3]) == 0xE0)
        at += 2 + ((uchar(jpeg[4]) << 8) | uchar(jpeg[5]));
    // The 28-character namespace with its terminating NUL, 29 bytes, then the packet.
    const QByteArray payload = QByteArray("http://ns.adobe.com/xap/1.0/", 29) + packet;
    QByteArray segment("\xFF\xE1");
    // The length field counts itself: a payload of 2500 bytes gives 2502, written big-endian as
    // 0x09 and 0xC6.
    segment.append(char((payload.size() + 2) >> 8)).append(char((payload.size() + 2) & 0xFF)).append(payload);
    return jpeg.left(at) + segment + jpeg.mid(at);
}

// What a tooltip says, as the reader sees it.
QString PlainText(const QString &richText)
{
    QTextDocument document;
    // Parsing the tooltip as HTML and taking its plain text compares what a reader sees: entities
    // become characters and tags vanish.
    document.setHtml(richText);
    return document.toPlainText();
}

// exiftool, the independent writer of a sidecar; empty when it is not installed.
QString Exiftool()
{
    // Searched on PATH; empty when not found there.
    return QStandardPaths::findExecutable(QStringLiteral("exiftool"));
}

// A video's bytes: the gallery never decodes them.
const QByteArray VideoBytes("\0\0\0\x18"
                            "ftypmp42\0\0\0\0mp42isom",
                            24);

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
    void xmpFacts_data();
    void xmpFacts();
    void xmpDates_data();
    void xmpDates();
    void toolTipText_data();
    void toolTipText();
    void toolTipShownOnHover();
    void videoTileShowsItsStill_data();
    void videoTileShowsItsStill();
    void videoFindsAStillThatComesLater();
    void focusFrameAndKeys_data();
    void focusFrameAndKeys();
    void enterOpensThroughTheOpener();
    void accessibleNames();
    void tilePixmapAtTheScreensRatio();
    void destroyedWhileDecoding_data();
    void destroyedWhileDecoding();
    void toolTipDrawsEveryRowOfItsGlyphs_data();
    void toolTipDrawsEveryRowOfItsGlyphs();
};

void TestImageGallery::numberOrder_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("numbers");
    // Numbers are compared by value, not as text, so 10 follows 2 and ten digits come last.
    QTest::newRow("one, two and ten digits")
        << QStringList{"img_10.jpg", "img_2.jpg", "img_1234567890.jpg", "img_1.jpg", "img_99.jpg", "img_0.jpg"}
        << QStringList{"0", "1", "2", "10", "99", "1234567890"};
    // These sort by value as well, so the order holds beyond what a 64-bit integer can hold.
    QTest::newRow("beyond 64 bits") << QStringList{"img_100000000000000000000.jpg", "img_99999999999999999999.jpg",
                                                   "img_3.jpg"}
                                    << QStringList{"3", "99999999999999999999", "100000000000000000000"};
    // 010 and 10 have the same value; the expected order puts 010 first.
    QTest::newRow("leading zeros sort by value")
        << QStringList{"img_010.jpg", "img_9.jpg", "img_10.jpg"} << QStringList{"9", "010", "10"};
    // Only lowercase img_<digits>.jpg counts: other cases, extensions, suffixes, a minus, a space
    // or no digits leave a file out.
    QTest::newRow("other files left out")
        << QStringList{"img_3.jpg", "img_3.jpg.part", "img_4.jpgx5.part", "img_.jpg",   "img_x.jpg", "IMG_5.JPG",
                       "img_6.JPG", "img_7.png",      "img_-8.jpg",       "img_9 .jpg", "index.txt", "img_1.jpg"}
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
    // Every listed row must end Ready once the view is complete.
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
    // Rows follow the values 1, 2, 3, 10, so number 3 is row 2.
    QTRY_COMPARE(rig.StateOf(2), ImageFolderModel::Ready);
    QVERIFY(Near(rig.Middle(2), Qt::blue));

    QVERIFY(QFile::remove(rig.Path(GalleryRig::Name(2))));
    QTRY_COMPARE(rig.Numbers(), (QStringList{"1", "3", "10"}));
    // With 2 gone, number 3 moves to row 1 and its blue thumbnail goes with it.
    QVERIFY(Near(rig.Middle(1), Qt::blue));

    // The whole folder emptied and refilled.
    for (int number : {1, 3, 10})
        QVERIFY(QFile::remove(rig.Path(GalleryRig::Name(number))));
    QTRY_COMPARE(rig.Numbers(), QStringList());
    rig.Put(12, Qt::yellow);
    // A folder emptied completely still picks up new files.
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
    // Hidden before the folder changes, so the change has to be taken up when it is shown again.
    rig.gallery.hide();
    QVERIFY(QFile::remove(rig.Path(GalleryRig::Name(1))));
    rig.Put(20);
    rig.gallery.show();
    // QCOMPARE, not QTRY: the listing is right as soon as the gallery is shown again.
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

    // A different size as well as a colour, so the replacement differs in more than its pixel
    // data.
    const QByteArray blue = JpegOf(Qt::blue, {200, 100});
    if (inPlace) {
        rig.Put(GalleryRig::Name(1), blue);
    } else {
        rig.Put(QStringLiteral("new.part"), blue);
        // std::rename replaces the existing file, whereas QFile::rename fails when the target
        // exists.
        QVERIFY(std::rename(qPrintable(rig.Path(QStringLiteral("new.part"))),
                            qPrintable(rig.Path(GalleryRig::Name(1)))) == 0);
    }
    QTRY_VERIFY(Near(rig.Middle(1), Qt::blue));
    // The neighbour keeps its red thumbnail: only the replaced row shows the new picture.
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
    // The PNG is encoded into memory through a QBuffer, to be written under a .jpg name.
    QBuffer buffer(&pngBytes);
    buffer.open(QIODevice::WriteOnly);
    png.save(&buffer, "PNG");

    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("state");
    QTest::newRow("jpeg") << baseline << int(ImageFolderModel::Ready);
    QTest::newRow("progressive jpeg") << progressive << int(ImageFolderModel::Ready);
    // Bytes after a complete picture do no harm; any cut, even of only the last two bytes, makes
    // the file Broken.
    QTest::newRow("jpeg with bytes after its end") << baseline + QByteArray(300, '\0') << int(ImageFolderModel::Ready);
    QTest::newRow("png under a jpg name") << pngBytes << int(ImageFolderModel::Ready);
    QTest::newRow("text") << QByteArray("<html>Not found</html>") << int(ImageFolderModel::Broken);
    QTest::newRow("empty") << QByteArray() << int(ImageFolderModel::Broken);
    QTest::newRow("jpeg cut in its scan") << baseline.left(baseline.size() / 2) << int(ImageFolderModel::Broken);
    QTest::newRow("jpeg cut before its end marker") << baseline.chopped(2) << int(ImageFolderModel::Broken);
    QTest::newRow("jpeg cut in its header") << baseline.left(300) << int(ImageFolderModel::Broken);
    QTest::newRow("progressive jpeg cut")
        << progressive.left(progressive.size() * 2 / 3) << int(ImageFolderModel::Broken);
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
    // Made before Show so any message box the gallery opens is recorded; none may appear.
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
    // Gives a box that would come late time to show before the check.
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
    // At 300 × 200 the view holds fewer than 20 tiles.
    QVERIFY(last > 0 && last < 20);
    QTest::qWait(200);
    // The screen after the view is read ahead; what lies far below is not.
    QTRY_COMPARE(rig.StateOf(2 * last + 1), ImageFolderModel::Ready);
    QCOMPARE(rig.StateOf(299), ImageFolderModel::Pending);
    QCOMPARE(rig.StateOf(150), ImageFolderModel::Pending);

    // A jump to the bottom decodes there; row 150, passed over, stays Pending.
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
    // Row 1 is number 7, as rows follow the values 4 and 7.
    const QRect item = rig.gallery.visualRect(rig.Model()->index(1));
    // What the window system sends: a click, then the second press as a double click.
    QTest::mouseClick(rig.gallery.viewport(), Qt::LeftButton, {}, item.center());
    // One click only selects; nothing is opened yet.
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
    // The message names the file's full path.
    QTRY_COMPARE(watcher.Texts(), QStringList{QStringLiteral("Für ") + rig.Path(GalleryRig::Name(4)) +
                                              QStringLiteral(" ist kein Programm zum Öffnen eingerichtet.")});
}

void TestImageGallery::costlyOrSpecialFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray progressive = JpegOf(Qt::darkCyan, {64, 64}, true);
    // 20000 × 20000 declares 400 million pixels with only a small picture's scans behind it; the
    // gallery must still finish within the bound below.
    QTest::newRow("progressive jpeg declaring 20000 × 20000") << QString() << DeclaringSize(progressive, 20000, 20000);
    QTest::newRow("progressive jpeg declaring 40000 × 40000") << QString() << DeclaringSize(progressive, 40000, 40000);
    QTest::newRow("baseline jpeg declaring 5000 × 4000")
        << QString() << DeclaringSize(JpegOf(Qt::darkCyan, {64, 64}), 5000, 4000);
    // Files whose reads can block or never end, made by MakeSpecialFile or as symbolic links
    // below.
    QTest::newRow("fifo") << QStringLiteral("fifo") << QByteArray();
    QTest::newRow("link to a fifo") << QStringLiteral("link to fifo") << QByteArray();
    QTest::newRow("link to a device") << QStringLiteral("device link") << QByteArray();
    // A symbolic link to the process's own pagemap under /proc.
    QTest::newRow("link to /proc/self/pagemap") << QStringLiteral("pagemap link") << QByteArray();
    QTest::newRow("socket") << QStringLiteral("socket") << QByteArray();
}

void TestImageGallery::costlyOrSpecialFiles()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, bytes);
    // Started at Show and again just before the rig leaves scope, so the last check times the
    // gallery's destruction.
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
        // A read of such a file never ends: a bound far above a busy sanitizer build's time shows it.
        QTRY_VERIFY_WITH_TIMEOUT(rig.gallery.ViewComplete(), 10000);
        const int row = rig.Row(2);
        // Row is -1 when the file is not listed; if it is listed it must be Broken.
        if (row >= 0)
            QCOMPARE(rig.StateOf(row), ImageFolderModel::Broken);
        QCOMPARE(rig.StateOf(0), ImageFolderModel::Ready);
        // Requested again, as a scroll does, while the last decode may still be under way.
        rig.gallery.hide();
        rig.gallery.show();
        clock.start();
    }
    // Measured from the second start: tearing down must not wait for a read that never ends.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
}

void TestImageGallery::manyArriveAtOnce()
{
    // A 900 × 900 gallery shows more than 30 tiles at once.
    GalleryRig rig({900, 900});
    QVERIFY(rig.Show());
    // Written beside their names first, then renamed all at once, as the downloads do.
    const QByteArray picture = JpegOf(Qt::blue, {320, 240});
    for (int number = 0; number < 64; ++number)
        rig.Put(GalleryRig::Name(number) + QStringLiteral(".part"), picture);
    QElapsedTimer clock;
    clock.start();
    for (int number = 0; number < 64; ++number)
        QVERIFY(QFile::rename(rig.Path(GalleryRig::Name(number) + QStringLiteral(".part")),
                              rig.Path(GalleryRig::Name(number))));
    // Each check has 1 s, and the clock below bounds the whole arrival and decoding by the same 1
    // s.
    QTRY_COMPARE_WITH_TIMEOUT(rig.Numbers().size(), 64, 1000);
    QTRY_VERIFY_WITH_TIMEOUT(rig.gallery.ViewComplete(), 1000);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    const auto [first, last] = rig.gallery.RowsInView();
    QVERIFY(last - first > 30);
    // The last tile in view holds the decoded blue picture.
    QVERIFY(Near(rig.Middle(last), Qt::blue));
}

void TestImageGallery::xmpFacts_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<bool>("read");
    // caption, created, source, identifier, title, creator tool
    QTest::addColumn<QStringList>("fields");
    // Non-ASCII letters, an emoji, a newline, markup, an entity and a tab, which must all come
    // back unchanged.
    const QString caption = QStringLiteral("Grüße aus Köln 😀\nZeile 2 <b>&amp;</b>\tEnde");
    const QString created = QStringLiteral("2024-05-01T12:34:56+00:00");
    const QString source = QStringLiteral("https://www.instagram.com/p/Cx1/");
    const QByteArray rdf =
        "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#' xmlns:dc='http://purl.org/dc/elements/1.1/'>";
    // Builds count attributes dc:a0 to dc:a(count − 1), each with value '1'.
    auto attributesOf = [](int count) {
        QByteArray made;
        for (int i = 0; i < count; ++i)
            made += " dc:a" + QByteArray::number(i) + "='1'";
        return made;
    };
    // Only the attribute packet carries a title, so the element packet's title field stays empty.
    QTest::newRow("exiv2's attributes") << AttributePacket(caption, created, QStringLiteral("17900000000000001"),
                                                           QStringLiteral("Bild 2 von 3"))
                                        << true
                                        << QStringList{caption,
                                                       created,
                                                       source,
                                                       QStringLiteral("17900000000000001"),
                                                       QStringLiteral("Bild 2 von 3"),
                                                       QStringLiteral("Kalvuna")};
    QTest::newRow("exiftool's elements, a description per namespace")
        << ElementPacket(caption, created, QStringLiteral("42")) << true
        << QStringList{caption, created, source, QStringLiteral("42"), QString(), QStringLiteral("Kalvuna")};
    // 64 NULs after the closing processing instruction must not spoil the read.
    QTest::newRow("padding and NULs after the packet")
        << AttributePacket(QStringLiteral("a"), created, QStringLiteral("1")) + QByteArray(64, '\0') << true
        << QStringList{QStringLiteral("a"), created, source, QStringLiteral("1"), QString(), QStringLiteral("Kalvuna")};
    // The x-default entry wins over the one listed before it.
    QTest::newRow("x-default among other languages")
        << rdf + "<rdf:Description><dc:description><rdf:Alt><rdf:li xml:lang='de'>deutsch</rdf:li>"
                 "<rdf:li xml:lang='x-default'>standard</rdf:li></rdf:Alt></dc:description></rdf:Description></rdf:RDF>"
        << true << QStringList{QStringLiteral("standard"), {}, {}, {}, {}, {}};
    QTest::newRow("no x-default: the first entry")
        << rdf + "<rdf:Description><dc:title><rdf:Alt><rdf:li xml:lang='en'>first</rdf:li>"
                 "<rdf:li xml:lang='de'>zweite</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF>"
        << true << QStringList{{}, {}, {}, {}, QStringLiteral("first"), {}};
    // Only the outermost rdf:Description gives facts; the identifier and titles inside dc:relation
    // and dc:source are ignored.
    QTest::newRow("a nested description is no fact of the file")
        << rdf + "<rdf:Description dc:identifier='outer'><dc:relation><rdf:Description dc:identifier='inner' "
                 "dc:title='x'/>"
                 "</dc:relation><dc:source><rdf:Bag><rdf:li><rdf:Description "
                 "dc:title='y'/></rdf:li></rdf:Bag></dc:source>"
                 "</rdf:Description></rdf:RDF>"
        << true << QStringList{{}, {}, {}, QStringLiteral("outer"), {}, {}};
    // Prefixes resolve through their namespaces, so r: and d: work as rdf: and dc: do.
    QTest::newRow("other prefixes, the same namespaces")
        << QByteArray("<r:RDF xmlns:r='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><r:Description "
                      "xmlns:d='http://purl.org/dc/elements/1.1/'"
                      " d:identifier='7'/></r:RDF>")
        << true << QStringList{{}, {}, {}, QStringLiteral("7"), {}, {}};
    // dc bound to another namespace gives no fact, yet the packet still reads.
    QTest::newRow("the same names in another namespace")
        << QByteArray(
               "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#' xmlns:dc='http://example.com/dc'>"
               "<rdf:Description dc:identifier='7'/></rdf:RDF>")
        << true << QStringList{{}, {}, {}, {}, {}, {}};
    QTest::newRow("a hundred other attributes")
        << rdf + "<rdf:Description dc:identifier='9'" + attributesOf(100) + "/></rdf:RDF>" << true
        << QStringList{{}, {}, {}, QStringLiteral("9"), {}, {}};
    // What texts, values, comments and processing instructions hold is no attribute and no namespace.
    QTest::newRow("600 '=' and 600 \"xmlns\" in a text")
        << rdf + "<rdf:Description><dc:description><rdf:Alt><rdf:li xml:lang='x-default'>" +
               QByteArray("=xmlns").repeated(600) + "</rdf:li></rdf:Alt></dc:description></rdf:Description></rdf:RDF>"
        << true << QStringList{QString::fromLatin1(QByteArray("=xmlns").repeated(600)), {}, {}, {}, {}, {}};
    QTest::newRow("600 '=' and 600 \"xmlns\" in a value")
        << rdf + "<rdf:Description dc:identifier='" + QByteArray("=xmlns").repeated(600) + "'/></rdf:RDF>" << true
        << QStringList{{}, {}, {}, QString::fromLatin1(QByteArray("=xmlns").repeated(600)), {}, {}};
    QTest::newRow("quotes and 600 '=' in a comment, a processing instruction and a CDATA section")
        << rdf + "<!-- ' " + QByteArray("a='1' ").repeated(600) + "--><?p \" " +
               QByteArray("xmlns:a='1' ").repeated(600) +
               "?><rdf:Description dc:identifier='5'><dc:title><rdf:Alt><rdf:li xml:lang='x-default'><![CDATA[' " +
               QByteArray("=\"").repeated(600) + "]]></rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF>"
        << true
        << QStringList{{}, {}, {}, QStringLiteral("5"), QString::fromLatin1("' " + QByteArray("=\"").repeated(600)),
                       {}};
    // With dc:identifier the element carries exactly MaxXmpAttributes attributes, which is still
    // accepted; the row one past adds one more and is refused.
    QTest::newRow("as many attributes as the bound")
        << rdf + "<rdf:Description dc:identifier='9'" + attributesOf(MaxXmpAttributes - 1) + "/></rdf:RDF>" << true
        << QStringList{{}, {}, {}, QStringLiteral("9"), {}, {}};
    // A later value of the same fact does not replace the first.
    QTest::newRow("the first of two values stands")
        << rdf + "<rdf:Description "
                 "dc:identifier='1'/><rdf:Description><dc:identifier>2</dc:identifier></rdf:Description></rdf:RDF>"
        << true << QStringList{{}, {}, {}, QStringLiteral("1"), {}, {}};

    const QStringList none;
    // Each row below is refused as a whole: no facts at all.
    QTest::newRow("empty") << QByteArray() << false << none;
    QTest::newRow("no XML") << QByteArray("\xFF\xD8\xFF\xE0 binary \x01\x02", 14) << false << none;
    // 400 bytes end inside the packet, leaving its elements unclosed.
    QTest::newRow("cut short") << AttributePacket(caption, created, QStringLiteral("1")).left(400) << false << none;
    QTest::newRow("an undeclared entity")
        << rdf + "<rdf:Description><dc:identifier>&x;</dc:identifier></rdf:Description></rdf:RDF>" << false << none;
    // Level a holds 20 characters; each of b to j refers ten times to the level before, so &j;
    // would expand to 10^9 copies, 2 × 10^10 characters.
    QByteArray laughs = "<?xml version='1.0'?><!DOCTYPE rdf:RDF [<!ENTITY a 'hahahahahahahahahaha'>";
    for (char level = 'b'; level <= 'j'; ++level)
        laughs +=
            QByteArray("<!ENTITY ") + level + " '" + (QByteArray("&") + char(level - 1) + ';').repeated(10) + "'>";
    laughs += "]>" + rdf +
              "<rdf:Description><dc:description><rdf:Alt><rdf:li xml:lang='x-default'>&j;</rdf:li></rdf:Alt>"
              "</dc:description></rdf:Description></rdf:RDF>";
    QTest::newRow("entities that expand a billionfold") << laughs << false << none;
    // An entity naming a local file must not be read; the packet is refused.
    QTest::newRow("an external entity")
        << "<!DOCTYPE rdf:RDF [<!ENTITY e SYSTEM 'file:///etc/hostname'>]>" + rdf +
               "<rdf:Description><dc:identifier>&e;</dc:identifier></rdf:Description></rdf:RDF>"
        << false << none;
    // 100 000 opening tags that never close.
    QTest::newRow("nested 100 000 deep") << rdf + QByteArray("<dc:x>").repeated(100000) << false << none;
    // MaxXmpDepth rdf:Alt elements under rdf:RDF, rdf:Description and dc:description, none of them
    // closed.
    QTest::newRow("nested just past the bound")
        << rdf + "<rdf:Description><dc:description>" + QByteArray("<rdf:Alt>").repeated(MaxXmpDepth) << false << none;
    QTest::newRow("200 000 attributes on one element")
        << rdf + "<rdf:Description dc:identifier='1'" + attributesOf(200000) + "/></rdf:RDF>" << false << none;
    QTest::newRow("one attribute past the bound")
        << rdf + "<rdf:Description dc:identifier='9'" + attributesOf(MaxXmpAttributes) + "/></rdf:RDF>" << false
        << none;
    // MaxXmpAttributes attributes with '>' in each value, plus dc:identifier: one past the bound
    // only when every quoted '>' is read as part of its value.
    QByteArray closing;
    for (int i = 0; i < MaxXmpAttributes; ++i)
        closing += " dc:a" + QByteArray::number(i) + "='>'";
    QTest::newRow("past the bound, each value holding '>'")
        << rdf + "<rdf:Description dc:identifier='1'" + closing + "/></rdf:RDF>" << false << none;
    // Apostrophes in a text, a comment and a processing instruction come before 200 000 attributes
    // and must not hide them from the count.
    QTest::newRow("past the bound, after a quote in a text, a comment and a processing instruction")
        << rdf + "<rdf:Description><dc:x>it's</dc:x><!-- it's --><?p it's?><dc:y" + attributesOf(200000) +
               "/></rdf:Description></rdf:RDF>"
        << false << none;
    QByteArray namespaces;
    // i runs from 0 to the bound inclusive: MaxXmpNamespaces + 1 declarations, one past.
    for (int i = 0; i <= MaxXmpNamespaces; ++i)
        namespaces += "<dc:n xmlns:p" + QByteArray::number(i) + "='urn:x'/>";
    QTest::newRow("more namespace declarations than the bound")
        << rdf + "<rdf:Description dc:identifier='1'>" + namespaces + "</rdf:Description></rdf:RDF>" << false << none;
    // A valid packet padded past MaxXmpPacketSize bytes is refused for its size alone.
    QTest::newRow("larger than the bound")
        << rdf + "<rdf:Description dc:identifier='1'/></rdf:RDF>" + QByteArray(MaxXmpPacketSize, ' ') << false << none;
}

void TestImageGallery::xmpFacts()
{
    QFETCH(QByteArray, packet);
    QFETCH(bool, read);
    QFETCH(QStringList, fields);
    // No value means the packet was refused; the six fields are then not compared.
    const std::optional<XmpFacts> facts = ReadXmpFacts(packet);
    QCOMPARE(facts.has_value(), read);
    if (!facts)
        return;
    QCOMPARE((QStringList{facts->caption, facts->created, facts->source, facts->identifier, facts->title,
                          facts->creatorTool}),
             fields);
}

void TestImageGallery::xmpDates_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("time");
    // 12:34:56 UTC, the reference for every valid row.
    const QDateTime noon(QDate(2024, 5, 1), QTime(12, 34, 56), Qt::UTC);
    QTest::newRow("with an offset of zero") << QStringLiteral("2024-05-01T12:34:56+00:00") << noon;
    QTest::newRow("Z") << QStringLiteral("2024-05-01T12:34:56Z") << noon;
    // 14:34:56 at +02:00 is the same instant.
    QTest::newRow("another offset") << QStringLiteral("2024-05-01T14:34:56+02:00") << noon;
    QTest::newRow("with milliseconds") << QStringLiteral("2024-05-01T12:34:56.250Z") << noon.addMSecs(250);
    // Missing seconds read as :00, 56 seconds before the reference.
    QTest::newRow("without seconds") << QStringLiteral("2024-05-01T12:34Z") << noon.addSecs(-56);
    // A date alone is midnight in local time.
    QTest::newRow("a date alone") << QStringLiteral("2024-05-01")
                                  << QDateTime(QDate(2024, 5, 1), QTime(0, 0), Qt::LocalTime);
    QTest::newRow("empty") << QString() << QDateTime();
    QTest::newRow("words") << QStringLiteral("gestern Abend") << QDateTime();
    QTest::newRow("month 13") << QStringLiteral("2024-13-01T12:00:00Z") << QDateTime();
}

void TestImageGallery::xmpDates()
{
    QFETCH(QString, text);
    QFETCH(QDateTime, time);
    const QDateTime read = XmpDateTime(text);
    // Instants are compared in milliseconds since the epoch, so rows given in UTC and in local
    // time compare alike.
    QCOMPARE(read.isValid(), time.isValid());
    if (time.isValid())
        QCOMPARE(read.toMSecsSinceEpoch(), time.toMSecsSinceEpoch());
}

namespace {
// The time the tests give a file of their own: the tooltip shows it where the file has no facts.
const QDateTime FileTime(QDate(2021, 3, 4), QTime(5, 6), Qt::UTC);

void SetFileTime(const QString &path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(FileTime, QFileDevice::FileModificationTime));
}

// Writes a sidecar with exiftool, as a photo manager or the user would.
bool WriteWithExiftool(const QString &path, const QStringList &tags)
{
    QProcess exiftool;
    // -o writes a new file at path with the tags that follow the options.
    exiftool.start(Exiftool(), QStringList{QStringLiteral("-q"), QStringLiteral("-o"), path} + tags);
    // Success needs the process to finish within 60 s, exit normally and return 0.
    return exiftool.waitForFinished(60000) && exiftool.exitStatus() == QProcess::NormalExit && exiftool.exitCode() == 0;
}
} // namespace

void TestImageGallery::toolTipText_data()
{
    QTest::addColumn<QByteArray>("picture");
    QTest::addColumn<QByteArray>("sidecar");
    QTest::addColumn<QStringList>("exiftoolTags");
    QTest::addColumn<QString>("text");
    const QByteArray jpeg = JpegOf(Qt::darkGreen);
    const QString created = QStringLiteral("2024-05-01T12:34:56+00:00");
    const QString date = QStringLiteral("1. Mai 2024, 12:34");
    QTest::newRow("facts inside the picture")
        << WithXmp(jpeg, AttributePacket(QStringLiteral("Zeile 1\nZeile 2"), created, QStringLiteral("1")))
        << QByteArray() << QStringList() << QStringLiteral("img_1.jpg\n") + date + QStringLiteral("\nZeile 1\nZeile 2");
    // Only three caption lines are shown, the third ending in " …".
    QTest::newRow("the first three lines of a longer caption")
        << WithXmp(jpeg, AttributePacket(QStringLiteral("Eins\nZwei\nDrei\nVier\nFünf"), created, QStringLiteral("1")))
        << QByteArray() << QStringList()
        << QStringLiteral("img_1.jpg\n") + date + QStringLiteral("\nEins\nZwei\nDrei …");
    QTest::newRow("markup in a caption stays text")
        << WithXmp(jpeg, AttributePacket(QStringLiteral("<b>fett</b> & <img src=\"x.png\"> &amp;"), created,
                                         QStringLiteral("1")))
        << QByteArray() << QStringList()
        << QStringLiteral("img_1.jpg\n") + date + QStringLiteral("\n<b>fett</b> & <img src=\"x.png\"> &amp;");
    // A 500-character line is cut to 160 characters and an ellipsis.
    QTest::newRow("a long line cut") << WithXmp(jpeg, AttributePacket(QString(500, u'x'), created, QStringLiteral("1")))
                                     << QByteArray() << QStringList()
                                     << QStringLiteral("img_1.jpg\n") + date + u'\n' + QString(160, u'x') + u'…';
    // The sidecar's caption and date win over the packet inside the picture.
    QTest::newRow("the sidecar of a picture that came with its own XMP")
        << WithXmp(jpeg, AttributePacket(QStringLiteral("vom Dienst"), QString(), QStringLiteral("1")))
        << ElementPacket(QStringLiteral("aus der Beilage"), QStringLiteral("2023-12-24T18:00:00Z"), QStringLiteral("1"))
        << QStringList() << QStringLiteral("img_1.jpg\n24. Dezember 2023, 18:00\naus der Beilage");
    // Written through exiftool instead of a given sidecar; its date has colons in the date part
    // and must still be read.
    QTest::newRow("a sidecar written by exiftool")
        << jpeg << QByteArray()
        << QStringList{QStringLiteral("-XMP-dc:Description=Grüße aus Köln 😀\nzweite Zeile"),
                       QStringLiteral("-XMP-photoshop:DateCreated=2022:07:01 09:15:00+00:00"),
                       QStringLiteral("-XMP-dc:Identifier=5")}
        << QStringLiteral("img_1.jpg\n1. Juli 2022, 09:15\nGrüße aus Köln 😀\nzweite Zeile");
    // Without facts the tooltip falls back to the modification time set by SetFileTime.
    QTest::newRow("no facts: the file's own time")
        << jpeg << QByteArray() << QStringList() << QStringLiteral("img_1.jpg\n4. März 2021, 05:06");
    QTest::newRow("a packet that is no XML") << WithXmp(jpeg, "<x:xmpmeta><<<") << QByteArray() << QStringList()
                                             << QStringLiteral("img_1.jpg\n4. März 2021, 05:06");
    // As the downloads write a reel's still: the note where the service gave no video, not where
    // it gave one.
    const auto reelStill = [&jpeg](bool withheld) {
        // A reel's still, with the withheld-video flag set per row.
        const std::optional<QByteArray> embedded =
            EmbedPostFacts(jpeg, {.address = QStringLiteral("x"),
                                  .mediumId = QStringLiteral("7"),
                                  .kind = MediumKind::Still,
                                  .postId = QStringLiteral("7"),
                                  .time = QStringLiteral("2024-05-01T12:34:56+0000"),
                                  .permalink = QString(),
                                  .albumPosition = QString(),
                                  .caption = QStringLiteral("Tanz"),
                                  .productType = QStringLiteral("REELS"),
                                  .videoWithheld = withheld});
        // An empty picture if embedding failed; the expected text would then not match.
        return embedded.value_or(QByteArray());
    };
    // The withheld note comes between the date and the caption.
    QTest::newRow("a reel's still without its video")
        << reelStill(true) << QByteArray() << QStringList()
        << QStringLiteral("img_1.jpg\n") + date +
               QStringLiteral("\nVideo von Instagram nicht herausgegeben (meist wegen lizenzierter Musik)\nTanz");
    QTest::newRow("a reel's still with its video") << reelStill(false) << QByteArray() << QStringList()
                                                   << QStringLiteral("img_1.jpg\n") + date + QStringLiteral("\nTanz");
    // A broken sidecar falls back to the packet inside the picture.
    QTest::newRow("a sidecar that is no XML, the packet inside")
        << WithXmp(jpeg, AttributePacket(QStringLiteral("drinnen"), created, QStringLiteral("1")))
        << QByteArray("\x01\x02 kaputt") << QStringList()
        << QStringLiteral("img_1.jpg\n") + date + QStringLiteral("\ndrinnen");
}

void TestImageGallery::toolTipText()
{
    QFETCH(QByteArray, picture);
    QFETCH(QByteArray, sidecar);
    QFETCH(QStringList, exiftoolTags);
    QFETCH(QString, text);
    GalleryRig rig;
    rig.Put(GalleryRig::Name(1), picture);
    // Set after the bytes are written, since writing them sets the modification time anew.
    SetFileTime(rig.Path(GalleryRig::Name(1)));
    if (!sidecar.isEmpty())
        rig.Put(QStringLiteral("img_1.jpg.xmp"), sidecar);
    if (!exiftoolTags.isEmpty()) {
        // Rows that need exiftool are skipped where it is not installed.
        if (Exiftool().isEmpty())
            QSKIP("exiftool (libimage-exiftool-perl) is not installed");
        QVERIFY(WriteWithExiftool(rig.Path(QStringLiteral("img_1.jpg.xmp")), exiftoolTags));
    }
    QVERIFY(rig.Show());
    QTRY_COMPARE(rig.StateOf(0), ImageFolderModel::Ready);
    QCOMPARE(rig.Numbers(), QStringList{"1"});
    QCOMPARE(PlainText(rig.Model()->index(0).data(Qt::ToolTipRole).toString()), text);
}

void TestImageGallery::toolTipShownOnHover()
{
    GalleryRig rig;
    rig.Put(GalleryRig::Name(1), WithXmp(JpegOf(Qt::darkGreen),
                                         AttributePacket(QStringLiteral("Sommer am See\n#urlaub"),
                                                         QStringLiteral("2024-07-20T16:05:00Z"), QStringLiteral("1"))));
    QVERIFY(rig.Show());
    QTRY_COMPARE(rig.StateOf(0), ImageFolderModel::Ready);
    const QPoint at = rig.gallery.visualRect(rig.Model()->index(0)).center();
    // The event a hover would bring, sent straight to the viewport.
    QHelpEvent help(QEvent::ToolTip, at, rig.gallery.viewport()->mapToGlobal(at));
    QApplication::sendEvent(rig.gallery.viewport(), &help);
    QTRY_VERIFY(QToolTip::isVisible());
    QCOMPARE(PlainText(QToolTip::text()), QStringLiteral("img_1.jpg\n20. Juli 2024, 16:05\nSommer am See\n#urlaub"));
    // Hidden so the tip does not linger into later tests.
    QToolTip::hideText();
}

void TestImageGallery::videoTileShowsItsStill_data()
{
    // stillAt is the still's number relative to the video's 10; 0 gives no still, as number 10 is
    // skipped below.
    QTest::addColumn<int>("stillAt");
    QTest::addColumn<bool>("stillSidecar");
    QTest::addColumn<QByteArray>("videoSidecar");
    QTest::addColumn<bool>("found");
    const QString id = QStringLiteral("17900000000000042");
    // The video's sidecar carries the id the still must match.
    const QByteArray sidecar = AttributePacket(QStringLiteral("Das Video"), QStringLiteral("2024-05-02T08:00:00Z"), id);
    QTest::newRow("the still just before") << -1 << false << sidecar << true;
    QTest::newRow("the still just after") << 1 << false << sidecar << true;
    QTest::newRow("the still past other pictures") << -3 << false << sidecar << true;
    QTest::newRow("the still's facts in its sidecar") << -1 << true << sidecar << true;
    QTest::newRow("the video's sidecar in elements")
        << 1 << false << ElementPacket(QStringLiteral("Das Video"), QStringLiteral("2024-05-02T08:00:00Z"), id) << true;
    QTest::newRow("no picture with its id") << 0 << false << sidecar << false;
    QTest::newRow("no sidecar") << -1 << false << QByteArray() << false;
    QTest::newRow("a sidecar that is no XML") << -1 << false << QByteArray("<rdf:RDF>&&&") << false;
    QTest::newRow("a sidecar without id")
        << -1 << false << AttributePacket(QStringLiteral("Das Video"), QString(), QString()) << false;
}

void TestImageGallery::videoTileShowsItsStill()
{
    QFETCH(int, stillAt);
    QFETCH(bool, stillSidecar);
    QFETCH(QByteArray, videoSidecar);
    QFETCH(bool, found);
    const QString id = QStringLiteral("17900000000000042");
    GalleryRig rig;
    // The video is number 10; the pictures around it are other posts', blue, with ids of their own.
    for (int number = 6; number <= 14; ++number) {
        if (number == 10)
            continue;
        // Only the still carries the video's id and is red; neighbours are blue with ids of their
        // own, so red on the tile shows the right match.
        const bool still = number == 10 + stillAt;
        const QByteArray packet = AttributePacket(QStringLiteral("Bild"), QStringLiteral("2024-05-02T08:00:00Z"),
                                                  still ? id : QStringLiteral("other-%1").arg(number));
        const QByteArray jpeg = JpegOf(still ? Qt::red : Qt::blue);
        // With stillSidecar the JPEG has no packet and its facts sit in img_N.jpg.xmp.
        rig.Put(GalleryRig::Name(number), still && stillSidecar ? jpeg : WithXmp(jpeg, packet));
        if (still && stillSidecar)
            rig.Put(GalleryRig::Name(number) + QStringLiteral(".xmp"), packet);
    }
    rig.Put(QStringLiteral("img_10.mp4"), VideoBytes);
    if (!videoSidecar.isEmpty())
        rig.Put(QStringLiteral("img_10.mp4.xmp"), videoSidecar);
    QVERIFY(rig.Show());
    // Counted among the pictures by its number; the sidecars are no tiles.
    QCOMPARE(rig.Numbers(), (QStringList{"6", "7", "8", "9", "10", "11", "12", "13", "14"}));
    const int row = rig.Row(10);
    QTRY_COMPARE(rig.StateOf(row), ImageFolderModel::Ready);
    const QModelIndex video = rig.Model()->index(row);
    QVERIFY(video.data(ImageFolderModel::VideoRole).toBool());
    QCOMPARE(video.data(ImageFolderModel::StillRole).toBool(), found);
    QCOMPARE(video.data(ImageFolderModel::PathRole).toString(), rig.Path(QStringLiteral("img_10.mp4")));
    const QPixmap pixmap = video.data(Qt::DecorationRole).value<QPixmap>();
    // The tile is 96 × 96 device-independent pixels whatever the screen's ratio.
    QCOMPARE(pixmap.deviceIndependentSize(), QSizeF(96, 96));
    const QImage image = pixmap.toImage();
    const qreal ratio = pixmap.devicePixelRatio();
    // Maps logical coordinates to image pixels by the pixmap's ratio.
    auto at = [&](int x, int y) { return image.pixelColor(QPoint(int(x * ratio), int(y * ratio))); };
    // The still beside the play mark, the mark in the middle; without the still, no red anywhere.
    QCOMPARE(Near(at(6, 48), Qt::red), found);
    QVERIFY(!Near(at(48, 48), Qt::red) && !Near(at(48, 48), Qt::blue));
    QVERIFY(!Near(at(6, 48), Qt::blue));
    // The video's tooltip names it with "(Video)" and takes date and caption from its sidecar.
    if (!videoSidecar.isEmpty() && found)
        QVERIFY(PlainText(video.data(Qt::ToolTipRole).toString())
                    .startsWith(QStringLiteral("img_10.mp4 (Video)\n2. Mai 2024, 08:00\nDas Video")));
    // The still stays a picture of its own.
    if (stillAt != 0) {
        // The still keeps its own red thumbnail.
        QTRY_COMPARE(rig.StateOf(rig.Row(10 + stillAt)), ImageFolderModel::Ready);
        QVERIFY(Near(rig.Middle(rig.Row(10 + stillAt)), Qt::red));
    }
}

void TestImageGallery::videoFindsAStillThatComesLater()
{
    GalleryRig rig;
    const QString id = QStringLiteral("17900000000000077");
    rig.Put(QStringLiteral("img_5.mp4"), VideoBytes);
    rig.Put(QStringLiteral("img_5.mp4.xmp"),
            AttributePacket(QStringLiteral("Reel"), QStringLiteral("2024-05-02T08:00:00Z"), id));
    QVERIFY(rig.Show());
    QTRY_COMPARE(rig.StateOf(0), ImageFolderModel::Ready);
    // At first no still exists, so the tile has none.
    QVERIFY(!rig.Model()->index(0).data(ImageFolderModel::StillRole).toBool());
    // Stored later, beside its name first and then renamed, as the downloads do.
    rig.Put(QStringLiteral("img_6.jpg.part"),
            WithXmp(JpegOf(Qt::red), AttributePacket(QStringLiteral("Reel"), QString(), id)));
    QVERIFY(QFile::rename(rig.Path(QStringLiteral("img_6.jpg.part")), rig.Path(GalleryRig::Name(6))));
    // The model must notice the new picture and link it to the video by its id.
    QTRY_VERIFY(rig.Model()->index(0).data(ImageFolderModel::StillRole).toBool());
    // The still is listed as a picture of its own, number 6.
    QCOMPARE(rig.Numbers(), (QStringList{"5", "6"}));
}

void TestImageGallery::focusFrameAndKeys_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("key");
    // -1: a page further down in the same column; -2: a page further up.
    QTest::addColumn<int>("to");
    // Rows for three columns: right from 0 is 1, down from 1 is 4, End reaches 29, the last of 30.
    QTest::newRow("right") << 0 << int(Qt::Key_Right) << 1;
    QTest::newRow("left") << 4 << int(Qt::Key_Left) << 3;
    QTest::newRow("down") << 1 << int(Qt::Key_Down) << 4;
    QTest::newRow("up") << 4 << int(Qt::Key_Up) << 1;
    QTest::newRow("end") << 0 << int(Qt::Key_End) << 29;
    QTest::newRow("home") << 29 << int(Qt::Key_Home) << 0;
    QTest::newRow("page down") << 1 << int(Qt::Key_PageDown) << -1;
    QTest::newRow("page up") << 28 << int(Qt::Key_PageUp) << -2;
}

void TestImageGallery::focusFrameAndKeys()
{
    QFETCH(int, from);
    QFETCH(int, key);
    QFETCH(int, to);
    // This size gives three columns, as checked below.
    GalleryRig rig({400, 330});
    for (int number = 0; number < 30; ++number)
        rig.Put(number, Qt::black);
    QVERIFY(rig.Show());
    rig.gallery.activateWindow();
    rig.gallery.setFocus();
    // Keys go to the focused widget, so the window must be active and the gallery focused first.
    QVERIFY(QTest::qWaitForWindowActive(&rig.gallery));
    QTRY_VERIFY(rig.gallery.hasFocus());
    const auto top = [&](int row) { return rig.gallery.visualRect(rig.Model()->index(row)).top(); };
    int columns = 0;
    // Columns are the tiles sharing row 0's top edge.
    while (top(columns) == top(0))
        ++columns;
    QCOMPARE(columns, 3);

    rig.gallery.setCurrentIndex(rig.Model()->index(from));
    QTest::keyClick(&rig.gallery, Qt::Key(key));
    const int current = rig.gallery.currentIndex().row();
    if (to >= 0) {
        QCOMPARE(current, to);
    } else {
        // Whole grid lines the viewport shows.
        const int lines = rig.gallery.viewport()->height() / rig.gallery.gridSize().height();
        const int moved = (to == -1 ? current - from : from - current) / columns;
        // A page key keeps the column.
        QCOMPARE(current % columns, from % columns);
        QVERIFY2(moved >= std::max(lines, 1) - 1 && moved <= lines + 1, qPrintable(QString::number(moved)));
    }
    // The current tile is in view, wears the frame, and is the only one that does.
    QTRY_VERIFY(rig.gallery.viewport()->rect().contains(rig.gallery.visualRect(rig.gallery.currentIndex())));
    // Gives the viewport time to repaint before the grabs.
    QTest::qWait(20);
    const QColor highlight = rig.gallery.palette().color(QPalette::Active, QPalette::Highlight);
    // A tile counts as framed when the pixel just inside its left edge, at mid-height, has the
    // active highlight colour.
    auto framed = [&](int row) {
        const QImage shot = rig.gallery.viewport()->grab().toImage();
        const QRect rect = rig.gallery.visualRect(rig.Model()->index(row));
        const qreal ratio = shot.devicePixelRatio();
        return Near(shot.pixelColor(QPoint(int((rect.left() + 1) * ratio), int(rect.center().y() * ratio))), highlight);
    };
    QVERIFY(framed(current));
    const auto [first, last] = rig.gallery.RowsInView();
    // Only tiles fully inside the viewport are checked.
    for (int row = first; row <= last; ++row)
        if (row != current && rig.gallery.viewport()->rect().contains(rig.gallery.visualRect(rig.Model()->index(row))))
            QVERIFY2(!framed(row), qPrintable(QString::number(row)));
    // Without the focus, no frame.
    rig.gallery.clearFocus();
    QTRY_VERIFY(!rig.gallery.hasFocus());
    QVERIFY(!framed(current));
}

void TestImageGallery::enterOpensThroughTheOpener()
{
    GalleryRig rig;
    rig.Put(1);
    rig.Put(QStringLiteral("img_2.mp4"), VideoBytes);
    rig.Put(3);
    QStringList opened;
    // The opener takes the place of the desktop, so desktop.Urls() stays empty below.
    rig.gallery.SetOpener([&opened](QWidget *, const QString &path) { opened.append(path); });
    OpenedFiles desktop;
    ModalWatcher watcher;
    QVERIFY(rig.Show());
    rig.gallery.activateWindow();
    rig.gallery.setFocus();
    QVERIFY(QTest::qWaitForWindowActive(&rig.gallery));
    // Home selects row 0 and Return opens img_1; Right moves to the video, which keypad Enter
    // opens.
    QTest::keyClick(&rig.gallery, Qt::Key_Home);
    QTest::keyClick(&rig.gallery, Qt::Key_Return);
    QTest::keyClick(&rig.gallery, Qt::Key_Right);
    QTest::keyClick(&rig.gallery, Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(opened, (QStringList{rig.Path(GalleryRig::Name(1)), rig.Path(QStringLiteral("img_2.mp4"))}));
    // A modifier makes it no plain Enter; a double click goes the same way.
    QTest::keyClick(&rig.gallery, Qt::Key_Return, Qt::ControlModifier);
    // Ctrl+Return opened nothing.
    QCOMPARE(opened.size(), 2);
    const QRect third = rig.gallery.visualRect(rig.Model()->index(2));
    QTest::mouseClick(rig.gallery.viewport(), Qt::LeftButton, {}, third.center());
    QTest::mouseDClick(rig.gallery.viewport(), Qt::LeftButton, {}, third.center());
    QCOMPARE(opened.size(), 3);
    QCOMPARE(opened.back(), rig.Path(GalleryRig::Name(3)));
    QVERIFY(desktop.Urls().isEmpty());
    // Gives a late message box time to show before the check.
    QTest::qWait(20);
    QVERIFY(watcher.Boxes().empty());
}

void TestImageGallery::accessibleNames()
{
    GalleryRig rig;
    rig.Put(GalleryRig::Name(1),
            WithXmp(JpegOf(Qt::red), AttributePacket(QStringLiteral("Am Strand"),
                                                     QStringLiteral("2024-05-01T12:34:56Z"), QStringLiteral("1"))));
    rig.Put(QStringLiteral("img_2.mp4"), VideoBytes);
    rig.Put(QStringLiteral("img_2.mp4.xmp"),
            AttributePacket(QStringLiteral("Ein Film"), QStringLiteral("2024-05-02T08:00:00Z"), QStringLiteral("2")));
    rig.Put(3);
    SetFileTime(rig.Path(GalleryRig::Name(3)));
    QVERIFY(rig.Show());
    QTRY_VERIFY(rig.gallery.ViewComplete());
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(&rig.gallery);
    QVERIFY(list);
    QStringList names;
    QStringList descriptions;
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface *child = list->child(i);
        // Only children with the list item role are tiles.
        if (child && child->role() == QAccessible::ListItem) {
            names.append(child->text(QAccessible::Name));
            descriptions.append(child->text(QAccessible::Description));
        }
    }
    // Each name joins the file name, "Video" for a video, and the date; number 3 has no facts and
    // shows its file time.
    QCOMPARE(names, (QStringList{QStringLiteral("img_1.jpg, 1. Mai 2024, 12:34"),
                                 QStringLiteral("img_2.mp4, Video, 2. Mai 2024, 08:00"),
                                 QStringLiteral("img_3.jpg, 4. März 2021, 05:06")}));
    // The description is the caption, empty for a picture without one.
    QCOMPARE(descriptions, (QStringList{QStringLiteral("Am Strand"), QStringLiteral("Ein Film"), QString()}));
}

void TestImageGallery::tilePixmapAtTheScreensRatio()
{
    GalleryRig rig;
    rig.Put(GalleryRig::Name(1), JpegOf(Qt::red, {800, 600}));
    rig.Put(GalleryRig::Name(2), QByteArray("kein Bild"));
    rig.Put(QStringLiteral("img_3.mp4"), VideoBytes);
    QVERIFY(rig.Show());
    QTRY_VERIFY(rig.gallery.ViewComplete());
    const qreal ratio = rig.gallery.devicePixelRatioF();
    // The second run of this test sets QT_SCALE_FACTOR=2.
    if (qEnvironmentVariable("QT_SCALE_FACTOR") == QLatin1String("2"))
        QCOMPARE(ratio, 2.0);
    // Device pixels of a tile: e.g. an icon size of 96 × 96 at ratio 2 gives 192 × 192.
    const QSize pixels = (QSizeF(rig.gallery.iconSize()) * ratio).toSize();
    // A decoded picture, a broken file and a video: every tile pixmap carries the screen's ratio.
    for (int row = 0; row < 3; ++row) {
        const QPixmap pixmap = rig.Model()->index(row).data(Qt::DecorationRole).value<QPixmap>();
        QCOMPARE(pixmap.devicePixelRatio(), ratio);
        QCOMPARE(pixmap.size(), pixels);
        QCOMPARE(pixmap.deviceIndependentSize(), QSizeF(rig.gallery.iconSize()));
    }
    QCOMPARE(rig.StateOf(0), ImageFolderModel::Ready);
    QVERIFY(Near(rig.Middle(0), Qt::red));
}

void TestImageGallery::destroyedWhileDecoding_data()
{
    // Whether the gate lets the decodes go before the gallery is deleted or keeps them held.
    QTest::addColumn<bool>("releasedFirst");
    QTest::newRow("decodes waiting in the pool") << false;
    QTest::newRow("decodes let go as the gallery goes") << true;
}

// A gallery destroyed while its decodes are in the pool, held busy meanwhile, leaves them to end
// with nobody to deliver to: no crash, nothing reaches the dead model, and the pool serves on.
void TestImageGallery::destroyedWhileDecoding()
{
    QFETCH(bool, releasedFirst);
    // No GalleryRig: the gallery is made on the heap so it can be deleted at a chosen moment while
    // the folder stays.
    TempProgramDir dir;
    QVERIFY(QDir().mkdir(dir.File(QStringLiteral("images"))));
    for (int number = 1; number <= 12; ++number)
        dir.Write(QStringLiteral("images/img_%1.jpg").arg(number), JpegOf(Qt::blue));
    {
        PoolGate gate;
        auto *gallery = new ImageGallery;
        gallery->resize(420, 300);
        gallery->SetFolder(dir.File(QStringLiteral("images")));
        gallery->show();
        // The view's request hands the first decodes to the pool, where they wait behind the gate.
        QVERIFY(QTest::qWaitForWindowExposed(gallery));
        // QTRY, as the listing may arrive later; processEvents then handles what the view
        // requested.
        QTRY_COMPARE(gallery->Pictures()->rowCount(), 12);
        QCoreApplication::processEvents();
        // Row 0 is still Pending: its decode sits behind the gate.
        QCOMPARE(static_cast<ImageFolderModel *>(gallery->Pictures())->ThumbnailState(0), ImageFolderModel::Pending);
        // With releasedFirst the decodes may run while the gallery is deleted; otherwise they are
        // still held when it goes.
        if (releasedFirst)
            gate.Release();
        delete gallery;
    }
    // Made once every thread is free again: the decodes have all ended by then. A reply sent to
    // the dead model would be read here (under ASan, a use after free).
    PoolGate().Release();
    // Delivers anything the decodes posted, so a reply to the dead model would be handled now.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();

    // A new gallery must still get its decodes done by the pool.
    GalleryRig rig;
    rig.Put(1, Qt::green);
    QVERIFY(rig.Show());
    QTRY_COMPARE(rig.StateOf(0), ImageFolderModel::Ready);
}

void TestImageGallery::toolTipDrawsEveryRowOfItsGlyphs_data()
{
    QTest::addColumn<QString>("caption");
    QTest::newRow("capitals with dots and descenders") << QStringLiteral("Ärger über Üblichgj");
    QTest::newRow("two lines") << QStringLiteral("Öffnen\nÄnderung gjpqy");
}

// Every row of the tooltip's glyphs is drawn, the dots over the first line's capitals and the
// last line's descenders too: as many rows of ink as its lines each show with room to spare.
void TestImageGallery::toolTipDrawsEveryRowOfItsGlyphs()
{
    QFETCH(QString, caption);
    // The program's font, Tahoma where it is found, whose ascent ends below the dots of "Ä".
    UseProgramFontEverywhere();
    GalleryRig rig;
    const QByteArray packet = AttributePacket(caption, QStringLiteral("2024-07-20T16:05:00Z"), QStringLiteral("1"));
    rig.Put(GalleryRig::Name(1), WithXmp(JpegOf(Qt::darkGreen), packet));
    QVERIFY(rig.Show());
    QTRY_COMPARE(rig.StateOf(0), ImageFolderModel::Ready);
    const QString text = rig.Model()->index(0).data(Qt::ToolTipRole).toString();
    // Ink rows wanted: each plain line drawn alone in the tooltip font with 20 pixels to spare,
    // counted by InkRows and summed.
    int wanted = 0;
    for (const QString &line : PlainText(text).split(u'\n')) {
        QLabel plain(line);
        plain.setFont(QToolTip::font());
        plain.setFixedSize(plain.sizeHint() + QSize(20, 20));
        plain.setAlignment(Qt::AlignCenter);
        wanted += InkRows(plain.grab().toImage());
    }
    const QPoint at = rig.gallery.visualRect(rig.Model()->index(0)).center();
    QHelpEvent help(QEvent::ToolTip, at, rig.gallery.viewport()->mapToGlobal(at));
    QApplication::sendEvent(rig.gallery.viewport(), &help);
    QTRY_VERIFY(QToolTip::isVisible());
    QLabel *tip = nullptr;
    // The tooltip is a top-level label of Qt's class QTipLabel; the visible one is taken.
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->inherits("QTipLabel") && widget->isVisible())
            tip = qobject_cast<QLabel *>(widget);
    QVERIFY(tip);
    // Inside its frame, which is drawn dark as well.
    const int frame = tip->style()->pixelMetric(QStyle::PM_ToolTipLabelFrameWidth, nullptr, tip);
    const QImage drawn = tip->grab().toImage();
    // Cropped by the frame width on each side so the frame's dark edge is not counted.
    const int shown = InkRows(drawn.copy(QRect(QPoint(0, 0), drawn.size()).adjusted(frame, frame, -frame, -frame)));
    QToolTip::hideText();
    // The tooltip must draw as many ink rows as its lines do alone.
    QCOMPARE(shown, wanted);
}

QTEST_MAIN(TestImageGallery)
#include "tst_imagegallery.moc"
