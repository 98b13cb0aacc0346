#pragma once

#include <QHash>
#include <QString>

namespace kalvuna {

// The posts' times that the last Graph crawl wrote to tmp/scrape_dates.txt: a line is the
// address, TAB, the time as the service sent it ("2017-08-31T18:10:00+0000"), CR LF.
class PostDates {
public:
    // Reads the file; a missing one, one that cannot be read, or one larger than MaxBytes gives
    // no dates. A line whose time cannot be read gives none for its address, and a last line
    // without CR LF (torn by a crash) is passed over.
    static PostDates Load(const QString &programDir);

    // Sets the file's modification time to the post's time of exactly this address; false when
    // the address has none, or the time could not be set (the file then keeps its own).
    bool Apply(const QString &address, const QString &filePath) const;

    bool IsEmpty() const { return msByAddress_.isEmpty(); }

    static constexpr qint64 MaxBytes = qint64(64) << 20;

private:
    // Milliseconds since 1970 (UTC), by address.
    QHash<QString, qint64> msByAddress_;
};

} // namespace kalvuna
