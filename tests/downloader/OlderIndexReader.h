#pragma once

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QString>

namespace kalvuna::test {

// The reader of index.txt as a version before hashes.txt had it: "key TAB name TAB size TAB
// time" records, lines of the older form "key TAB name" that count while their file exists, the
// latest line of a file name wins, a torn last line counts for nothing. Kept plain, so that what
// this version writes is held against what an older one, still installed as a timer, reads.
class OlderIndexReader {
public:
    explicit OlderIndexReader(const QString &imagesFolder) : folder_(imagesFolder)
    {
        QFile file(folder_ + QStringLiteral("index.txt"));
        if (!file.open(QIODevice::ReadOnly))
            return;
        const QByteArray bytes = file.readAll();
        const qsizetype end = bytes.lastIndexOf("\r\n");
        if (end < 0)
            return;
        for (const QByteArray &line : bytes.left(end).split('\n')) {
            QByteArrayList fields = line.chopped(line.endsWith('\r') ? 1 : 0).split('\t');
            Record record;
            bool sized = false;
            bool timed = false;
            if (fields.size() >= 4) {
                record.size = fields[fields.size() - 2].toLongLong(&sized);
                record.timeMs = fields[fields.size() - 1].toLongLong(&timed);
            }
            if (sized && timed) {
                record.name = QString::fromUtf8(fields[fields.size() - 3]);
                fields.resize(fields.size() - 3);
            } else if (fields.size() >= 2) {
                record.name = QString::fromUtf8(fields.takeLast());
                record.size = -1;
            } else {
                continue;
            }
            record.key = QString::fromUtf8(fields.join('\t'));
            if (record.name.isEmpty() || record.name.contains(u'/'))
                continue;
            latest_[record.name] = record;
        }
    }

    bool Holds(const QString &key) const
    {
        for (const Record &record : latest_) {
            if (record.key != key)
                continue;
            const QFileInfo file(folder_ + record.name);
            if (!file.isFile())
                continue;
            if (record.size < 0 ||
                (file.size() == record.size && file.lastModified().toMSecsSinceEpoch() == record.timeMs))
                return true;
        }
        return false;
    }

private:
    struct Record {
        QString key;
        QString name;
        qint64 size = -1;
        qint64 timeMs = 0;
    };
    QString folder_;
    QHash<QString, Record> latest_;
};

} // namespace kalvuna::test
