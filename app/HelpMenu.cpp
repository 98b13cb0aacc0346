/*
 * Builds the "Hilfe" menu and handles its two items. The manual item looks for a README through
 * ManualPath and either opens it on the desktop or reports it missing in a message box. The about
 * item shows AboutText: the program title, the licence, one line per library from LibraryVersions,
 * and the program folder. Both handlers run inside RunOutsideAccessibleCalls and RunHandler, the
 * manual item's in the same order.
 */
#include "app/HelpMenu.h"

#include "app/ProgramTexts.h"
#include "platform/media/PostFactsEmbedding.h"
#include "ui/AccessibleCalls.h"
#include "ui/Dialogs.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>

#include <curl/curl.h>
#include <openssl/crypto.h>

namespace kalvuna {

QMenu *HelpMenu::Add(QMenuBar *bar, QWidget *window)
{
    QMenu *menu = bar->addMenu(QStringLiteral("&Hilfe"));
    menu->setObjectName(QStringLiteral("Hilfe1"));
    QAction *manual = menu->addAction(QStringLiteral("&Anleitung (englisch)"));
    manual->setObjectName(QStringLiteral("Anleitung1"));
    QAction *about = menu->addAction(QStringLiteral("Über &Kalvuna"));
    about->setObjectName(QStringLiteral("UeberKalvuna1"));
    // A screen reader's press returns before the box opens, which waits for its "OK".
    QObject::connect(manual, &QAction::triggered, window, [window] {
        RunOutsideAccessibleCalls(window, [window] {
            RunHandler(window, [window] {
                // The path is looked up again at each press, so a README installed or removed
                // while the program runs is taken into account.
                const QString path = ManualPath();
                if (path.isEmpty())
                    ShowMessageBox(window, QStringLiteral("Die Anleitung (README.md) ist nicht installiert."));
                else
                    OpenInDesktop(window, path);
            });
        });
    });
    QObject::connect(about, &QAction::triggered, window, [window] {
        RunOutsideAccessibleCalls(
            window, [window] { RunHandler(window, [window] { ShowMessageBox(window, AboutText(ProgramDir)); }); });
    });
    return menu;
}

QString HelpMenu::ManualPath()
{
    // The order decides: when both copies exist, the installed one wins over the one beside the
    // program file.
    const QStringList candidates{
        QStringLiteral(KALVUNA_INSTALL_DOCDIR "/README.md"),
        QCoreApplication::applicationDirPath() + QStringLiteral("/README.md"),
    };
    for (const QString &path : candidates) {
        // isFile rejects a directory of that name and a missing path; a symbolic link to a file
        // passes.
        if (QFileInfo(path).isFile())
            return path;
    }
    return {};
}

QStringList HelpMenu::LibraryVersions()
{
    // One line per library; a library the program comes to depend on adds its own here.
    return {
        QStringLiteral("Qt ") + QLatin1String(qVersion()),
        QStringLiteral("libcurl ") + QLatin1String(curl_version_info(CURLVERSION_NOW)->version),
        QStringLiteral("OpenSSL ") + QLatin1String(OpenSSL_version(OPENSSL_VERSION_STRING)),
        QStringLiteral("exiv2 ") + Exiv2Version(),
    };
}

QString HelpMenu::AboutText(const QString &programDir)
{
    // The folder is converted with toNativeSeparators, so on Windows the last line shows
    // backslashes.
    return QLatin1String(ProgramTitleText) +
           QStringLiteral("\n\n"
                          "Lizenz: GNU General Public License, Version 3 oder später "
                          "(GPL-3.0-or-later); ohne jede Gewährleistung.\n\n"
                          "Bibliotheken zur Laufzeit:\n") +
           LibraryVersions().join(u'\n') + QStringLiteral("\n\nProgramm-Ordner: ") +
           QDir::toNativeSeparators(programDir);
}

} // namespace kalvuna
