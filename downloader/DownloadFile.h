#pragma once

#include "platform/download/UrlDownload.h"

#include <QString>

#include <functional>

namespace kalvuna {

// Fetches the address into the file through the download service, and calls done from the event
// loop once it has ended: yes (Ok) only when the service reports success, no for any failure,
// with the service's reason.
void DownloadFile(UrlDownloader &downloader, const QString &address, const QString &filePath, UrlDownloader::Done done);
// The same, with the stored file's hash, and the body worked on in memory first when a work is given.
void DownloadFile(UrlDownloader &downloader, const QString &address, const QString &filePath, UrlDownloader::Work work,
                  UrlDownloader::Finished finished);

} // namespace kalvuna
