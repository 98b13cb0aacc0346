#pragma once

#include "platform/download/UrlDownload.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace kalvuna {

class StopSignal;

// What one run of several downloads does with each line.
struct InLineOrderSteps {
    // The file that line i is fetched into.
    std::function<QString(qsizetype line)> fileFor;
    // Set for a line whose body is worked on in memory before it is written (UrlDownloader::Work).
    std::function<UrlDownloader::Work(qsizetype line)> workFor = nullptr;
    // Called as soon as line i's transfer has ended, in whatever order they end, with how it was
    // stored (the result, the file's SHA-256); returns whether the line counts as done. Empty:
    // whether it was stored.
    std::function<bool(qsizetype line, const UrlDownloader::Stored &stored)> ended = nullptr;
    // Called for each line strictly in line order, from the command's own loop, so that it may
    // show a message box while the other transfers go on.
    std::function<void(qsizetype line, bool ok)> report;
    // Lines reported so far, of all: at the start and before each report.
    std::function<void(qsizetype done, qsizetype total)> progress = nullptr;
    // Every half second while the run lasts: how long no running transfer has received a byte.
    std::function<void(qint64 silentMs)> silence = nullptr;
};

// Fetches every address, as many at once as the downloader has room for (UrlDownloader::HasRoomFor). On a stop, every transfer not yet
// ended is dropped and Stopped is thrown.
void DownloadInLineOrder(UrlDownloader &downloader, const QStringList &addresses, const InLineOrderSteps &steps,
                         const StopSignal *stop);

} // namespace kalvuna
