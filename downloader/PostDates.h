#pragma once

#include "platform/files/PostFacts.h"

#include <QString>

namespace kalvuna {

// The posts' times of the last Graph crawl, from the facts it wrote to tmp/scrape_posts.txt.
class PostDates {
public:
    // Reads the file; a missing one, one that cannot be read, or one larger than
    // PostFacts::MaxBytes gives no dates. A line whose time cannot be read gives none for its
    // address, and a last line without CR LF (torn by a crash) is passed over.
    static PostDates Load(const QString &programDir);

    // Sets the file's modification time to the post's time of exactly this address; false when
    // the address has none, or the time could not be set (the file then keeps its own).
    bool Apply(const QString &address, const QString &filePath) const { return facts_.ApplyTime(address, filePath); }

    bool IsEmpty() const { return facts_.IsEmpty(); }

private:
    PostFacts facts_;
};

} // namespace kalvuna
