#include "app/Unit1.h"

#include "app/AccountSettings.h"
#include "app/ApiChoice.h"
#include "app/CopyCommands.h"
#include "app/EmbedChoice.h"
#include "app/LastRun.h"
#include "app/ProgramFolder.h"
#include "app/ProgramTexts.h"
#include "app/SecretStoreWait.h"
#include "app/TokenLabel.h"
#include "app/VideoChoice.h"
#include "app/WindowAids.h"
#include "downloader/NewImagesCommand.h"
#include "platform/Stop.h"
#include "platform/files/ProgramFolderEntries.h"
#include "ui/AccessibleCalls.h"
#include "ui/AccessibleSecrets.h"
#include "ui/Command.h"
#include "ui/Dialogs.h"
#include "ui/Fonts.h"
#include "ui/ImageGallery.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>
#include <limits>

namespace kalvuna {

namespace {
constexpr int ClientWidth = 719;
constexpr int ClientHeight = 331;
// What a renewed token that the secret store did not take becomes in the window.
const QString NotStoredAdvice =
    QStringLiteral("Das neue Access-Token steht im Feld und wird mit „Speichern“ gespeichert.");

template <typename W> W *Named(W *widget, const char *name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}
} // namespace

TForm1::TForm1(FormOptions options, QWidget *parent) : QMainWindow(parent), options_(std::move(options))
{
    UseProgramFontEverywhere();
    BuildControls();
    // The tab bar and the gallery only display: they follow the mouse while a command runs.
    runner_.SetOpenParts({MainMenu1}, {PageControl1->tabBar(), ImageGallery1});
    RunHandler(this, [this] { FormCreate(); });
    ImageGallery1->SetFolder(ProgramDir + entries::Images());
    LastRunWatch::Below(ImageGallery1, ProgramDir);
    ShowApiLabel();
    SetMenuForCommand(false);
}

TForm1::~TForm1()
{
    token_.DropRead();
}

void TForm1::BuildControls()
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Form1"));
    setFont(ProgramFont());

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
    CategoryPanel1 =
        Named(new CategoryPanel(QStringLiteral("Einstellungen"), 225, CategoryPanelGroup1), "CategoryPanel1");
    groupLayout->addWidget(CategoryPanel1);
    StatusLabel1 = Named(new QLabel(CategoryPanelGroup1), "StatusLabel1");
    groupLayout->addWidget(StatusLabel1);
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
    // The crawl's stores: a page's text, and the next page's address with the token in it.
    KeepOffAccessibilityBus(Memo1);
    KeepOffAccessibilityBus(Edit1);

    // A one-line field keeps whatever it is given: no address or ID is cut to a display limit.
    for (QLineEdit *field : {Edit1, Edit2, Edit3})
        field->setMaxLength(std::numeric_limits<int>::max());

    const QList<QWidget *> tabOrder{Edit2, Edit3, Button2, Button1, Button3, Memo2};
    for (qsizetype i = 1; i < tabOrder.size(); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    Edit2->setFocus();

    auto command = [this](QPushButton *button, void (TForm1::*handler)()) {
        connect(button, &QPushButton::clicked, this, [this, button, handler] { RunCommand(button, handler); });
    };
    command(Button1, &TForm1::Button1Click);
    command(Button2, &TForm1::Button2Click);
    command(Button3, &TForm1::Button3Click);
    connect(Beenden1, &QAction::triggered, this, [this] { RunHandler(this, [this] { Beenden1Click(); }); });
    connect(Edit3, &QLineEdit::textEdited, this, [this] { token_.SetTyped(); });

    BuildGalleryAndProgress();
    BuildApiChoice();
    BuildCrawlContinuation();
    AddWindowAids(*this, options_);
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

    BilderOrdnerOeffnen1 =
        Named(new QAction(QStringLiteral("Bilder-&Ordner öffnen"), Programm1), "BilderOrdnerOeffnen1");
    Programm1->insertAction(Beenden1, BilderOrdnerOeffnen1);
    Programm1->insertSeparator(Beenden1);
    NeueBilderErgaenzen1 =
        Named(new QAction(QStringLiteral("Neue Bilder &ergänzen"), Programm1), "NeueBilderErgaenzen1");
    Programm1->insertAction(BilderOrdnerOeffnen1, NeueBilderErgaenzen1);
    // Runs as "Download" runs: Button3 reads "Abbrechen" and stops it.
    connect(NeueBilderErgaenzen1, &QAction::triggered, this,
            [this] { RunCommand(Button3, &TForm1::NeueBilderErgaenzen1Click); });
    connect(BilderOrdnerOeffnen1, &QAction::triggered, this,
            [this] { RunHandler(this, [this] { BilderOrdnerOeffnen1Click(); }); });

    // Below Button3, in the strip the panel has left; the label beside the bar holds the text of
    // a busy bar, which draws none.
    CommandProgress::Build(CategoryPanel1->Content(), 187, ProgressBar1, ProgressLabel1);
}

void TForm1::BuildApiChoice()
{
    // After the folder item's separator, with a separator of their own before "Beenden".
    QAction *beforeBeenden = Beenden1;
    Schnittstelle1 = AddApiMenu(Programm1, beforeBeenden, ApiV11, GraphApi1);
    TokenErneuern1 = Named(new QAction(QStringLiteral("&Token erneuern"), Programm1), "TokenErneuern1");
    Programm1->insertAction(beforeBeenden, TokenErneuern1);
    Programm1->insertSeparator(beforeBeenden);
    VideosMitnehmen1 = Named(VideoChoice::AddItem(Programm1, TokenErneuern1), "VideosMitnehmen1");
    connect(ApiV11, &QAction::triggered, this, [this] { RunHandler(this, [this] { ChooseApi(CrawlApi::V1); }); });
    connect(GraphApi1, &QAction::triggered, this, [this] { RunHandler(this, [this] { ChooseApi(CrawlApi::Graph); }); });
    connect(TokenErneuern1, &QAction::triggered, this, [this] { RunCommand(nullptr, &TForm1::TokenErneuern1Click); });
    Label3 = Named(new QLabel(CategoryPanel1->Content()), "Label3");
    Label3->setGeometry(5, 187, 190, 15);
}

void TForm1::ShowApiLabel()
{
    ShowTokenLabel(Label3, TokenLife().ApiLabel(ChosenApi()));
    Label3->setVisible(!runner_.Current());
}

GraphTokenLife TokenLifeFor(const FormOptions &options)
{
    return GraphTokenLife(ProgramDir, options.graphHost, options.ClientOptions(), options.now);
}

GraphTokenLife TForm1::TokenLife() const
{
    return TokenLifeFor(options_);
}

void TForm1::BuildCrawlContinuation()
{
    // Right after "Neue Bilder ergänzen"; open only once a crawl has ended early.
    CrawlFortsetzen1 = Named(new QAction(QStringLiteral("Crawl &fortsetzen"), Programm1), "CrawlFortsetzen1");
    Programm1->insertAction(BilderOrdnerOeffnen1, CrawlFortsetzen1);
    // Runs as "Crawle Bilder" runs: Button1 reads "Abbrechen" and stops it.
    connect(CrawlFortsetzen1, &QAction::triggered, this,
            [this] { RunCommand(Button1, &TForm1::CrawlFortsetzen1Click); });
    // The copy's own items run as "Download" runs: Button3 reads "Abbrechen" and stops them.
    AddCopyMenuItems(Programm1, Beenden1, [this](bool check) {
        RunOutsideAccessibleCalls(this, [this, check] {
            runner_.Run(Button3, [this, check] {
                Running().ShowStopCaption();
                RunCopyMenuCommand(check, DownloadParts());
            });
        });
    });
}

CrawlApi TForm1::ChosenApi() const
{
    return GraphApi1->isChecked() ? CrawlApi::Graph : CrawlApi::V1;
}

QString TForm1::CrawlHost() const
{
    return CrawlHostFor(ChosenApi(), options_.apiHost, options_.graphHost);
}

void TForm1::BilderOrdnerOeffnen1Click()
{
    OpenInDesktop(this, ProgramDir + entries::Images());
}

void TForm1::RunCommand(QPushButton *button, void (TForm1::*handler)())
{
    RunOutsideAccessibleCalls(
        this, [this, button, handler] { runner_.Run(button, [this, handler] { (this->*handler)(); }); });
}

void TForm1::ShowCommandRunning(bool running)
{
    if (running) {
        SetMenuForCommand(true);
        Label3->hide();
        return;
    }
    Progress().HideProgress();
    SetMenuForCommand(false);
    ShowApiLabel();
}

void TForm1::SetMenuForCommand(bool running)
{
    // Only "Beenden" stays open while a command runs.
    for (QAction *action : Programm1->actions()) {
        if (action != Beenden1 && !action->isSeparator())
            action->setEnabled(!running);
    }
    for (QAction *graphOnly : {TokenErneuern1, VideosMitnehmen1})
        graphOnly->setEnabled(!running && ChosenApi() == CrawlApi::Graph);
    CrawlFortsetzen1->setEnabled(!running && crawls_.Resumable(ProgramDir, ChosenApi(), Edit2->text(), CrawlHost()));
}

void TForm1::ShowMessage(const QString &text)
{
    if (!quitting_)
        ShowMessageBox(this, text);
}

void TForm1::FormCreate()
{
    ProgramDir = PrepareProgramDir(options_.programDir);
    ProgramTitle = QLatin1String(ProgramTitleText);
    (LoadApiChoice(ProgramDir) == CrawlApi::Graph ? GraphApi1 : ApiV11)->setChecked(true);
    VideosMitnehmen1->setChecked(VideoChoice::Load(ProgramDir));
    AngabenInDieBilderSchreiben1 = AddEmbedChoice(Programm1, VideosMitnehmen1, ProgramDir);
    AccountSettings::Loaded account = AccountSettings(ProgramDir, CrawlHost()).Load();
    Edit2->setText(account.accountId);
    Edit3->setText(account.token);
    token_.SetStored(!account.token.isEmpty());
    // The window shows without waiting for the keyring; the field is filled when it answers.
    token_.Read(std::move(account.tokenRead), this, [this] { TokenReadEnded(); });
}

bool TForm1::TokenReadPending() const
{
    return token_.ReadPending();
}

void TForm1::TokenReadEnded()
{
    const SecretJob &read = token_.LastRead();
    if (!token_.Typed() && read.Succeeded()) {
        Edit3->setText(read.Text().value_or(QString()));
        token_.SetStored(true);
    }
    // Another account's token stays out of the field; the line under it says why it is empty.
    if (const QString withheld = AccountSettings::WithheldMessage(read); !withheld.isEmpty() && !token_.Typed())
        StatusLabel1->setText(withheld);
    const QString message = AccountSettings::LoadMessage(read);
    if (message.isEmpty())
        return;
    // Never inside the keyring's answer, and never across a running command.
    QTimer::singleShot(0, this, [this, message] { runner_.TellWhenIdle(message); });
}

void TForm1::WaitForTokenRead()
{
    token_.WaitForRead(&Running().Stop());
}

CrawlParts TForm1::CrawlPartsFor(const QString &token, CrawlApi api)
{
    const StopSignal *stop = &Running().Stop();
    return CrawlParts{
        .workBuffer = Memo1->Lines(),
        .resultList = Memo2->Lines(),
        .nextAddress = [this] { return Edit1->text(); },
        .setNextAddress = [this](const QString &text) { Edit1->setText(text); },
        .accountId = Edit2->text(),
        .token = token,
        .http = IdHTTP1,
        .setCaption = [this](const QString &caption) { SetCaptionNow(this, caption); },
        .showMessage = [this](const QString &message) { ShowMessage(message); },
        .pause = options_.retryPause ? options_.retryPause : [stop](int milliseconds) { PauseFor(milliseconds, stop); },
        .programDir = ProgramDir,
        .programTitle = ProgramTitle,
        .apiHost = api == CrawlApi::Graph ? options_.graphHost : options_.apiHost,
        .stop = stop,
        .showPage = [this](int page) { Progress().ShowCrawlProgress(page); },
        .api = api,
        .minuteMs = options_.rateLimitMinuteMs,
        .facts = &crawlFacts_,
        .videos = VideosMitnehmen1->isChecked(),
    };
}

void TForm1::Button1Click()
{
    crawls_.Forget();
    WaitForTokenRead();
    Running().ShowStopCaption();
    RenewBeforeCrawl();
    Memo2->ShowBothScrollBars();
    crawls_.Crawl(Edit3->text(), ChosenApi(), std::bind_front(&TForm1::CrawlPartsFor, this));
}

void TForm1::CrawlFortsetzen1Click()
{
    WaitForTokenRead();
    Running().ShowStopCaption();
    crawls_.Continue(Edit3->text(), ChosenApi(), std::bind_front(&TForm1::CrawlPartsFor, this));
}

void TForm1::Button2Click()
{
    WaitForTokenRead();
    const QString message = SaveSettings();
    StatusLabel1->setText(message.isEmpty() ? QStringLiteral("Gespeichert.") : message);
    if (!message.isEmpty())
        ShowMessage(message);
}

QString TForm1::SaveSettings()
{
    const AccountSettings settings(ProgramDir, CrawlHost());
    settings.SaveAccountId(Edit2->text());
    const std::unique_ptr<SecretJob> write = settings.StartTokenWrite(Edit3->text(), Edit2->text());
    try {
        WaitForStore(*write, false);
    } catch (const Stopped &) {
        return AccountSettings::SaveOpenMessage();
    }
    if (write->Succeeded()) {
        // A new token's age is unknown: taken as new, so that it is not renewed before a day has passed.
        if (ChosenApi() == CrawlApi::Graph && !token_.Stored())
            TokenLife().Saved();
        token_.SetStored(true);
    }
    return AccountSettings::SaveMessage(*write);
}

void TForm1::WaitForStore(const SecretJob &job, bool stopCaptionShown)
{
    WaitForSecretStore(this, Running(), ProgramTitle, job, stopCaptionShown);
}

GraphTokenLife::Renewal TForm1::RenewToken(const GraphTokenLife &life, bool stopCaptionShown)
{
    const auto wait = [this, stopCaptionShown](const SecretJob &write) { WaitForStore(write, stopCaptionShown); };
    GraphTokenLife::Renewal renewal =
        life.Renew(Edit3->text(), Edit2->text(), life.InSecretStore(wait, NotStoredAdvice), &Running().Stop());
    if (renewal.renewed) {
        Edit3->setText(renewal.token);
        token_.SetStored(renewal.saved);
    }
    return renewal;
}

void TForm1::TokenErneuern1Click()
{
    WaitForTokenRead();
    const GraphTokenLife life = TokenLife();
    const GraphTokenLife::Renewal renewal = RenewToken(life, false);
    ShowMessage(renewal.message);
}

void TForm1::RenewBeforeCrawl()
{
    // Only the saved token: one typed since may be meant for a single try.
    if (ChosenApi() != CrawlApi::Graph || !token_.Stored() || Edit3->text().isEmpty())
        return;
    const GraphTokenLife life = TokenLife();
    if (!life.RenewalDue())
        return;
    const GraphTokenLife::Renewal renewal = RenewToken(life, true);
    // A refusal is no news: the crawl goes on with the token it has, and tells if that fails.
    if (!renewal.trouble.isEmpty())
        runner_.TellAfterCommand(renewal.message);
    // Stopped while the store was still open: the crawl does not start, so the list stays.
    if (Running().Stop().Requested())
        throw Stopped();
}

void TForm1::ChooseApi(CrawlApi api)
{
    // Going on through the other API would mix two lists; a place kept for this one is offered.
    crawls_.ApiChosen(api);
    const QString keyBefore = AccountSettings::TokenKey(CrawlHost());
    (api == CrawlApi::Graph ? GraphApi1 : ApiV11)->setChecked(true);
    SetMenuForCommand(runner_.Current());
    SaveApiChoice(ProgramDir, api);
    ShowApiLabel();
    // Each API has a token of its own, unless both are served by one host (the demo).
    if (token_.Typed() || AccountSettings::TokenKey(CrawlHost()) == keyBefore)
        return;
    token_.SetStored(false);
    const AccountSettings settings(ProgramDir, CrawlHost());
    token_.Read(settings.StartTokenRead(settings.SavedAccountId()), this, [this] { TokenReadEnded(); });
}

DownloadCommandParts TForm1::DownloadParts()
{
    return {
        .resultList = Memo2->Lines(),
        .programDir = ProgramDir,
        .programTitle = ProgramTitle,
        .setCaption = [this](const QString &caption) { SetCaptionNow(this, caption); },
        .showMessage = [this](const QString &text) { ShowMessage(text); },
        .downloadOptions = options_.DownloadOptions(),
        .stop = &Running().Stop(),
        .showProgress = [this](qsizetype k, qsizetype n) { Progress().ShowDownloadProgress(int(k), int(n)); },
        .showSilence = [this](qint64 silentMs) { Progress().ShowSilence(silentMs); },
        // This window's own crawl's facts: a run without a window meanwhile cannot swap them.
        .facts = &crawlFacts_,
        .embed = AngabenInDieBilderSchreiben1->isChecked(),
    };
}

void TForm1::StoreTheList(void (*command)(const DownloadCommandParts &))
{
    Running().ShowStopCaption();
    const auto recordWalk = [this] {
        crawls_.ListStored(ProgramDir, [this](const QString &text) { ShowMessage(text); });
    };
    try {
        command(DownloadParts());
    } catch (const Stopped &) {
        recordWalk();
        throw;
    }
    recordWalk();
}

void TForm1::Button3Click()
{
    StoreTheList(&RunDownloadCommand);
}

void TForm1::NeueBilderErgaenzen1Click()
{
    StoreTheList(&RunNewImagesCommand);
}

void TForm1::Beenden1Click()
{
    close();
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // Nothing vetoes the end, not even a running command: its transfers are dropped and it
    // unwinds at once, since every event loop ends with the application's.
    event->accept();
    if (runner_.Current()) {
        quitting_ = true;
        Running().Stop().Request();
    }
    QCoreApplication::exit(0);
}

} // namespace kalvuna
