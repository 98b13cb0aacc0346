#pragma once

#include "platform/Stop.h"
#include "platform/download/UrlDownload.h"

#include <QString>

namespace kalvuna {

// Fetches the address into the file through the download service: yes only when the service
// reports success. No failure escapes; any failure gives no. A stop is no failure: Stopped
// escapes, and nothing is stored.
bool DownloadFile(UrlDownloader &downloader, const QString &address, const QString &filePath, const StopSignal *stop = nullptr);

} // namespace kalvuna
