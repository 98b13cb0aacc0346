#pragma once

#include "downloader/DownloadCommand.h"

namespace kalvuna {

// "Neue Bilder ergänzen": downloads every address of the list whose picture images/ does not
// hold yet, under new numbers, and never overwrites a file. A picture counts as held when
// index.txt records its key and its file is still there. The new lines, in reverse list order,
// get the numbers after the highest one of the folder and the index, so that numbers grow with
// time. Progress in the caption, "Error while downloading" for a failure, a summary at the end.
void RunNewImagesCommand(const DownloadCommandParts &parts);

} // namespace kalvuna
