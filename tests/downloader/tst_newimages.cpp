#include "app/Unit1.h"
#include "downloader/DownloadCommand.h"
#include "downloader/ImageIndex.h"
#include "downloader/NewImagesCommand.h"
#include "platform/Stop.h"
#include "loopback/LoopbackServer.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/TempProgramDir.h"

#include <QAction>
#include <QMenu>
#include <QDir>
#include <QPushButton>
#include <QtTest>

using namespace kalvuna;
using loopback::Answer;
using loopback::HttpAnswer;
using loopback::LoopbackServer;

namespace {

const QString Title = QStringLiteral("Kalvuna 0.1b");

// Serves "picture <path>" for every path, a 404 under /missing/, and a slow answer under /slow/.
void ServePictures(LoopbackServer &server)
{
    server.SetHandler([](const loopback::Request &request) {
        const QByteArray path = request.target.left(request.target.indexOf('?') < 0 ? request.target.size() : request.target.indexOf('?'));
        if (path.startsWith("/missing/"))
            return Answer{HttpAnswer(404, "gone")};
        if (path.startsWith("/slow/"))
            return Answer{HttpAnswer(200, "slow " + path), false, 20'000};
        return Answer{HttpAnswer(200, "picture " + path)};
    });
}

// The program folder with what the command showed; each run works on the folder as it is.
struct CopyRig {
    test::TempProgramDir dir;
    QStringList shown;
    StopSignal stop;

    CopyRig() { QVERIFY(QDir(dir.Path()).mkdir("images")); }

    void Run(const QStringList &lines, void (*command)(const DownloadCommandParts &) = RunNewImagesCommand)
    {
        LineBuffer list;
        for (const QString &line : lines)
            list.Append(line);
        UrlDownloadOptions options;
        options.caFile = LoopbackServer::CaFile();
        command({
            .resultList = list,
            .programDir = dir.Path(),
            .programTitle = Title,
            .setCaption = [this](const QString &caption) { shown << caption; },
            .showMessage = [this](const QString &text) { shown << text; },
            .downloadOptions = options,
            .stop = &stop,
        });
    }

    QStringList Files() const { return QDir(dir.File("images")).entryList(QDir::Files | QDir::Hidden, QDir::Name); }
    QString Index() const { return QString::fromUtf8(dir.Read("images/index.txt")); }
    // The index's lines in sorted order: they come in the order the transfers end.
    QStringList IndexLines() const
    {
        QStringList lines = Index().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        lines.sort();
        return lines;
    }

    // Every line of the index names a file that is there, and every picture is in the index.
    void CheckIndexAgreesWithFiles() const
    {
        QStringList recorded;
        for (const QString &line : Index().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
            recorded << line.section(u'\t', 1);
        for (const QString &name : recorded)
            QVERIFY2(dir.Exists("images/" + name), qPrintable(name));
        QStringList pictures = Files().filter(QRegularExpression(QStringLiteral("^img_\\d+\\.jpg$")));
        recorded.sort();
        pictures.sort();
        QCOMPARE(recorded, pictures);
    }
};

QString Summary(int stored, int held, int failed)
{
    return QStringLiteral("Neue Bilder: %1 gespeichert, %2 schon vorhanden, %3 fehlgeschlagen.").arg(stored).arg(held).arg(failed);
}

QString Progress(int k, int m)
{
    return Title + QStringLiteral(" Neue Bilder: %1 von %2").arg(k).arg(m);
}

} // namespace

class TestNewImages : public QObject {
    Q_OBJECT
private slots:
    void keys_data();
    void keys();
    void firstRunThenOneNewPost();
    void failureInTheMiddle();
    void folderFilledByDownload();
    void downloadForgetsWhatItReplaces();
    void stopWithTransfersInFlight();
    void menuItemThroughTheWindow();
};

void TestNewImages::keys_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("key");
    QTest::newRow("host and query go") << "https://scontent-fra5-1.cdn.example/v/t51/123_7.jpg?_nc_ht=x&oh=abc" << "/v/t51/123_7.jpg";
    QTest::newRow("port and fragment go") << "http://127.0.0.1:8080/p/a_7.jpg#top" << "/p/a_7.jpg";
    QTest::newRow("no path") << "https://cdn.example" << "/";
    QTest::newRow("no address at all") << "Memo2" << "Memo2";
}

void TestNewImages::keys()
{
    QFETCH(QString, address);
    QFETCH(QString, key);
    QCOMPARE(ImageIndex::KeyOf(address), key);
}

void TestNewImages::firstRunThenOneNewPost()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    const QString other = QStringLiteral("http://127.0.0.1:%1").arg(server.Port());
    CopyRig rig;
    // Newest first, as the service lists them; equal keys within the list count once.
    rig.Run({server.Url("/p/c_7.jpg?sig=1"), server.Url("/p/b_7.jpg?sig=1"), server.Url("/p/c_7.jpg?sig=2"), server.Url("/p/a_7.jpg?sig=1")});
    QCOMPARE(rig.shown, (QStringList{Progress(1, 3), Progress(2, 3), Progress(3, 3), Summary(3, 1, 0)}));
    // The oldest picture has the lowest number.
    QCOMPARE(rig.dir.Read("images/img_0.jpg"), QByteArray("picture /p/a_7.jpg"));
    QCOMPARE(rig.dir.Read("images/img_1.jpg"), QByteArray("picture /p/b_7.jpg"));
    QCOMPARE(rig.dir.Read("images/img_2.jpg"), QByteArray("picture /p/c_7.jpg"));
    QVERIFY(rig.Index().endsWith(QStringLiteral("\r\n")));
    QCOMPARE(rig.IndexLines(), (QStringList{"/p/a_7.jpg\timg_0.jpg", "/p/b_7.jpg\timg_1.jpg", "/p/c_7.jpg\timg_2.jpg"}));

    // One new post; the others come again from another host with other signatures.
    rig.shown.clear();
    const QStringList before = rig.Files();
    rig.Run({server.Url("/p/d_7.jpg?sig=3"), other + "/p/c_7.jpg?sig=9", other + "/p/b_7.jpg?sig=9", other + "/p/a_7.jpg?sig=9"});
    QCOMPARE(rig.shown, (QStringList{Progress(1, 1), Summary(1, 3, 0)}));
    QCOMPARE(rig.dir.Read("images/img_3.jpg"), QByteArray("picture /p/d_7.jpg"));
    QCOMPARE(rig.dir.Read("images/img_0.jpg"), QByteArray("picture /p/a_7.jpg"));
    QCOMPARE(rig.dir.Read("images/img_2.jpg"), QByteArray("picture /p/c_7.jpg"));
    QStringList after = QStringList(before) << "img_3.jpg";
    after.sort();
    QCOMPARE(rig.Files(), after);
    rig.CheckIndexAgreesWithFiles();
}

void TestNewImages::failureInTheMiddle()
{
    LoopbackServer server(LoopbackServer::Scheme::Https);
    ServePictures(server);
    CopyRig rig;
    const QString missing = server.Url("/missing/b_7.jpg");
    rig.Run({server.Url("/p/c_7.jpg"), missing, server.Url("/p/a_7.jpg")});
    QCOMPARE(rig.shown, (QStringList{Progress(1, 3), "Error while downloading " + missing, Progress(3, 3), Summary(2, 0, 1)}));
    // The failed picture leaves its number unused.
    QCOMPARE(rig.dir.Read("images/img_0.jpg"), QByteArray("picture /p/a_7.jpg"));
    QVERIFY(!rig.dir.Exists("images/img_1.jpg"));
    QCOMPARE(rig.dir.Read("images/img_2.jpg"), QByteArray("picture /p/c_7.jpg"));
    rig.CheckIndexAgreesWithFiles();
    QCOMPARE(rig.Files(), (QStringList{"img_0.jpg", "img_2.jpg", "index.txt"}));
}

void TestNewImages::folderFilledByDownload()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    rig.dir.Write("images/img_7.jpg", "stored by Download");
    rig.dir.Write("images/img_2.jpg", "also by Download");
    rig.Run({server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")});
    // Counted for the numbering, but not as held: nothing recorded their addresses.
    QCOMPARE(rig.shown.back(), Summary(2, 0, 0));
    QCOMPARE(rig.dir.Read("images/img_7.jpg"), QByteArray("stored by Download"));
    QCOMPARE(rig.dir.Read("images/img_8.jpg"), QByteArray("picture /p/a_7.jpg"));
    QCOMPARE(rig.dir.Read("images/img_9.jpg"), QByteArray("picture /p/b_7.jpg"));
}

void TestNewImages::downloadForgetsWhatItReplaces()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    rig.Run({server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")});
    QCOMPARE(rig.IndexLines(), (QStringList{"/p/a_7.jpg\timg_0.jpg", "/p/b_7.jpg\timg_1.jpg"}));
    // "Download" overwrites img_0.jpg with another picture: its line goes, the other stays.
    rig.Run({server.Url("/p/z_7.jpg")}, RunDownloadCommand);
    QCOMPARE(rig.dir.Read("images/img_0.jpg"), QByteArray("picture /p/z_7.jpg"));
    QCOMPARE(rig.Index(), QStringLiteral("/p/b_7.jpg\timg_1.jpg\r\n"));
    // So a.jpg counts as missing again, and comes back under a new number.
    rig.shown.clear();
    rig.Run({server.Url("/p/b_7.jpg"), server.Url("/p/a_7.jpg")});
    QCOMPARE(rig.shown.back(), Summary(1, 1, 0));
    QCOMPARE(rig.dir.Read("images/img_2.jpg"), QByteArray("picture /p/a_7.jpg"));
}

void TestNewImages::stopWithTransfersInFlight()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    CopyRig rig;
    QTimer::singleShot(600, &rig.stop, &StopSignal::Request);
    rig.Run({server.Url("/slow/d_7.jpg"), server.Url("/p/c_7.jpg"), server.Url("/slow/b_7.jpg"), server.Url("/p/a_7.jpg")});
    QCOMPARE(rig.shown, QStringList{Title + QStringLiteral(" Neue Bilder abgebrochen nach 0 von 4")});
    // The quick ones were stored and recorded when they arrived; the slow ones left nothing.
    QCOMPARE(rig.dir.Read("images/img_0.jpg"), QByteArray("picture /p/a_7.jpg"));
    QCOMPARE(rig.dir.Read("images/img_2.jpg"), QByteArray("picture /p/c_7.jpg"));
    QCOMPARE(rig.Files(), (QStringList{"img_0.jpg", "img_2.jpg", "index.txt"}));
    rig.CheckIndexAgreesWithFiles();
}

void TestNewImages::menuItemThroughTheWindow()
{
    LoopbackServer server(LoopbackServer::Scheme::Http);
    ServePictures(server);
    test::TempProgramDir dir;
    FormOptions options;
    options.programDir = dir.Path();
    TForm1 form(options);
    form.show();
    QCOMPARE(form.Programm1->actions().front(), form.NeueBilderErgaenzen1);
    QCOMPARE(form.NeueBilderErgaenzen1->text(), QStringLiteral("Neue Bilder &ergänzen"));
    form.Memo2->Lines().SetText(server.Url("/p/b_7.jpg") + "\r\n" + server.Url("/p/a_7.jpg") + "\r\n");
    test::ModalWatcher watcher;
    QString buttonWhileRunning;
    bool itemWhileRunning = true;
    server.SetHandler([](const loopback::Request &request) { return Answer{HttpAnswer(200, "picture " + request.target), false, 300}; });
    QTimer::singleShot(150, &form, [&] {
        buttonWhileRunning = form.Button3->text();
        itemWhileRunning = form.NeueBilderErgaenzen1->isEnabled();
    });
    form.NeueBilderErgaenzen1->trigger();
    QCOMPARE(buttonWhileRunning, QStringLiteral("Abbrechen"));
    QVERIFY(!itemWhileRunning);
    QVERIFY(form.NeueBilderErgaenzen1->isEnabled());
    QCOMPARE(form.Button3->text(), QStringLiteral("Download"));
    QCOMPARE(watcher.Texts(), QStringList{Summary(2, 0, 0)});
    QCOMPARE(form.windowTitle(), Progress(2, 2));
    QCOMPARE(dir.Read("images/img_1.jpg"), QByteArray("picture /p/b_7.jpg"));
}

QTEST_MAIN(TestNewImages)
#include "tst_newimages.moc"
