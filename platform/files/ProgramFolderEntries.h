#pragma once

#include <QString>

namespace kalvuna::entries {

// The names of what the program keeps in its folder, relative to it; the folder's path ends with
// the separator, so that programDir + entries::Images() is a path.

// The pictures; the commands' journal and lock lie in it.
inline QString Images()
{
    return QStringLiteral("images");
}
inline QString ImageIndex()
{
    return QStringLiteral("images/index.txt");
}
// The content hashes of the placed files, beside the index, which keeps its older form.
inline QString ImageHashes()
{
    return QStringLiteral("images/hashes.txt");
}
inline QString FolderLock()
{
    return QStringLiteral("images/.kalvuna.lock");
}
// The crawl's working files.
inline QString Tmp()
{
    return QStringLiteral("tmp");
}
inline QString CrawlWork()
{
    return QStringLiteral("tmp/scrape_tmp.txt");
}
inline QString CrawlResult()
{
    return QStringLiteral("tmp/scrape_finish.txt");
}
// The facts of the last crawl's posts, and the older file of their times alone, which every crawl
// removes at its start.
inline QString PostFacts()
{
    return QStringLiteral("tmp/scrape_posts.txt");
}
inline QString PostDates()
{
    return QStringLiteral("tmp/scrape_dates.txt");
}
// What "Kopie prüfen" found changed or removed.
inline QString CopyCheckReport()
{
    return QStringLiteral("tmp/pruefung.txt");
}
// The settings: the account ID, and the chosen API with the token's times.
inline QString Account()
{
    return QStringLiteral("account.txt");
}
inline QString Settings()
{
    return QStringLiteral("kalvuna.ini");
}

} // namespace kalvuna::entries
