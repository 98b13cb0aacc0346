#pragma once

#include "platform/Failure.h"
#include "platform/Outcome.h"
#include "platform/files/FileReplacement.h"

#include <QHash>
#include <QString>

#include <atomic>
#include <functional>
#include <vector>

namespace kalvuna {

// images/index.txt, the journal of the pictures that the folder holds. A line is the picture's
// key, TAB, the file's name, TAB, its size in bytes, TAB, its modification time in milliseconds
// since 1970 (UTC), CR LF, in UTF-8. Lines are only ever appended, once the file is in place;
// a later line for the same file name replaces the earlier one. Lines of the older form
// "key TAB file name" count as held while the file exists. A line "key TAB -" says that the
// user removed the key's picture: it stays removed until a later record of the key.
//
// Beside it, images/hashes.txt: per placed file its name, size, time in milliseconds, SHA-256 in
// hex and inode number, TABs between, CR LF, each appended before the record it stands for. A
// record with its hash line is a stat cache over the file's bytes: size, time and inode that
// match hold it with no read; where only the size matches, the file is read once and adopted
// when its bytes are the same; a file that is gone was removed.
//
// A line that cannot be appended fails its step with the errno value and the message to show
// ("Datei … kann nicht erstellt werden. …"); a file to be recorded that is no regular file (or
// none at all) fails it with a message that names that file. A symbolic link is never taken for
// a picture, nor followed.
class ImageIndex {
public:
    explicit ImageIndex(QString programDir);

    // The address without its scheme, host and query: CDN hosts and signed queries change from
    // crawl to crawl, the path does not.
    static QString KeyOf(const QString &address);
    // A key that holds a line break is never recorded, so that its picture never counts as held.
    static bool Recordable(const QString &key);

    // Reads index.txt and hashes.txt; a missing one is empty. A last line without CR LF was torn
    // by a crash and is ignored; the first append to its file cuts it off. Throws Failure (the
    // file could not be opened) when a file exists but cannot be read, is no regular file (a
    // symbolic link included), or is too large.
    void Load();
    // Lets go of every record read, as a large index takes a while to free: off the window's
    // thread at a command's end.
    void Clear();
    // Rewrites index.txt once with only its latest records, when at least half of its lines are
    // superseded, and hashes.txt likewise with the latest hash line of each file name; only under
    // the folder's lock. A rewrite that fails leaves the file as it was.
    void CompactIfWorthIt();

    // What the folder holds of a key. Safe to call from several threads at once.
    enum class State {
        NotHeld,
        Held,
        // Recorded with its hash, and its file is gone: the user removed it.
        Removed,
        // Its file has the recorded size, but another time or inode: held only if its bytes are
        // the recorded ones (SameBytes).
        Check,
    };
    struct Look {
        State state = State::NotHeld;
        // The record a Check reads against.
        qsizetype record = -1;
    };
    Look Find(const QString &key) const;
    // Whether the key is recorded in the latest record of a file that still matches it.
    bool Holds(const QString &key) const { return Find(key).state == State::Held; }
    // Reads the file of a Check's record and compares it with the recorded hash; may run on any
    // thread, several at once. `stop` ends it early (false).
    bool SameBytes(qsizetype record, const std::atomic<bool> *stop = nullptr) const;
    // Takes the file of a Check whose bytes are the same: puts the recorded time back on it and
    // appends its new hash line and record.
    Outcome<> Adopt(qsizetype record);
    // Appends "key TAB -": the key's picture was removed and is not fetched again.
    Outcome<> RecordRemoval(const QString &key);

    // "Kopie prüfen": what a record's file is now, read whole and held against its hash.
    enum class Verdict {
        Whole,
        Changed,
        Removed,
        // A record without a hash line; where its size and time match, `sha256` is its hash now.
        Unhashed,
        // The check was stopped.
        Stopped,
        // Gone (or no regular file), and another recorded file holds its picture: stored again,
        // as "Entfernte Bilder wieder holen" does. Not a removal.
        StoredAgain,
    };
    // The latest record of every file name, but for the marks of changed files, in file order.
    std::vector<qsizetype> Records() const;
    QString RecordFile(qsizetype record) const { return entries_[size_t(record)].fileName; }
    // Reads the file; may run on any thread, several at once. A name that holds no regular file
    // (a folder, a FIFO, a symbolic link) counts as removed.
    Verdict Check(qsizetype record, QByteArray &sha256, const std::atomic<bool> *stop = nullptr) const;
    // Appends the hash line of a record that had none, for the bytes Check read.
    Outcome<> AddHashLine(qsizetype record, const QByteArray &sha256);
    // Appends a record of the changed file under the key ChangedKey, which no picture has: the
    // picture's key no longer holds it, and the next "Neue Bilder ergänzen" fetches it again.
    Outcome<> MarkChanged(qsizetype record);
    static QString ChangedKey() { return QStringLiteral("-"); }

    // The highest number of the recorded file names (ImageNumberOf), or -1.
    qint64 HighestNumber() const;
    // Appends the record of a file that is now in place in images/, with the size and time that
    // stat() gives, in one write; with its SHA-256 (32 bytes), the hash line before it. A key that
    // is not Recordable is passed over.
    Outcome<> Record(const QString &key, const QString &fileName, const QByteArray &sha256 = {});
    // A record to append: a picture in place, with its SHA-256 (32 bytes) or none.
    struct Placed {
        QString key;
        QString fileName;
        QByteArray sha256;
    };
    // Appends the hash lines of a batch in one write, then its records in one write; a hash line
    // of other bytes under the same size and time as its file's latest is written once more after
    // the records, which makes it the file's truth. On a failure none of the batch's records is
    // there (its hash lines may be), unless the file could not even be cut back to where they began.
    Outcome<> RecordAll(const std::vector<Placed> &batch);
    // Makes the batch's files durable before their records are appended: fsync() of each picture
    // and its sidecar (in the WorkPool, side by side), then of the folder, for their names. Only
    // these: syncfs() of the file system would wait until every other program's writes on it
    // are on the disk. Fails as a line of index.txt that cannot be written.
    Outcome<> SyncPlaced(const std::vector<Placed> &batch) const;
    // fdatasync() of index.txt and hashes.txt where lines were appended since the last sync; fails
    // as SyncPlaced does. Every command that appends calls it before it reports its end.
    Outcome<> SyncRecords();

    QString Path() const;
    QString HashesPath() const;
    // Whether the folder's file system keeps inode numbers, so that they are compared.
    bool InodesKept() const { return inodesKept_; }

    static constexpr qint64 MaxBytes = qint64(64) << 20;
    static constexpr qint64 MaxHashBytes = qint64(256) << 20;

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
        // "key TAB -".
        bool removal = false;
    };
    struct HashLine {
        qint64 size = -1;
        qint64 timeMs = 0;
        QByteArray sha256;
        quint64 inode = 0;
        // Two hash lines of the same size and time but other bytes: one may have been written for
        // a record that failed, so neither can vouch for the file, until the latest is written
        // again after its record (RecordAll).
        bool ambiguous = false;
    };
    void AddHash(const QString &fileName, HashLine hash);
    void CompactHashesIfWorthIt();
    // An append-only file of lines, opened at the first line, under flock while open.
    struct Appender {
        Fd fd;
        // The length the file is cut back to before the next lines, or -1: the end of its last
        // whole line where it was opened with a torn one, or where a failed write began.
        qint64 cutTo = -1;
        // Appended to since the last sync, a failed write included: part of it may be there.
        bool unsynced = false;
        // 0 or the errno value.
        int Append(const QString &path, const QByteArray &lines);
    };
    void Add(Entry entry);
    void LoadHashes();
    const HashLine *HashOf(const Entry &entry) const;
    // Whether the latest record of another file, there as a regular file, has the record's key.
    bool HeldElsewhere(qsizetype record) const;

    QString folder_;
    QString path_;
    QString hashesPath_;
    // The folder, opened once, so that each stat() looks up only the file's own name.
    Fd folderFd_;
    bool inodesKept_ = true;
    // Every record read or appended, in file order; by file name the latest, by key the newest
    // of a chain through nextOfKey, both as positions plus one.
    std::vector<Entry> entries_;
    QHash<QString, qsizetype> byFile_;
    QHash<QString, qsizetype> byKey_;
    // The latest hash line of each file name.
    QHash<QString, HashLine> hashes_;
    // Lines of the file that are no latest record: superseded, torn or not a record at all.
    qsizetype deadLines_ = 0;
    // Likewise in hashes.txt: lines that are no latest hash line of a file name.
    qsizetype deadHashLines_ = 0;
    Appender index_;
    Appender hashLines_;
};

// At a command's end: clears the index, and whatever `more` frees, off the window's thread, so
// that freeing a large one never pauses it. Never throws.
void ClearAside(ImageIndex &index, const std::function<void()> &more = nullptr);

} // namespace kalvuna
