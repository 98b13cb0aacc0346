#pragma once

#include "crawler/CrawlCommand.h"

#include <QString>

namespace kalvuna {

// [Crawl] CompleteApi, CompleteAccount, CompleteTime in kalvuna.ini: the account was walked to its
// last page once, with nothing left unfinished, so that a daily run may stop at what it knows.
namespace crawl_completion {

// Whether a complete walk of this account through this API is on record.
bool IsComplete(const QString &programDir, CrawlApi api, const QString &accountId);
// After a walk that reached the last page with nothing unfinished; CompleteTime is now, in UTC.
void Set(const QString &programDir, CrawlApi api, const QString &accountId);
// After a change of API, of account, or of what a crawl lists: everything is walked again.
void Clear(const QString &programDir);

} // namespace crawl_completion

} // namespace kalvuna
