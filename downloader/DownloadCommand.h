#pragma once

#include "downloader/InLineOrder.h"
#include "platform/LineBuffer.h"
#include "platform/files/ImageNames.h"
#include "platform/download/UrlDownload.h"

#include <QString>
#include <functional>

namespace kalvuna {

// What the download command works on; the window hands over its parts, a test its own.
struct DownloadCommandParts {
    // The result list, read as it stands; the command does not change it.
    const LineBuffer &resultList;
    // Ends with the path separator; the images go to its folder "images".
    QString programDir;
    // The first part of every caption.
    QString programTitle;
    // Sets the window caption and repaints it at once.
    std::function<void(const QString &)> setCaption;
    // Shows a modal message box and returns once it is closed.
    std::function<void(const QString &)> showMessage;
    UrlDownloadOptions downloadOptions;
    // Ends the command early; what is stored stays.
    const StopSignal *stop = nullptr;
    // Lines reported so far, of all; after each report, in line order.
    std::function<void(qsizetype done, qsizetype total)> showProgress = nullptr;
};

// The image file of line index of the result list.
QString ImageFilePath(const QString &programDir, qsizetype index);

// Downloads every line of the result list, as it stands when the command starts, into its
// numbered image file, several at once. The caption after each success and the message box for
// each failure come in line order, whatever order the transfers end in; the transfers go on
// while a box is open. A stop drops every transfer not yet ended, keeps what is stored, and ends
// with the caption "Download abgebrochen nach i von n".
void RunDownloadCommand(const DownloadCommandParts &parts);

} // namespace kalvuna
