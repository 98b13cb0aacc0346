#pragma once

#include "platform/Failure.h"
#include "platform/files/FileReplacement.h"

#include <QHash>
#include <QString>

#include <vector>

namespace kalvuna {

// A record that could not be written to index.txt, with the errno value of the failure.
class RecordFailure : public Failure {
public:
    RecordFailure(QString message, int error) : Failure(std::move(message)), error_(error) {}
    int Error() const { return error_; }

private:
    int error_;
};

// images/index.txt, the journal of the pictures that the folder holds. A line is the picture's
// key, TAB, the file's name, TAB, its size in bytes, TAB, its modification time in milliseconds
// since 1970 (UTC), CR LF, in UTF-8. Lines are only ever appended, once the file is in place;
// a later line for the same file name replaces the earlier one. A picture counts as held only
// while its file still has the recorded size and time, so a file replaced, cut or emptied
// behind the journal's back is never taken for the recorded picture. Lines of the older form
// "key TAB file name" count as held while the file exists.
class ImageIndex {
public:
    explicit ImageIndex(QString programDir);

    // The address without its scheme, host and query: CDN hosts and signed queries change from
    // crawl to crawl, the path does not.
    static QString KeyOf(const QString &address);
    // A key that holds a line break is never recorded, so that its picture never counts as held.
    static bool Recordable(const QString &key);

    // Reads index.txt; a missing one is empty. A last line without CR LF was torn by a crash and
    // is ignored. Throws Failure (the file could not be opened) when the file exists but cannot
    // be read, is no regular file, or is larger than MaxBytes.
    void Load();
    // Rewrites index.txt once with only its latest records, when at least half of its lines are
    // superseded; only under the folder's lock. A rewrite that fails leaves the file as it was.
    void CompactIfWorthIt();
    // Whether the key is recorded in the latest record of a file that still matches it. Safe to
    // call from several threads at once.
    bool Holds(const QString &key) const;
    // The highest number of the recorded file names (ImageNumberOf), or -1.
    qint64 HighestNumber() const;
    // Appends the record of a file that is now in place in images/, with the size and time that
    // stat() gives, in one write. A key that is not Recordable is passed over. Throws
    // RecordFailure.
    void Record(const QString &key, const QString &fileName);

    QString Path() const;

    static constexpr qint64 MaxBytes = qint64(64) << 20;

private:
    struct Entry {
        QString key;
        QString fileName;
        qint64 size = -1; // -1: a line of the older form without size and time
        qint64 timeMs = 0;
        // The next entry of the same key, or -1.
        qsizetype nextOfKey = -1;
        // No later line names the same file.
        bool latest = true;
    };
    void Add(Entry entry);
    bool Matches(const Entry &entry) const;

    QString folder_;
    QString path_;
    // The folder, opened once, so that each stat() looks up only the file's own name.
    Fd folderFd_;
    // Every record read or appended, in file order; by file name the latest, by key the newest
    // of a chain through nextOfKey, both as positions plus one.
    std::vector<Entry> entries_;
    QHash<QString, qsizetype> byFile_;
    QHash<QString, qsizetype> byKey_;
    // Lines of the file that are no latest record: superseded, torn or not a record at all.
    qsizetype deadLines_ = 0;
    Fd append_;
    bool needsBreak_ = false;
};

} // namespace kalvuna
