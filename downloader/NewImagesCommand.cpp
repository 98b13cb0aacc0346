#include "downloader/NewImagesCommand.h"

#include "downloader/ImageIndex.h"

#include <QFile>
#include <QSet>

#include <cerrno>
#include <unistd.h>

namespace kalvuna {

void RunNewImagesCommand(const DownloadCommandParts &parts)
{
    FolderRun run(parts);
    if (!run.Started())
        return;
    const QString folder = ImagesFolderOf(parts.programDir);

    // Choose: an index that cannot be read stops the command here, before any transfer, and
    // stays as it is.
    ImageIndex index(parts.programDir);
    index.Load();
    try {
        index.Compact();
    } catch (const Failure &) {
        // The index stays as it was, longer than it need be.
    }
    const qsizetype count = parts.resultList.Count();
    QStringList newLines;
    QStringList keys;
    QSet<QString> seen;
    qsizetype held = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const QString line = parts.resultList.Line(i);
        QString key = ImageIndex::KeyOf(line);
        // A key counts once, wherever it comes again in the list.
        if (seen.contains(key))
            continue;
        seen.insert(key);
        if (index.Holds(key)) {
            ++held;
            continue;
        }
        newLines << line;
        keys << std::move(key);
    }
    // Fixed now: the oldest new picture (last in the list) gets the lowest new number.
    const qsizetype m = newLines.size();
    const qint64 first = std::max(run.HighestNumber(), index.HighestNumber()) + 1;
    qint64 spare = first + m;

    // Download into staging files, place each under its number without replacing anything, then
    // record it; the record is what makes it count as held.
    UrlDownloader downloader(parts.downloadOptions);
    qsizetype reported = 0;
    qsizetype stored = 0;
    QString recordFailure;
    InLineOrderSteps steps;
    steps.progress = parts.showProgress;
    steps.fileFor = [&](qsizetype j) { return folder + StagingFileName(j); };
    steps.ended = [&](qsizetype j, UrlDownloader::Result result) {
        const QString staged = steps.fileFor(j);
        if (result == UrlDownloader::DiskFull)
            run.HaltOnFullDisk();
        if (result != UrlDownloader::Ok || run.Halted()) {
            QFile::remove(staged);
            return false;
        }
        qint64 number = first + (m - 1 - j);
        QString name = ImageFileName(number);
        int error = 0;
        // A name taken since the numbers were fixed moves the picture to the next spare one.
        for (int attempt = 0; (error = RenameWithoutReplacing(staged, folder + name)) == EEXIST && attempt < 1000; ++attempt)
            name = ImageFileName(number = spare++);
        if (error != 0) {
            QFile::remove(staged);
            if (IsDiskFull(error))
                run.HaltOnFullDisk();
            return false;
        }
        try {
            index.Record(keys[j], name);
        } catch (const RecordFailure &failure) {
            // Unrecorded, the picture would be stored again by the next run: it goes now.
            QFile::remove(folder + name);
            if (IsDiskFull(failure.Error()))
                run.HaltOnFullDisk();
            else
                recordFailure = failure.Message();
            run.Halt();
            return false;
        }
        ++stored;
        return true;
    };
    steps.report = [&](qsizetype j, bool ok) {
        reported = j + 1;
        if (ok)
            parts.setCaption(parts.programTitle + QStringLiteral(" Neue Bilder: ") + QString::number(reported) + QStringLiteral(" von ") + QString::number(m));
        else if (!run.Halted())
            parts.showMessage(QStringLiteral("Error while downloading ") + newLines[j]);
    };
    try {
        DownloadInLineOrder(downloader, newLines, steps, run.Stop());
    } catch (const Stopped &) {
        if (run.DiskFull())
            return parts.showMessage(DiskFullMessage(parts.programDir, stored, m));
        if (!recordFailure.isEmpty())
            parts.showMessage(recordFailure);
        parts.setCaption(parts.programTitle + QStringLiteral(" Neue Bilder abgebrochen nach ") + QString::number(reported) +
                         QStringLiteral(" von ") + QString::number(m));
        return;
    }
    parts.showMessage(QStringLiteral("Neue Bilder: %1 gespeichert, %2 schon vorhanden, %3 fehlgeschlagen.").arg(stored).arg(held).arg(m - stored));
}

} // namespace kalvuna
