/*
 * Passes each download straight to the UrlDownloader: the plain form goes to Start, and the form
 * that takes a work goes to StartStoring.
 */
#include "downloader/DownloadFile.h"

namespace kalvuna {

void DownloadFile(UrlDownloader &downloader, const QString &address, const QString &filePath, UrlDownloader::Done done)
{
    downloader.Start(address, filePath, std::move(done));
}

void DownloadFile(UrlDownloader &downloader, const QString &address, const QString &filePath, UrlDownloader::Work work,
                  UrlDownloader::Finished finished)
{
    // StartStoring takes finished before work, the reverse of this function's parameter order, so
    // the two must not be swapped here.
    downloader.StartStoring(address, filePath, std::move(finished), std::move(work));
}

} // namespace kalvuna
