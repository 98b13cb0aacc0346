#include "downloader/DownloadFile.h"

namespace kalvuna {

void DownloadFile(UrlDownloader &downloader, const QString &address, const QString &filePath, UrlDownloader::Done done)
{
    downloader.Start(address, filePath, std::move(done));
}

} // namespace kalvuna
