#pragma once

#include "platform/download/UrlDownload.h"

#include <QString>

namespace kalvuna {

// Fetches the address into the file through the download service: yes only when the service
// reports success. No failure escapes; any failure gives no.
bool DownloadFile(UrlDownloader &downloader, const QString &address, const QString &filePath);

} // namespace kalvuna
