#include "downloader/DownloadCommand.h"

#include "downloader/DownloadFile.h"
#include "platform/Stop.h"

#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace kalvuna {

QString ImageFilePath(const QString &programDir, qsizetype index)
{
    return programDir + QStringLiteral("images/img_") + QString::number(index) + QStringLiteral(".jpg");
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

    // Outcome of each line once its transfer has ended; reported strictly in line order.
    std::vector<std::optional<bool>> stored(static_cast<size_t>(count));
    qsizetype started = 0;
    qsizetype reported = 0;
    NestedWait *waiting = nullptr;
    // Keeps the transfers full, also while a message box is open.
    std::function<void()> startMore = [&] {
        while (started < count && downloader.Running() < DownloadsInFlight) {
            const qsizetype line = started++;
            DownloadFile(downloader, lines[line], ImageFilePath(parts.programDir, line), [&, line](bool ok) {
                stored[size_t(line)] = ok;
                startMore();
                if (waiting && line == reported)
                    waiting->Done();
            });
        }
    };
    auto progress = [&] {
        if (parts.showProgress)
            parts.showProgress(reported, count);
    };
    progress();
    try {
        while (reported < count) {
            if (parts.stop && parts.stop->Requested())
                throw Stopped();
            startMore();
            if (!stored[size_t(reported)]) {
                NestedWait wait(parts.stop);
                waiting = &wait;
                try {
                    wait.Run();
                } catch (...) {
                    waiting = nullptr;
                    throw;
                }
                waiting = nullptr;
                continue;
            }
            const qsizetype line = reported++;
            progress();
            if (*stored[size_t(line)]) {
                parts.setCaption(parts.programTitle + QStringLiteral(" Download: ") + QString::number(line) + QStringLiteral(" / ")
                                 + QString::number(count - 1));
            } else {
                parts.showMessage(QStringLiteral("Error while downloading ") + lines[line]);
            }
        }
    } catch (const Stopped &) {
        downloader.DropAll();
        parts.setCaption(parts.programTitle + QStringLiteral(" Download abgebrochen nach ") + QString::number(reported) +
                         QStringLiteral(" von ") + QString::number(count));
    }
}

} // namespace kalvuna
