/*
 * Adds two items to the program menu: one fetches removed pictures again, the other checks the
 * copy. Both call a single callback with a flag. RunCopyMenuCommand sends that flag either to the
 * copy check or to the new-images command with fetchRemoved set. RunCopyCheckWithoutWindow runs
 * the check for --pruefen. Its messages go to standard error and the report to standard output,
 * and the outcome is turned into an exit code.
 */
#include "app/CopyCommands.h"

#include "app/CommandLine.h"
#include "app/ProgramFolder.h"
#include "app/ProgramTexts.h"
#include "downloader/CopyCheck.h"
#include "downloader/NewImagesCommand.h"

#include <QAction>
#include <QMenu>

#include <cstdio>

namespace kalvuna {

void AddCopyMenuItems(QMenu *programm, QAction *before, const std::function<void(bool check)> &run)
{
    auto *again = new QAction(QStringLiteral("Entfernte Bilder &wieder holen"), programm);
    again->setObjectName(QStringLiteral("EntfernteBilderWiederHolen1"));
    auto *check = new QAction(QStringLiteral("&Kopie prüfen"), programm);
    check->setObjectName(QStringLiteral("KopiePruefen1"));
    // In the group that ends before `before`, after its separator's other items.
    const QList<QAction *> items = programm->actions();
    const qsizetype at = items.indexOf(before);
    // When a separator sits just above `before`, the items go above that separator and so end the
    // previous group. Otherwise they go directly above `before`.
    QAction *place = at > 0 && items[at - 1]->isSeparator() ? items[at - 1] : before;
    programm->insertAction(place, again);
    programm->insertAction(place, check);
    // The menu is the connection's context, so the connection ends with the menu; each lambda
    // holds its own copy of run.
    QObject::connect(again, &QAction::triggered, programm, [run] { run(false); });
    QObject::connect(check, &QAction::triggered, programm, [run] { run(true); });
}

void RunCopyMenuCommand(bool check, DownloadCommandParts parts)
{
    if (check) {
        RunCopyCheck(parts);
        return;
    }
    // parts arrives by value, so setting fetchRemoved here does not affect the caller's copy.
    parts.fetchRemoved = true;
    RunNewImagesCommand(parts);
}

int RunCopyCheckWithoutWindow(const CommandLine &line)
{
    const QString programDir = PrepareProgramDir(line.programDir);
    // An empty result list, because there is no window to fill.
    const LineBuffer none;
    const auto say = [](const QString &text) {
        std::fputs(qPrintable(text + u'\n'), stderr);
        std::fflush(stderr);
    };
    const CopyCheckOutcome outcome = RunCopyCheck({
        .resultList = none,
        .programDir = programDir,
        .programTitle = QLatin1String(ProgramTitleText),
        .setCaption = [](const QString &) {},
        .showMessage = say,
        .downloadOptions = {},
        .stop = nullptr,
        .showProgress = nullptr,
        .showSilence = nullptr,
        // Printed below, after the names.
        .showSummary = [](const QString &) {},
        .lockHeld = false,
        .outcome = nullptr,
        .fetchRemoved = false,
    });
    // A busy folder ends the run with 4 before anything is printed.
    if (outcome.busy)
        return ExitFolderBusy;
    // An unreadable index with nothing counted gives 5 and no report. With some counts the report
    // is still printed, and the run still ends with 5.
    if (outcome.unreadable && outcome.whole + outcome.changed + outcome.removed + outcome.unhashed == 0)
        return ExitCopyNotKept;
    QString report;
    for (const QString &each : outcome.lines)
        report += each + u'\n';
    report += CopyCheckSummary(outcome) + u'\n';
    std::fputs(report.toUtf8().constData(), stdout);
    std::fflush(stdout);
    if (outcome.unreadable)
        return ExitCopyNotKept;
    // Only changed pictures give code 1; removed or unhashed ones alone end with 0.
    return outcome.changed > 0 ? ExitSomeFailed : ExitOk;
}

} // namespace kalvuna
