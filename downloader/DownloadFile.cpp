#include "downloader/DownloadFile.h"

#include "platform/Stop.h"

namespace kalvuna {

bool DownloadFile(UrlDownloader &downloader, const QString &address, const QString &filePath, const StopSignal *stop)
{
    try {
        return downloader.DownloadToFile(address, filePath, stop) == UrlDownloader::Ok;
    } catch (const Stopped &) {
        throw;
    } catch (...) {
        return false;
    }
}

void DownloadFile(UrlDownloader &downloader, const QString &address, const QString &filePath, std::function<void(bool)> done)
{
    downloader.Start(address, filePath, [done = std::move(done)](UrlDownloader::Result result) { done(result == UrlDownloader::Ok); });
}

} // namespace kalvuna
