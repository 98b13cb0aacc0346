#include "downloader/DownloadFile.h"

namespace kalvuna {

void DownloadFile(UrlDownloader &downloader, const QString &address, const QString &filePath, std::function<void(bool)> done)
{
    downloader.Start(address, filePath, [done = std::move(done)](UrlDownloader::Result result) { done(result == UrlDownloader::Ok); });
}

} // namespace kalvuna
