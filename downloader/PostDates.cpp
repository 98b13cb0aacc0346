/*
 * Loads the last crawl's post facts so that PostDates can set file times from them.
 */
#include "downloader/PostDates.h"

namespace kalvuna {

PostDates PostDates::Load(const QString &programDir)
{
    PostDates dates;
    dates.facts_ = PostFacts::Load(programDir);
    return dates;
}

} // namespace kalvuna
