#include "downloader/CopyCheck.h"
#include "downloader/DownloadCommand.h"
#include "downloader/ImagesFolder.h"
#include "downloader/NewImagesCommand.h"
#include "downloader/PostFiles.h"
#include "loopback/Http2Server.h"
#include "loopback/LoopbackServer.h"
#include "platform/files/PostFacts.h"
#include "platform/media/JpegSegments.h"
#include "platform/media/PostFactsEmbedding.h"
#include "platform/media/XmpFacts.h"
#include "tests/support/Pictures.h"
#include "tests/support/TempProgramDir.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kalvuna;
using loopback::Answer;
using loopback::HttpAnswer;
using loopback::LoopbackServer;

// What "Download" and "Neue Bilder ergänzen" store for lines with their posts' facts: the facts
// inside the JPEG (read back by exiftool, an independent reader), a video and its sidecar,
// sidecars where embedding is off or the file cannot take them, and never a sidecar of another
// program replaced.

namespace {

using Command = void (*)(const DownloadCommandParts &);

const QString Caption =
    QStringLiteral("Grüße aus Köln 🌧️👩‍👩‍👧\nzweite Zeile\tmit TAB & <Zeichen>");

// Serves the bodies by path; a 404 for any other.
class Bodies {
public:
    explicit Bodies(LoopbackServer &server)
    {
        server.SetHandler([this](const loopback::Request &request) {
            const QByteArray path = request.target.left(request.target.indexOf('?') < 0 ? request.target.size()
                                                                                        : request.target.indexOf('?'));
            const QMutexLocker lock(&mutex_);
            const auto found = bodies_.constFind(path);
            return found == bodies_.cend() ? Answer{HttpAnswer(404, "gone")} : Answer{HttpAnswer(200, *found)};
        });
    }
    void Set(const QByteArray &path, const QByteArray &body)
    {
        const QMutexLocker lock(&mutex_);
        bodies_.insert(path, body);
    }

private:
    QMutex mutex_;
    QHash<QByteArray, QByteArray> bodies_;
};

PostFact FactOf(const QString &address, MediumKind kind = MediumKind::Image, const QString &caption = Caption)
{
    return {.address = address,
            .mediumId = QStringLiteral("17895695668004550"),
            .kind = kind,
            .postId = QStringLiteral("17841400008460056"),
            .time = QStringLiteral("2017-08-31T18:10:00+0000"),
            .permalink = QStringLiteral("https://www.instagram.com/p/BYaFzk-F7Yp/"),
            .albumPosition = QStringLiteral("2/3"),
            .caption = caption};
}

const QDateTime PostTime(QDate(2017, 8, 31), QTime(18, 10), QTimeZone::utc());

struct Rig {
    test::TempProgramDir dir;
    PostFacts facts;
    bool embed = true;
    // Lowers the bytes held for embedding in all; 0: the downloader's own bound.
    qint64 heldForWork = 0;
    QStringList shown;

    Rig() : ready_(QDir(dir.Path()).mkdir("images")) {}
    // Whether the set-up held; each test checks it first and stops there when it did not.
    bool Ready() const { return ready_; }

    void Run(const QStringList &lines, Command command)
    {
        LineBuffer list;
        for (const QString &line : lines)
            list.Append(line);
        UrlDownloadOptions options;
        options.replaceRootsCaFile = LoopbackServer::CaFile();
        if (heldForWork > 0)
            options.maxHeldForWorkBytes = heldForWork;
        command({
            .resultList = list,
            .programDir = dir.Path(),
            .programTitle = QStringLiteral("Kalvuna"),
            .setCaption = [](const QString &) {},
            .showMessage = [this](const QString &text) { shown << text; },
            .downloadOptions = options,
            .facts = &facts,
            .embed = embed,
        });
    }
    QByteArray Image(const QString &name) const { return dir.Read("images/" + name); }
    QStringList Media() const
    {
        return dir.ImagesFolder().filter(QRegularExpression(QStringLiteral("^img_\\d+\\.(jpg|mp4)$")));
    }
    // The latest record of a file: its size and time, as the file has them now.
    void CheckRecorded(const QString &name) const
    {
        const QFileInfo file(dir.File("images/" + name));
        const QString record =
            QStringLiteral("\t%1\t%2\t%3\r\n").arg(name).arg(file.size()).arg(file.lastModified().toMSecsSinceEpoch());
        QVERIFY2(QString::fromUtf8(dir.Read("images/index.txt")).contains(record), qPrintable(name));
    }

private:
    bool ready_;
};

// What exiftool reads from a file, by group and tag ("XMP-dc:Description"), every value as text.
QHash<QString, QString> ExifTool(const QString &path)
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("exiftool"));
    if (tool.isEmpty())
        qFatal("exiftool is missing (scripts/install-deps.sh installs it)");
    QProcess process;
    process.start(tool, {QStringLiteral("-json"), QStringLiteral("-G1"), QStringLiteral("-a"),
                         QStringLiteral("-charset"), QStringLiteral("iptc=UTF8"), path});
    process.waitForFinished(30'000);
    const QByteArray out = process.readAllStandardOutput();
    QHash<QString, QString> values;
    const QJsonObject object = QJsonDocument::fromJson(out).array().at(0).toObject();
    for (auto each = object.begin(); each != object.end(); ++each)
        values.insert(each.key(), each->isString() ? each->toString() : QString());
    // Numbers as exiftool wrote them, without the double's rounding.
    static const QRegularExpression number(QStringLiteral("\"([^\"]+)\": (-?[0-9][0-9.e+]*)[,\\n]"));
    for (auto match = number.globalMatch(QString::fromUtf8(out)); match.hasNext();) {
        const QRegularExpressionMatch each = match.next();
        values.insert(each.captured(1), each.captured(2));
    }
    return values;
}

// The fields of the facts as exiftool finds them in XMP; the post's time also where Immich looks
// for a video's.
void CheckXmpFields(const QHash<QString, QString> &read, const QString &caption)
{
    QCOMPARE(read.value("XMP-dc:Description"), caption);
    QCOMPARE(read.value("XMP-photoshop:DateCreated"), QStringLiteral("2017:08:31 18:10:00+00:00"));
    QCOMPARE(read.value("XMP-exif:DateTimeOriginal"), QStringLiteral("2017:08:31 18:10:00+00:00"));
    QCOMPARE(read.value("XMP-xmp:CreateDate"), QStringLiteral("2017:08:31 18:10:00+00:00"));
    QCOMPARE(read.value("XMP-dc:Source"), QStringLiteral("https://www.instagram.com/p/BYaFzk-F7Yp/"));
    QCOMPARE(read.value("XMP-dc:Identifier"), QStringLiteral("17895695668004550"));
    QCOMPARE(read.value("XMP-dc:Title"), QStringLiteral("Bild 2 von 3"));
}

qsizetype ScanOffset(const QByteArray &jpeg)
{
    const std::optional<JpegHeader> header = WalkJpegHeader(jpeg);
    return header ? header->scanOffset : -1;
}

// A marker segment, whole.
QByteArray Segment(uchar marker, const QByteArray &payload)
{
    const qsizetype length = payload.size() + 2;
    return QByteArray{"\xFF"} + char(marker) + char(length >> 8) + char(length & 0xFF) + payload;
}

// The JPEG with a segment after its SOI.
QByteArray WithSegment(const QByteArray &jpeg, const QByteArray &segment)
{
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// Watches a FIFO from a thread of its own (the window's thread may be the one that waits) for a
// reader: a writer can open it only while someone has it open for reading. The first reader is
// let go at once, so that an open that would wait for ever returns.
class FifoReaders {
public:
    explicit FifoReaders(const QString &path) : path_(QFile::encodeName(path))
    {
        watch_ = std::thread([this] {
            while (!done_.load()) {
                const int fd = ::open(path_.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    opened_ = true;
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~FifoReaders()
    {
        done_ = true;
        watch_.join();
    }
    // Whether anyone opened the FIFO for reading.
    bool Opened() const { return opened_.load(); }

private:
    QByteArray path_;
    std::atomic<bool> done_{false};
    std::atomic<bool> opened_{false};
    std::thread watch_;
};

QString Summary(int stored, int held)
{
    return QStringLiteral("Neue Bilder: %1 gespeichert, %2 schon vorhanden, 0 fehlgeschlagen.").arg(stored).arg(held);
}

} // namespace

class TestPostFiles : public QObject {
    Q_OBJECT
private slots:
    void factsInsideThePicture_data();
    void factsInsideThePicture();
    void captions_data();
    void captions();
    void videoAndItsSidecar_data();
    void videoAndItsSidecar();
    void reelsTagged_data();
    void reelsTagged();
    void embeddingOff_data();
    void embeddingOff();
    void hostileFiles_data();
    void hostileFiles();
    void linesWithoutFacts();
    void sidecarsOfOtherPrograms();
    void specialFilesAsSidecars_data();
    void specialFilesAsSidecars();
    void headerByteByByte();
    void manyPicturesOverHttp2_data();
    void manyPicturesOverHttp2();
    void numbersTaken_data();
    void numbersTaken();
    void fullDisk_data();
    void fullDisk();
};

void TestPostFiles::factsInsideThePicture_data()
{
    QTest::addColumn<bool>("download");
    QTest::newRow("Download") << true;
    QTest::newRow("Neue Bilder ergänzen") << false;
}

void TestPostFiles::factsInsideThePicture()
{
    QFETCH(bool, download);
    LoopbackServer server(LoopbackServer::Scheme::Https);
    Bodies bodies(server);
    const QByteArray jpeg = test::JpegOf(Qt::darkCyan, {320, 200});
    bodies.Set("/p/a_7.jpg", jpeg);
    Rig rig;
    QVERIFY(rig.Ready());
    const QString address = server.Url("/p/a_7.jpg?sig=1");
    rig.facts.Add(FactOf(address));
    rig.Run({address}, download ? RunDownloadCommand : RunNewImagesCommand);

    QCOMPARE(rig.Media(), QStringList{"img_0.jpg"});
    QVERIFY(!rig.dir.Exists("images/img_0.jpg.xmp"));
    const QByteArray stored = rig.Image("img_0.jpg");
    // The compressed picture stays byte for byte, and so does every segment that came.
    QCOMPARE(stored.mid(ScanOffset(stored)), jpeg.mid(ScanOffset(jpeg)));
    QVERIFY(stored.endsWith(jpeg.mid(20)));
    QCOMPARE(stored.left(20), jpeg.left(20)); // SOI and the JFIF APP0 stay first
    const QHash<QString, QString> read = ExifTool(rig.dir.File("images/img_0.jpg"));
    CheckXmpFields(read, Caption);
    QCOMPARE(read.value("ExifIFD:DateTimeOriginal"), QStringLiteral("2017:08:31 18:10:00"));
    QCOMPARE(read.value("ExifIFD:OffsetTimeOriginal"), QStringLiteral("+00:00"));
    QCOMPARE(read.value("IPTC:Caption-Abstract"), Caption);
    QCOMPARE(read.value("IPTC:CodedCharacterSet"), QStringLiteral("UTF8"));
    // Exif's ImageDescription is ASCII: a caption with umlauts stays out of it.
    QVERIFY(!read.contains("IFD0:ImageDescription"));
    QCOMPARE(read.value("XMP-xmp:CreatorTool"), QStringLiteral("Kalvuna"));
    QVERIFY2(!read.contains("ExifTool:Warning"), qPrintable(read.value("ExifTool:Warning")));
    QCOMPARE(QFileInfo(rig.dir.File("images/img_0.jpg")).lastModified().toUTC(), PostTime);
    rig.CheckRecorded("img_0.jpg");
}

void TestPostFiles::captions_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("ascii");
    QTest::addColumn<QByteArray>("iptc");
    QTest::newRow("lang= stays text") << QStringLiteral("lang=\"de-DE\" Hallo") << true
                                      << QByteArray("lang=\"de-DE\" Hallo");
    QTest::newRow("plain ASCII also in Exif") << QStringLiteral("Sunset, 2017") << true << QByteArray("Sunset, 2017");
    const QString umlauts = QString(2200, u'ä');
    QTest::newRow("IPTC cut at 2000 bytes") << umlauts << false << QString(1000, u'ä').toUtf8();
    QString emoji = QStringLiteral("a");
    for (int i = 0; i < 550; ++i)
        emoji += QStringLiteral("😀");
    // 1 + 499 × 4 = 1997 bytes: the next emoji would pass 2000.
    QTest::newRow("IPTC cut before an emoji") << emoji << false << emoji.left(1 + 499 * 2).toUtf8();
}

void TestPostFiles::captions()
{
    QFETCH(QString, caption);
    QFETCH(bool, ascii);
    QFETCH(QByteArray, iptc);
    const std::optional<QByteArray> stored =
        EmbedPostFacts(test::JpegOf(Qt::yellow), FactOf("x", MediumKind::Image, caption));
    QVERIFY(stored);
    test::TempProgramDir dir;
    dir.Write("a.jpg", *stored);
    const QHash<QString, QString> read = ExifTool(dir.File("a.jpg"));
    // XMP holds the caption whole.
    QCOMPARE(read.value("XMP-dc:Description"), caption);
    QCOMPARE(read.value("IPTC:Caption-Abstract").toUtf8(), iptc);
    QCOMPARE(read.value("IFD0:ImageDescription"), ascii ? caption : QString());
}

void TestPostFiles::videoAndItsSidecar_data()
{
    factsInsideThePicture_data();
}

void TestPostFiles::videoAndItsSidecar()
{
    QFETCH(bool, download);
    LoopbackServer server(LoopbackServer::Scheme::Http);
    Bodies bodies(server);
    // No real MP4 is needed: a video is stored as it came, whatever it holds.
    const QByteArray video = QByteArray("\0\0\0\x18"
                                        "ftypmp42",
                                        12) +
                             QByteArray(300'000, 'v');
    const QByteArray still = test::JpegOf(Qt::blue);
    bodies.Set("/v/reel.mp4", video);
    bodies.Set("/v/still.jpg", still);
    Rig rig;
    QVERIFY(rig.Ready());
    const QString stillAddress = server.Url("/v/still.jpg");
    const QString videoAddress = server.Url("/v/reel.mp4");
    rig.facts.Add(FactOf(stillAddress, MediumKind::Still));
    rig.facts.Add(FactOf(videoAddress, MediumKind::Video));
    rig.Run({stillAddress, videoAddress}, download ? RunDownloadCommand : RunNewImagesCommand);

    // "Download" numbers by line; "Neue Bilder ergänzen" gives the older (lower) line the lower number.
    const QString stillName = download ? "img_0.jpg" : "img_1.jpg";
    const QString videoName = download ? "img_1.mp4" : "img_0.mp4";
    QStringList both{stillName, videoName};
    both.sort();
    QCOMPARE(rig.Media(), both);
    QCOMPARE(rig.Image(videoName), video);
    QVERIFY(!rig.dir.Exists("images/" + stillName + ".xmp"));
    QVERIFY(rig.Image(stillName).endsWith(still.mid(20)));
    const QHash<QString, QString> read = ExifTool(rig.dir.File("images/" + videoName + ".xmp"));
    CheckXmpFields(read, Caption);
    QCOMPARE(read.value("XMP-xmp:CreatorTool"), QStringLiteral("Kalvuna"));
    QCOMPARE(QFileInfo(rig.dir.File("images/" + videoName)).lastModified().toUTC(), PostTime);
    rig.CheckRecorded(videoName);
    rig.CheckRecorded(stillName);

    // Held now: a second run stores nothing, and leaves the sidecar as it is.
    const QByteArray sidecar = rig.Image(videoName + ".xmp");
    rig.shown.clear();
    rig.Run({stillAddress, videoAddress}, RunNewImagesCommand);
    QCOMPARE(rig.shown, QStringList{Summary(0, 2)});
    QCOMPARE(rig.Image(videoName + ".xmp"), sidecar);
}

void TestPostFiles::reelsTagged_data()
{
    QTest::addColumn<bool>("download");
    QTest::addColumn<bool>("embed");
    QTest::newRow("Download") << true << true;
    QTest::newRow("Neue Bilder ergänzen") << false << true;
    QTest::newRow("embedding off") << true << false;
}

// A reel's still and video carry the keyword "Reel" (what exiftool and the program's own reader
// find), a still whose video the service withheld says so too, and a post of the feed has neither.
void TestPostFiles::reelsTagged()
{
    QFETCH(bool, download);
    QFETCH(bool, embed);
    LoopbackServer server(LoopbackServer::Scheme::Http);
    Bodies bodies(server);
    bodies.Set("/r/still.jpg", test::JpegOf(Qt::blue));
    bodies.Set("/r/reel.mp4", QByteArray(20'000, 'v'));
    bodies.Set("/r/silent.jpg", test::JpegOf(Qt::red));
    bodies.Set("/p/feed.jpg", test::JpegOf(Qt::green));
    Rig rig;
    QVERIFY(rig.Ready());
    rig.embed = embed;
    const QStringList lines{server.Url("/r/still.jpg"), server.Url("/r/reel.mp4"), server.Url("/r/silent.jpg"),
                            server.Url("/p/feed.jpg")};
    const QList<MediumKind> kinds{MediumKind::Still, MediumKind::Video, MediumKind::Still, MediumKind::Image};
    for (qsizetype i = 0; i < lines.size(); ++i) {
        PostFact fact = FactOf(lines[i], kinds[i]);
        fact.productType = i < 3 ? QStringLiteral("REELS") : QStringLiteral("FEED");
        fact.videoWithheld = i == 2;
        rig.facts.Add(fact);
    }
    rig.Run(lines, download ? RunDownloadCommand : RunNewImagesCommand);
    const auto name = [download](int line, const char *extension) {
        return "img_" + QString::number(download ? line : 3 - line) + QLatin1String(extension);
    };
    const QStringList files{name(0, ".jpg"), name(1, ".mp4"), name(2, ".jpg"), name(3, ".jpg")};
    for (qsizetype i = 0; i < files.size(); ++i) {
        const bool sidecar = !embed || kinds[i] == MediumKind::Video;
        const QString path = rig.dir.File("images/" + files[i] + (sidecar ? ".xmp" : ""));
        const QHash<QString, QString> read = ExifTool(path);
        CheckXmpFields(read, Caption);
        QCOMPARE(read.value("XMP-dc:Subject"), i < 3 ? QStringLiteral("Reel") : QString());
        // exiftool gives "True" as JSON's true; its text is the own reader's to check.
        QCOMPARE(read.contains("XMP-kalvuna:VideoWithheld"), i == 2);
        QVERIFY2(!read.contains("ExifTool:Warning"), qPrintable(read.value("ExifTool:Warning")));
        const QByteArray bytes = rig.dir.Read("images/" + files[i] + (sidecar ? ".xmp" : ""));
        const std::optional<QByteArray> packet = sidecar ? std::optional<QByteArray>(bytes) : FindXmpPacket(bytes);
        QVERIFY(packet);
        const std::optional<XmpFacts> own = ReadXmpFacts(*packet);
        QVERIFY(own);
        QCOMPARE(own->keywords, i < 3 ? QStringList{"Reel"} : QStringList());
        QCOMPARE(own->videoWithheld, i == 2 ? QStringLiteral("True") : QString());
    }
}

void TestPostFiles::embeddingOff_data()
{
    factsInsideThePicture_data();
}

void TestPostFiles::embeddingOff()
{
    QFETCH(bool, download);
    LoopbackServer server(LoopbackServer::Scheme::Http);
    Bodies bodies(server);
    const QByteArray jpeg = test::JpegOf(Qt::green);
    const QByteArray video = QByteArray(50'000, 'v');
    bodies.Set("/p/a.jpg", jpeg);
    bodies.Set("/p/b.mp4", video);
    Rig rig;
    QVERIFY(rig.Ready());
    rig.embed = false;
    const QString a = server.Url("/p/a.jpg");
    const QString b = server.Url("/p/b.mp4");
    rig.facts.Add(FactOf(a));
    rig.facts.Add(FactOf(b, MediumKind::Video));
    rig.Run({b, a}, download ? RunDownloadCommand : RunNewImagesCommand);
    const QString jpegName = download ? "img_1.jpg" : "img_0.jpg";
    const QString videoName = download ? "img_0.mp4" : "img_1.mp4";
    QCOMPARE(rig.Image(jpegName), jpeg);
    QCOMPARE(rig.Image(videoName), video);
    for (const QString &name : {jpegName, videoName}) {
        CheckXmpFields(ExifTool(rig.dir.File("images/" + name + ".xmp")), Caption);
        QCOMPARE(QFileInfo(rig.dir.File("images/" + name)).lastModified().toUTC(), PostTime);
        rig.CheckRecorded(name);
    }
}

void TestPostFiles::hostileFiles_data()
{
    QTest::addColumn<QByteArray>("body");
    // Embedded: the facts went in; otherwise stored as it came, with a sidecar.
    QTest::addColumn<bool>("embedded");
    const QByteArray jpeg = test::JpegOf(Qt::magenta);
    const qsizetype scan = ScanOffset(jpeg);
    QTest::newRow("cut after the header") << jpeg.left(scan) << false;
    QTest::newRow("cut inside the picture") << jpeg.left(scan + 40) << true;
    QTest::newRow("no SOI") << jpeg.mid(2) << false;
    QTest::newRow("an APP1 of 64 KiB") << WithSegment(jpeg, Segment(0xE1, "other\0" + QByteArray(65527, 'x'))) << true;
    QTest::newRow("a segment length past the end")
        << jpeg.left(2) + QByteArray("\xFF\xE2\xFF\xF0", 4) + QByteArray(100, 'y') << false;
    QTest::newRow("a segment length below 2")
        << jpeg.left(2) + QByteArray("\xFF\xE2\x00\x01", 4) + jpeg.mid(2) << false;
    QTest::newRow("existing Exif") << WithSegment(jpeg, Segment(0xE1, QByteArray("Exif\0\0MM\0\x2a\0\0\0\x08\0\0", 16)))
                                   << false;
    QTest::newRow("existing XMP") << WithSegment(jpeg,
                                                 Segment(0xE1, XmpSegmentSignature().toByteArray() + "<x:xmpmeta/>"))
                                  << false;
    QTest::newRow("existing APP13") << WithSegment(
                                           jpeg, Segment(0xED, QByteArray("Photoshop 3.0\0"
                                                                          "8BIM\x04\x04\0\0\0\0\0\x08\x1c\x02\x78\0\x03"
                                                                          "abc\0",
                                                                          34)))
                                    << true;
    QTest::newRow("a PNG under a .jpg address")
        << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + QByteArray(64, '\0') << false;
    // (An empty body is no file at all: it fails its line, see tst_newimages.)
    QTest::newRow("one byte") << QByteArray("\xFF", 1) << false;
    // Only the header is held for the facts, however large the picture after it.
    QTest::newRow("larger than is held in memory") << jpeg + QByteArray(UrlDownloader::MaxWorkedBytes, '\0') << true;
    // A header past a MiB has the whole file held, as long as that fits; beyond, it goes as it came.
    QByteArray longHeader = jpeg;
    for (int i = 0; i < 17; ++i)
        longHeader = WithSegment(longHeader, Segment(0xE2, "ICC_PROFILE" + QByteArray(65000, char('a' + i))));
    QTest::newRow("a header past a MiB") << longHeader << true;
    QTest::newRow("a header past a MiB, larger than is held in memory")
        << longHeader + QByteArray(UrlDownloader::MaxWorkedBytes, '\0') << false;
    QTest::newRow("only markers") << QByteArray(5000, char(0xFF)) << false;
}

void TestPostFiles::hostileFiles()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, embedded);
    LoopbackServer server(LoopbackServer::Scheme::Http);
    Bodies bodies(server);
    bodies.Set("/p/x.jpg", body);
    Rig rig;
    QVERIFY(rig.Ready());
    const QString address = server.Url("/p/x.jpg");
    rig.facts.Add(FactOf(address));
    rig.Run({address}, RunNewImagesCommand);
    QCOMPARE(rig.shown, QStringList{Summary(1, 0)});
    const QByteArray stored = rig.Image("img_0.jpg");
    QCOMPARE(rig.dir.Exists("images/img_0.jpg.xmp"), !embedded);
    rig.CheckRecorded("img_0.jpg");
    if (!embedded) {
        QCOMPARE(stored, body);
        CheckXmpFields(ExifTool(rig.dir.File("images/img_0.jpg.xmp")), Caption);
        return;
    }
    // What came stays, segment for segment, around the inserted ones after SOI and APP0.
    const std::optional<JpegHeader> came = WalkJpegHeader(body);
    QVERIFY(came);
    const qsizetype at =
        came->segments.front().marker == 0xE0 ? came->segments.front().offset + came->segments.front().size : 2;
    QVERIFY(stored.startsWith(body.left(at)));
    QVERIFY(stored.endsWith(body.mid(at)));
    QCOMPARE(stored.mid(ScanOffset(stored)), body.mid(came->scanOffset));
    const std::optional<JpegHeader> header = WalkJpegHeader(stored);
    QVERIFY(header);
    int exif = 0, xmp = 0, iptc = 0;
    for (const JpegSegment &segment : header->segments) {
        exif += IsExifSegment(segment);
        xmp += IsXmpSegment(segment);
        iptc += segment.marker == 0xED;
    }
    QCOMPARE(exif, 1);
    QCOMPARE(xmp, 1);
    // An APP13 that came is kept, and no second one is added.
    QCOMPARE(iptc, 1);
    if (body.contains("Photoshop 3.0"))
        QVERIFY(stored.contains(body.mid(2, 38)));
}

void TestPostFiles::linesWithoutFacts()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    Bodies bodies(server);
    const QByteArray jpeg = test::JpegOf(Qt::red);
    bodies.Set("/p/a.mp4", jpeg);
    Rig rig;
    QVERIFY(rig.Ready());
    // A ".mp4" address without facts is no video: stored as today, as it came, with no sidecar.
    rig.Run({server.Url("/p/a.mp4")}, RunNewImagesCommand);
    QCOMPARE(rig.dir.ImagesFolder(), (QStringList{"img_0.jpg"}));
    QCOMPARE(rig.Image("img_0.jpg"), jpeg);
}

void TestPostFiles::sidecarsOfOtherPrograms()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    Bodies bodies(server);
    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(64, '\0');
    bodies.Set("/p/a.jpg", png);
    Rig rig;
    QVERIFY(rig.Ready());
    const QString address = server.Url("/p/a.jpg");
    rig.facts.Add(FactOf(address));
    const QByteArray users =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><!-- the user's own edits in digiKam --></x:xmpmeta>";
    rig.dir.Write("images/img_0.jpg.xmp", users);
    // A sidecar of this program's from an older copy, whose picture is now stored without facts.
    rig.dir.Write("images/img_1.jpg", "older picture");
    rig.dir.Write("images/img_1.jpg.xmp", SidecarXmp(FactOf(address)));
    bodies.Set("/p/plain.jpg", png);
    // "Download" replaces img_0.jpg, but never the sidecar another program wrote beside it; its
    // own sidecar of the older img_1.jpg no longer tells the new one's facts and goes.
    rig.Run({address, server.Url("/p/plain.jpg")}, RunDownloadCommand);
    QCOMPARE(rig.Image("img_0.jpg"), png);
    QCOMPARE(rig.Image("img_0.jpg.xmp"), users);
    QCOMPARE(rig.Image("img_1.jpg"), png);
    QVERIFY(!rig.dir.Exists("images/img_1.jpg.xmp"));

    // The clean-up: a sidecar of this program's whose video is missing is the trace of a kill and
    // goes; another program's stays, and so does one whose file is there.
    const QByteArray own = SidecarXmp(FactOf(address, MediumKind::Video));
    QVERIFY(IsOwnSidecar(own));
    rig.dir.Write("images/img_7.mp4.xmp", users);
    rig.dir.Write("images/img_8.mp4.xmp", own);
    rig.dir.Write("images/img_9.jpg.xmp", own);
    rig.dir.Write("images/img_9.jpg", png);
    bodies.Set("/p/b.jpg", png);
    const QString b = server.Url("/p/b.jpg");
    rig.facts.Add(FactOf(b));
    rig.Run({b}, RunNewImagesCommand);
    QCOMPARE(rig.Image("img_7.mp4.xmp"), users);
    QVERIFY(!rig.dir.Exists("images/img_8.mp4.xmp"));
    QCOMPARE(rig.Image("img_9.jpg.xmp"), own);
    // Every sidecar's number counts as taken.
    QCOMPARE(rig.Image("img_10.jpg"), png);
    QVERIFY(IsOwnSidecarFile(rig.dir.File("images/img_10.jpg.xmp")));

    // Placing never replaces a sidecar: a name taken moves the file on to the next number.
    QCOMPARE(PlaceSidecar(rig.dir.File("images/"), "img_7.mp4", FactOf(b), false).Error(), EEXIST);
    QCOMPARE(PlaceSidecar(rig.dir.File("images/"), "img_7.mp4", FactOf(b), true).Error(), EEXIST);
    QCOMPARE(rig.Image("img_7.mp4.xmp"), users);
}

void TestPostFiles::specialFilesAsSidecars_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("name");
    // With no video beside it, the clean-up at the start looks whether it is a sidecar of its own.
    QTest::newRow("Neue Bilder: a FIFO as the sidecar of no video") << "new"
                                                                    << "fifo"
                                                                    << "img_600.mp4.xmp";
    QTest::newRow("Kopie prüfen: a FIFO as the sidecar of no video") << "check"
                                                                     << "fifo"
                                                                     << "img_600.mp4.xmp";
    // "Download" replaces a sidecar of its own where its video's goes.
    QTest::newRow("Download: a FIFO where the video's sidecar goes") << "download"
                                                                     << "fifo"
                                                                     << "img_0.mp4.xmp";
    QTest::newRow("Neue Bilder: a link to a sidecar of its own elsewhere, of no video") << "new"
                                                                                        << "link"
                                                                                        << "img_600.mp4.xmp";
    QTest::newRow("Download: a link to a sidecar of its own elsewhere, where the video's goes") << "download"
                                                                                                << "link"
                                                                                                << "img_0.mp4.xmp";
}

// What is no regular file under a sidecar's name is nobody's sidecar: never opened, let alone
// waited on (a FIFO would hold the command and the folder's lock for good), never removed or
// replaced, and the command ends as it would without it.
void TestPostFiles::specialFilesAsSidecars()
{
    QFETCH(QString, command);
    QFETCH(QString, kind);
    QFETCH(QString, name);
    LoopbackServer server(LoopbackServer::Scheme::Http);
    Bodies bodies(server);
    bodies.Set("/v/reel.mp4", QByteArray(5000, 'v'));
    Rig rig;
    QVERIFY(rig.Ready());
    QVERIFY(QDir(rig.dir.Path()).mkdir("tmp"));
    const QString video = server.Url("/v/reel.mp4");
    rig.facts.Add(FactOf(video, MediumKind::Video));
    const QString path = rig.dir.File("images/" + name);
    const QByteArray own = SidecarXmp(FactOf(video, MediumKind::Video));
    if (kind == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    } else {
        rig.dir.Write("own.xmp", own);
        QVERIFY(QFile::link(rig.dir.File("own.xmp"), path));
    }
    std::optional<FifoReaders> readers;
    if (kind == "fifo")
        readers.emplace(path);
    if (command == "check") {
        const LineBuffer none;
        RunCopyCheck({.resultList = none,
                      .programDir = rig.dir.Path(),
                      .programTitle = QStringLiteral("Kalvuna"),
                      .setCaption = [](const QString &) {},
                      .showMessage = [&rig](const QString &text) { rig.shown << text; },
                      .downloadOptions = {}});
        QCOMPARE(rig.shown,
                 QStringList{QStringLiteral("Kopie geprüft: 0 heil, 0 verändert, 0 entfernt, 0 ohne Prüfsumme.")});
    } else {
        rig.Run({video}, command == "new" ? RunNewImagesCommand : RunDownloadCommand);
        QCOMPARE(rig.shown, command == "new" ? QStringList{Summary(1, 0)} : QStringList());
        rig.CheckRecorded(command == "new" ? "img_601.mp4" : "img_0.mp4");
    }
    if (readers)
        QVERIFY2(!readers->Opened(), "the FIFO was opened for reading");
    const QFileInfo after(path);
    QVERIFY(kind == "fifo" ? !after.isSymLink() && after.exists() && !after.isFile() : after.isSymLink());
    QCOMPARE(rig.dir.Read("own.xmp"), kind == "link" ? own : QByteArray());
}

// The header comes a byte at a time: the facts go in once it is whole, the picture after it as it came.
void TestPostFiles::headerByteByByte()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    const QByteArray jpeg = test::JpegOf(Qt::darkYellow);
    const QByteArray answer = HttpAnswer(200, jpeg);
    server.Enqueue(
        Answer{.bytes = answer, .stallMs = 1, .stallAfterBytes = answer.size() - jpeg.size() + 3, .trickleMs = 1});
    Rig rig;
    QVERIFY(rig.Ready());
    const QString address = server.Url("/p/slow.jpg");
    rig.facts.Add(FactOf(address));
    rig.Run({address}, RunDownloadCommand);
    QCOMPARE(rig.Image("img_0.jpg"), EmbedPostFacts(jpeg, FactOf(address)).value_or(QByteArray()));
    QVERIFY(!rig.dir.Exists("images/img_0.jpg.xmp"));
}

void TestPostFiles::manyPicturesOverHttp2_data()
{
    QTest::addColumn<qint64>("heldForWork");
    QTest::addColumn<bool>("embedded");
    QTest::newRow("the facts inside every picture") << qint64(0) << true;
    QTest::newRow("a bound below one header: every picture as it came, with its sidecar") << qint64(100) << false;
}

// 40 pictures of 1 MiB at once on one HTTP/2 connection, more than the bound lowered to 256 KiB
// could hold whole: each is stored whole, with its facts inside, or, past the bound, as it came
// with its sidecar.
void TestPostFiles::manyPicturesOverHttp2()
{
    QFETCH(qint64, heldForWork);
    QFETCH(bool, embedded);
    constexpr int Count = 40;
    std::vector<QByteArray> bodies;
    for (int i = 0; i < Count; ++i)
        bodies.push_back(test::JpegOf(QColor::fromHsv(i * 9, 200, 200), {320, 200}) + QByteArray(1 << 20, char(i)));
    loopback::Http2Server server({});
    server.SetHandler([&bodies](const QByteArray &path) {
        return loopback::Http2Server::Answer{.status = 200,
                                             .body = bodies[size_t(path.mid(3, path.indexOf('?') - 3).toInt())]};
    });
    Rig rig;
    QVERIFY(rig.Ready());
    rig.heldForWork = heldForWork > 0 ? heldForWork : 256 << 10;
    QStringList lines;
    for (int i = 0; i < Count; ++i) {
        lines << server.Url(QStringLiteral("/p/%1?sig=%2").arg(i).arg(i * 7));
        rig.facts.Add(FactOf(lines.back()));
    }
    rig.Run(lines, RunDownloadCommand);
    QCOMPARE(rig.Media().size(), Count);
    for (int i = 0; i < Count; ++i) {
        const QString name = QStringLiteral("img_%1.jpg").arg(i);
        const QByteArray &body = bodies[size_t(i)];
        const QByteArray expected = embedded ? EmbedPostFacts(body, FactOf(lines[i])).value_or(QByteArray()) : body;
        QVERIFY2(rig.Image(name) == expected, qPrintable(name));
        QCOMPARE(rig.dir.Exists("images/" + name + ".xmp"), !embedded);
        rig.CheckRecorded(name);
    }
    const QString some = rig.dir.File(embedded ? "images/img_39.jpg" : "images/img_39.jpg.xmp");
    CheckXmpFields(ExifTool(some), Caption);
}

void TestPostFiles::numbersTaken_data()
{
    QTest::addColumn<QString>("present");
    QTest::addColumn<QString>("next");
    QTest::newRow("a video") << "img_12.mp4"
                             << "img_13.jpg";
    QTest::newRow("a picture's sidecar") << "img_12.jpg.xmp"
                                         << "img_13.jpg";
    QTest::newRow("a video's sidecar") << "img_12.mp4.xmp"
                                       << "img_13.jpg";
    QTest::newRow("a name that only looks so") << "img_12.mp4.bak"
                                               << "img_0.jpg";
    QTest::newRow("a video staged by a killed run") << ".new-1-12.mp4"
                                                    << "img_0.jpg";
}

void TestPostFiles::numbersTaken()
{
    QFETCH(QString, present);
    QFETCH(QString, next);
    LoopbackServer server(LoopbackServer::Scheme::Http);
    Bodies bodies(server);
    bodies.Set("/p/a.jpg", "a");
    Rig rig;
    QVERIFY(rig.Ready());
    rig.dir.Write("images/" + present, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
    rig.Run({server.Url("/p/a.jpg")}, RunNewImagesCommand);
    QCOMPARE(rig.Image(next), QByteArray("a"));
    // A killed run's staged video is gone; every other name stays.
    QCOMPARE(rig.dir.Exists("images/" + present), !present.startsWith(u'.'));
}

void TestPostFiles::fullDisk_data()
{
    factsInsideThePicture_data();
}

// A small file system fills up among pictures with their facts inside, files with sidecars and
// videos: one message; every file recorded is whole and has its facts; no sidecar without its file.
void TestPostFiles::fullDisk()
{
    QFETCH(bool, download);
    if (geteuid() != 0)
        QSKIP("mounting a file system needs root");
    LoopbackServer server(LoopbackServer::Scheme::Http);
    Bodies bodies(server);
    Rig rig;
    QVERIFY(rig.Ready());
    const QString images = rig.dir.File("images");
    if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=300k", "tmpfs", images}) != 0)
        QSKIP("cannot mount here");
    const auto unmount = qScopeGuard([&images] { QProcess::execute("umount", {images}); });
    const QByteArray jpeg = test::JpegOf(Qt::gray) + QByteArray(30'000, 'j');
    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(30'000, 'p');
    QStringList list;
    QHash<QByteArray, QByteArray> served;
    for (int i = 0; i < 16; ++i) {
        const MediumKind kind = i % 3 == 2 ? MediumKind::Video : MediumKind::Image;
        const QByteArray path = QStringLiteral("/p/%1").arg(i).toUtf8();
        served.insert(path, (i % 3 == 1 ? png : jpeg) + path);
        bodies.Set(path, served[path]);
        list << server.Url(QString::fromUtf8(path));
        rig.facts.Add(FactOf(list.back(), kind));
    }
    rig.Run(list, download ? RunDownloadCommand : RunNewImagesCommand);
    QCOMPARE(rig.shown.filter("Auf dem Datenträger").size(), 1);
    QVERIFY(rig.shown.filter("Error while downloading").isEmpty());
    const QStringList names = rig.dir.ImagesFolder();
    const QString index = QString::fromUtf8(rig.dir.Read("images/index.txt"));
    qsizetype recorded = 0;
    for (const QString &name : names) {
        QVERIFY2(!IsLeftoverName(name), qPrintable(name));
        if (name.endsWith(u".xmp"))
            QVERIFY2(names.contains(name.chopped(4)), qPrintable(name));
        if (!index.contains(u'\t' + name + u'\t'))
            continue;
        ++recorded;
        rig.CheckRecorded(name);
        // Recorded: whole, with its facts inside or beside it.
        const QByteArray stored = rig.Image(name);
        const QByteArray came = served.value(stored.mid(stored.lastIndexOf("/p/")));
        QVERIFY2(!came.isEmpty(), qPrintable(name));
        if (FindXmpPacket(stored))
            QVERIFY2(stored.startsWith(came.left(20)) && stored.endsWith(came.mid(20)), qPrintable(name));
        else
            QVERIFY2(stored == came && names.contains(SidecarName(name)), qPrintable(name));
    }
    QVERIFY(recorded > 0 && recorded < 16);
}

QTEST_MAIN(TestPostFiles)
#include "tst_postfiles.moc"
