#pragma once

#include "app/CommandRunner.h"
#include "app/CrawlContinuation.h"
#include "app/GraphTokenLife.h"
#include "app/TokenField.h"
#include "downloader/DownloadCommand.h"
#include "platform/files/PostFacts.h"
#include "platform/http/HttpClient.h"
#include "ui/CommandProgress.h"
#include "ui/Controls.h"

#include <QDateTime>
#include <QMainWindow>
#include <functional>

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QProgressBar;
class QPushButton;
class QTabWidget;

namespace kalvuna {

class RunningCommand;
class SecretJob;
class ImageGallery;

// What differs between the installed program and a test of it.
struct FormOptions {
    // Empty: the folder of the program file, or the user's data folder when that is not writable.
    QString programDir;
    // Host name of the service's API.
    QString apiHost = QStringLiteral(KALVUNA_API_HOST);
    // Host name of the service's Graph API.
    QString graphHost = QStringLiteral(KALVUNA_GRAPH_HOST);
    // PEM file of certificate authorities to trust instead of the system's roots (tests); empty: the system's roots.
    QString replaceRootsCaFile;
    // PEM file of certificate authorities trusted in addition to the roots above.
    QString extraCaFile{};
    // Waits between tries of a failing page; empty: a wait that the stop cuts short.
    std::function<void(int milliseconds)> retryPause;
    // "Now" for the token's life; empty: the system's clock.
    std::function<QDateTime()> now;
    // A minute of the waits for the Graph API's rate limit.
    int rateLimitMinuteMs = 60'000;
    // A command that runs longer ends with a desktop notification while the window is not active.
    qint64 noticeAfterMs = 10'000;
    // The certificate authorities above, for the pages and for the pictures.
    HttpClientOptions ClientOptions() const { return {replaceRootsCaFile, extraCaFile}; }
    UrlDownloadOptions DownloadOptions() const { return {replaceRootsCaFile, extraCaFile}; }
};

// The Graph API token's life in the program folder, as the window and the run without one see it.
GraphTokenLife TokenLifeFor(const FormOptions &options);

// The main window. Every command of the program is one of its handlers.
class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    explicit TForm1(FormOptions options = {}, QWidget *parent = nullptr);
    ~TForm1() override;

    void FormCreate();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Beenden1Click();

    QWidget *CategoryPanelGroup1;
    CategoryPanel *CategoryPanel1;
    // Below the panel, also while it is collapsed: the last caption of a command, in full.
    QLabel *StatusLabel1;
    QLabel *Label1, *Label2;
    QLineEdit *Edit2;
    QLineEdit *Edit3;
    QPushButton *Button2;
    QPushButton *Button1;
    QPushButton *Button3;
    QTabWidget *PageControl1;
    QWidget *TabSheet1;
    Memo *Memo2;
    PostFacts crawlFacts_; // the facts of the lines that the window's own crawl put into Memo2
    Memo *Memo1;
    QLineEdit *Edit1;
    QMenuBar *MainMenu1;
    QMenu *Programm1;
    QAction *Beenden1;

    // The pictures of images/ on a tab, the item that opens their folder, the progress below the buttons.
    QWidget *TabSheet2;
    ImageGallery *ImageGallery1;
    QAction *BilderOrdnerOeffnen1;
    // The API that "Crawle Bilder" speaks, kept in kalvuna.ini; the Graph API's token refresh and "Videos mitnehmen".
    QMenu *Schnittstelle1;
    QAction *ApiV11;
    QAction *GraphApi1;
    QAction *TokenErneuern1;
    void TokenErneuern1Click();
    QAction *VideosMitnehmen1, *AngabenInDieBilderSchreiben1; // kept in kalvuna.ini, [Graph] Videos and Embed
    CrawlApi ChosenApi() const;
    // Where the progress bar stands during a command: the chosen API, until when its token is valid.
    QLabel *Label3;
    void ShowApiLabel();
    // Downloads only the pictures images/ does not hold yet, under new numbers.
    QAction *NeueBilderErgaenzen1;
    void NeueBilderErgaenzen1Click();
    // Goes on with the last crawl when it ended early, from the address in Edit1.
    QAction *CrawlFortsetzen1;
    void CrawlFortsetzen1Click();
    QProgressBar *ProgressBar1;
    QLabel *ProgressLabel1;
    void BilderOrdnerOeffnen1Click();
    // What a command shows its progress through; hidden again by HideProgress().
    CommandProgress Progress() const { return {ProgressBar1, ProgressLabel1}; }

    // The command that is running, or null.
    RunningCommand *Command() const { return runner_.Current(); }
    // Whether the stored token is still being read.
    bool TokenReadPending() const;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void BuildControls();
    void BuildGalleryAndProgress();
    void BuildApiChoice();
    void BuildCrawlContinuation();
    // What the crawl commands are handed, with the window's controls.
    CrawlParts CrawlPartsFor(const QString &token, CrawlApi api);
    void ChooseApi(CrawlApi api);
    // The host of the API the crawl speaks.
    QString CrawlHost() const;
    // What the download commands are handed, with the window's controls.
    DownloadCommandParts DownloadParts();
    // Runs "Download" or "Neue Bilder ergänzen" of the list, then records what its crawls walked,
    // also after a stop.
    void StoreTheList(void (*command)(const DownloadCommandParts &));
    // Runs a button's command; a press of the running command's own button stops it instead.
    void RunCommand(QPushButton *button, void (TForm1::*handler)());
    // The command that runs the handler at hand.
    RunningCommand &Running() const { return *runner_.Current(); }
    // The menu, the API label and the progress while a command runs, and after it.
    void ShowCommandRunning(bool running);
    void SetMenuForCommand(bool running);
    void TokenReadEnded();
    // A command that reads Edit3 first waits for the stored token, unless the user typed one.
    void WaitForTokenRead();
    void ShowMessage(const QString &text);
    // account.txt and the token as "Speichern" saves them; the message for the user, or empty.
    QString SaveSettings();
    // Waits for the secret store, telling the user when it takes long; throws Stopped on a stop.
    void WaitForStore(const SecretJob &job, bool stopCaptionShown);
    GraphTokenLife TokenLife() const;
    // Before a Graph API crawl: renews the saved token once a day, silently.
    void RenewBeforeCrawl();
    GraphTokenLife::Renewal RenewToken(const GraphTokenLife &life, bool stopCaptionShown);

    FormOptions options_;
    TokenField token_;
    bool quitting_ = false;
    CrawlContinuation crawls_;
    CommandRunner runner_{this, std::bind_front(&TForm1::ShowCommandRunning, this),
                          std::bind_front(&TForm1::ShowMessage, this)};

public:
    // Declared after options_, which it is built from; its cookies and connection last as long as the window.
    HttpClient IdHTTP1{options_.ClientOptions()};
};

} // namespace kalvuna
