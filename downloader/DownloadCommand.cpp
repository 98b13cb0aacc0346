#include "downloader/DownloadCommand.h"

#include "downloader/DownloadFile.h"
#include "platform/Stop.h"

namespace kalvuna {

QString ImageFilePath(const QString &programDir, qsizetype index)
{
    return programDir + QStringLiteral("images/img_") + QString::number(index) + QStringLiteral(".jpg");
}

void RunDownloadCommand(const DownloadCommandParts &parts)
{
    // One downloader for the whole list, so that images from the same host share a connection.
    UrlDownloader downloader(parts.downloadOptions);
    const qsizetype count = parts.resultList.Count();
    qsizetype i = 0;
    try {
        for (; i < count; ++i) {
            if (parts.stop && parts.stop->Requested())
                throw Stopped();
            const QString address = parts.resultList.Line(i);
            if (DownloadFile(downloader, address, ImageFilePath(parts.programDir, i), parts.stop)) {
                parts.setCaption(parts.programTitle + QStringLiteral(" Download: ") + QString::number(i) +
                                 QStringLiteral(" / ") + QString::number(count - 1));
            } else {
                parts.showMessage(QStringLiteral("Error while downloading ") + address);
            }
        }
    } catch (const Stopped &) {
        parts.setCaption(parts.programTitle + QStringLiteral(" Download abgebrochen nach ") + QString::number(i) +
                         QStringLiteral(" von ") + QString::number(count));
    }
}

} // namespace kalvuna
