#include "downloader/DownloadFile.h"

namespace kalvuna {

bool DownloadFile(UrlDownloader &downloader, const QString &address, const QString &filePath)
{
    try {
        return downloader.DownloadToFile(address, filePath) == UrlDownloader::Ok;
    } catch (...) {
        return false;
    }
}

} // namespace kalvuna
