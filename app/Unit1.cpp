#include "app/Unit1.h"

#include "app/AccountSettings.h"
#include "app/ProgramTexts.h"
#include "crawler/CrawlCommand.h"
#include "downloader/DownloadCommand.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/ImageGallery.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <limits>

namespace kalvuna {

TForm1 *Form1 = nullptr;

namespace {
constexpr int ClientWidth = 719;
constexpr int ClientHeight = 331;

template <typename W> W *Named(W *widget, const char *name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}
} // namespace

TForm1::TForm1(FormOptions options, QWidget *parent) : QMainWindow(parent), options_(std::move(options))
{
    AddTahomaWhenMissing();
    BuildControls();
    RunHandler(this, [this] { FormCreate(); });
    ImageGallery1->SetFolder(ProgramDir + QStringLiteral("images"));
}

TForm1::~TForm1()
{
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::BuildControls()
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Form1"));
    QFont font;
    // Tahoma where the system has it, otherwise the closest sans-serif face.
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    font.setPointSize(8);
    setFont(font);

    MainMenu1 = Named(new QMenuBar(this), "MainMenu1");
    Programm1 = Named(MainMenu1->addMenu(QStringLiteral("&Programm")), "Programm1");
    Beenden1 = Named(Programm1->addAction(QStringLiteral("&Beenden")), "Beenden1");
    setMenuBar(MainMenu1);

    auto *client = new QWidget(this);
    auto *clientLayout = new QHBoxLayout(client);
    clientLayout->setContentsMargins(0, 0, 0, 0);
    clientLayout->setSpacing(0);
    setCentralWidget(client);

    CategoryPanelGroup1 = Named(new QWidget(client), "CategoryPanelGroup1");
    CategoryPanelGroup1->setFixedWidth(200);
    auto *groupLayout = new QVBoxLayout(CategoryPanelGroup1);
    groupLayout->setContentsMargins(0, 0, 0, 0);
    groupLayout->setSpacing(0);
    CategoryPanel1 = Named(new CategoryPanel(QStringLiteral("Einstellungen"), 225, CategoryPanelGroup1), "CategoryPanel1");
    groupLayout->addWidget(CategoryPanel1);
    groupLayout->addStretch(1);
    clientLayout->addWidget(CategoryPanelGroup1);

    QWidget *panel = CategoryPanel1->Content();
    Label1 = Named(new QLabel(QStringLiteral("Instagram-Account-ID"), panel), "Label1");
    Label1->move(6, 8);
    Label1->adjustSize();
    Edit2 = Named(new QLineEdit(panel), "Edit2");
    Edit2->setGeometry(5, 27, 121, 21);
    Label2 = Named(new QLabel(QStringLiteral("Access-Token"), panel), "Label2");
    Label2->move(6, 52);
    Label2->adjustSize();
    Edit3 = Named(new QLineEdit(panel), "Edit3");
    Edit3->setGeometry(5, 71, 121, 21);
    Edit3->setEchoMode(QLineEdit::Password);
    Button2 = Named(new QPushButton(QStringLiteral("Speichern"), panel), "Button2");
    Button2->setGeometry(51, 98, 75, 25);
    Button1 = Named(new QPushButton(QStringLiteral("Crawle Bilder"), panel), "Button1");
    Button1->setGeometry(51, 129, 75, 25);
    Button3 = Named(new QPushButton(QStringLiteral("Download"), panel), "Button3");
    Button3->setGeometry(51, 160, 75, 25);

    PageControl1 = Named(new QTabWidget(client), "PageControl1");
    TabSheet1 = Named(new QWidget(PageControl1), "TabSheet1");
    PageControl1->addTab(TabSheet1, QStringLiteral("Daten"));
    clientLayout->addWidget(PageControl1, 1);

    auto *sheetLayout = new QVBoxLayout(TabSheet1);
    sheetLayout->setContentsMargins(0, 0, 0, 0);
    Memo2 = Named(new Memo(TabSheet1), "Memo2");
    Memo2->Lines().SetText(QStringLiteral("Memo2\r\n"));
    sheetLayout->addWidget(Memo2);
    Memo1 = Named(new Memo(TabSheet1), "Memo1");
    Memo1->Lines().SetText(QStringLiteral("Memo1\r\n"));
    Memo1->hide();
    Edit1 = Named(new QLineEdit(QStringLiteral("Edit1"), TabSheet1), "Edit1");
    Edit1->hide();

    // A one-line field keeps whatever it is given: no address or ID is cut to a display limit.
    for (QLineEdit *field : {Edit1, Edit2, Edit3})
        field->setMaxLength(std::numeric_limits<int>::max());

    setTabOrder(Edit2, Edit3);
    setTabOrder(Edit3, Button2);
    setTabOrder(Button2, Button1);
    setTabOrder(Button1, Button3);
    setTabOrder(Button3, Memo2);
    Edit2->setFocus();

    auto handle = [this](void (TForm1::*handler)()) {
        return [this, handler] { RunHandler(this, [this, handler] { (this->*handler)(); }); };
    };
    connect(Button1, &QPushButton::clicked, this, handle(&TForm1::Button1Click));
    connect(Button2, &QPushButton::clicked, this, handle(&TForm1::Button2Click));
    connect(Button3, &QPushButton::clicked, this, handle(&TForm1::Button3Click));
    connect(Beenden1, &QAction::triggered, this, handle(&TForm1::Beenden1Click));

    BuildGalleryAndProgress();
    resize(ClientWidth, ClientHeight + MainMenu1->sizeHint().height());
}

void TForm1::BuildGalleryAndProgress()
{
    TabSheet2 = Named(new QWidget(PageControl1), "TabSheet2");
    PageControl1->addTab(TabSheet2, QStringLiteral("Bilder"));
    auto *sheetLayout = new QVBoxLayout(TabSheet2);
    sheetLayout->setContentsMargins(0, 0, 0, 0);
    ImageGallery1 = Named(new ImageGallery(TabSheet2), "ImageGallery1");
    sheetLayout->addWidget(ImageGallery1);

    BilderOrdnerOeffnen1 = Named(new QAction(QStringLiteral("Bilder-&Ordner öffnen"), Programm1), "BilderOrdnerOeffnen1");
    Programm1->insertAction(Beenden1, BilderOrdnerOeffnen1);
    Programm1->insertSeparator(Beenden1);
    connect(BilderOrdnerOeffnen1, &QAction::triggered, this,
            [this] { RunHandler(this, [this] { BilderOrdnerOeffnen1Click(); }); });

    // Below Button3, in the strip the panel has left; the label beside the bar holds the text of
    // a busy bar, which draws none.
    QWidget *panel = CategoryPanel1->Content();
    ProgressBar1 = Named(new QProgressBar(panel), "ProgressBar1");
    ProgressBar1->setGeometry(5, 187, 121, 15);
    ProgressLabel1 = Named(new QLabel(panel), "ProgressLabel1");
    ProgressLabel1->setGeometry(131, 187, 66, 15);
    Progress().HideProgress();
}

void TForm1::BilderOrdnerOeffnen1Click()
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(ProgramDir + QStringLiteral("images")));
}

void TForm1::SetCaption(const QString &caption)
{
    SetCaptionNow(this, caption);
}

void TForm1::FormCreate()
{
    ProgramDir = options_.programDir.isEmpty() ? QCoreApplication::applicationDirPath() : options_.programDir;
    if (!ProgramDir.endsWith(u'/'))
        ProgramDir += u'/';
    ProgramTitle = QStringLiteral("Kalvuna 0.1b");
    for (const char *folder : {"tmp", "images"}) {
        const QString path = ProgramDir + QLatin1String(folder);
        // A folder that cannot be made shows up later, when a command writes into it.
        if (!QFileInfo(path).isDir())
            QDir().mkdir(path);
    }
    const AccountSettings::Loaded account = AccountSettings(ProgramDir).Load();
    Edit2->setText(account.accountId);
    Edit3->setText(account.token);
    if (!account.message.isEmpty())
        ShowMessageBox(this, account.message);
}

void TForm1::Button1Click()
{
    Memo2->ShowBothScrollBars();
    RunCrawl(CrawlParts{
        Memo1->Lines(),
        Memo2->Lines(),
        [this] { return Edit1->text(); },
        [this](const QString &text) { Edit1->setText(text); },
        Edit2->text(),
        Edit3->text(),
        IdHTTP1,
        [this](const QString &caption) { SetCaptionNow(this, caption); },
        [this](const QString &message) { ShowMessageBox(this, message); },
        options_.retryPause ? options_.retryPause : std::function<void(int)>(PauseWithoutInput),
        ProgramDir,
        ProgramTitle,
        options_.apiHost,
    });
}

void TForm1::Button2Click()
{
    const QString message = AccountSettings(ProgramDir).Save(Edit2->text(), Edit3->text());
    if (!message.isEmpty())
        ShowMessageBox(this, message);
}

void TForm1::Button3Click()
{
    RunDownloadCommand({
        .resultList = Memo2->Lines(),
        .programDir = ProgramDir,
        .programTitle = ProgramTitle,
        .setCaption = [this](const QString &caption) { SetCaptionNow(this, caption); },
        .showMessage = [this](const QString &text) { ShowMessageBox(this, text); },
        .downloadOptions = {.caFile = options_.caFile},
    });
}

void TForm1::Beenden1Click()
{
    close();
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // Nothing vetoes the end; the loop stops once the running handler has returned.
    event->accept();
    QCoreApplication::exit(0);
}

} // namespace kalvuna
