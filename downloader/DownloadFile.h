#pragma once

#include "platform/download/UrlDownload.h"

#include <QString>

#include <functional>

namespace kalvuna {

// Fetches the address into the file through the download service, and calls done from the event
// loop once it has ended: yes (Ok) only when the service reports success, no for any failure,
// with the service's reason.
void DownloadFile(UrlDownloader &downloader, const QString &address, const QString &filePath, UrlDownloader::Done done);

} // namespace kalvuna
