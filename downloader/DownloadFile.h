#pragma once

#include "platform/Stop.h"
#include "platform/download/UrlDownload.h"

#include <QString>

#include <functional>

namespace kalvuna {

// Fetches the address into the file through the download service: yes only when the service
// reports success. No failure escapes; any failure gives no. A stop is no failure: Stopped
// escapes, and nothing is stored.
bool DownloadFile(UrlDownloader &downloader, const QString &address, const QString &filePath, const StopSignal *stop = nullptr);

// The same, several at once: starts the download and calls done with yes or no once it has
// ended, from the event loop.
void DownloadFile(UrlDownloader &downloader, const QString &address, const QString &filePath, std::function<void(bool)> done);

} // namespace kalvuna
