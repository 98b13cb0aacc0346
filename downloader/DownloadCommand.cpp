#include "downloader/DownloadCommand.h"

#include "downloader/ImageIndex.h"
#include "downloader/InLineOrder.h"
#include "platform/Stop.h"

#include <QStringList>

namespace kalvuna {

QString ImageFilePath(const QString &programDir, qsizetype index)
{
    return programDir + QStringLiteral("images/") + ImageFileName(index);
}

void RunDownloadCommand(const DownloadCommandParts &parts)
{
    // One downloader for the whole list, so that images from the same host share connections.
    UrlDownloader downloader(parts.downloadOptions);
    const qsizetype count = parts.resultList.Count();
    QStringList lines;
    lines.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        lines << parts.resultList.Line(i);
    // A file replaced here no longer holds the picture that index.txt recorded for it.
    ImageIndex index(parts.programDir);
    const bool indexed = index.Load();

    qsizetype reported = 0;
    InLineOrderSteps steps;
    steps.progress = parts.showProgress;
    steps.fileFor = [&](qsizetype line) { return ImageFilePath(parts.programDir, line); };
    if (indexed) {
        steps.ended = [&](qsizetype line, bool stored) {
            if (stored)
                index.Forget(ImageFileName(line));
            return stored;
        };
    }
    steps.report = [&](qsizetype line, bool ok) {
        reported = line + 1;
        if (ok)
            parts.setCaption(parts.programTitle + QStringLiteral(" Download: ") + QString::number(line) + QStringLiteral(" / ") + QString::number(count - 1));
        else
            parts.showMessage(QStringLiteral("Error while downloading ") + lines[line]);
    };
    try {
        DownloadInLineOrder(downloader, lines, steps, parts.stop);
    } catch (const Stopped &) {
        parts.setCaption(parts.programTitle + QStringLiteral(" Download abgebrochen nach ") + QString::number(reported) +
                         QStringLiteral(" von ") + QString::number(count));
    }
}

} // namespace kalvuna
