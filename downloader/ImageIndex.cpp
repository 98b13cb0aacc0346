#include "downloader/ImageIndex.h"

#include "platform/Failure.h"
#include "platform/files/ImageNames.h"
#include "platform/files/TextFile.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>

namespace kalvuna {

namespace {

QString IndexPath(const QString &programDir)
{
    return programDir + QStringLiteral("images/index.txt");
}

} // namespace

qint64 ImageNumberOf(const QString &fileName)
{
    const QStringView digits = ImageNumberDigits(fileName);
    bool ok = false;
    const qint64 number = digits.toLongLong(&ok);
    return ok ? number : -1;
}

qint64 HighestImageNumber(const QString &programDir)
{
    qint64 highest = -1;
    const QStringList names = QDir(programDir + QStringLiteral("images")).entryList({QStringLiteral("img_*.jpg")}, QDir::Files | QDir::Hidden);
    for (const QString &name : names)
        highest = std::max(highest, ImageNumberOf(name));
    return highest;
}

ImageIndex::ImageIndex(QString programDir) : programDir_(std::move(programDir)) {}

QString ImageIndex::KeyOf(const QString &address)
{
    QString key = address;
    const qsizetype scheme = key.indexOf(QLatin1String("://"));
    if (scheme >= 0) {
        const qsizetype path = key.indexOf(u'/', scheme + 3);
        key = path < 0 ? QStringLiteral("/") : key.mid(path);
    }
    const qsizetype query = key.indexOf(u'?');
    if (query >= 0)
        key.truncate(query);
    const qsizetype fragment = key.indexOf(u'#');
    if (fragment >= 0)
        key.truncate(fragment);
    return key;
}

bool ImageIndex::Load()
{
    entries_.clear();
    QString text;
    try {
        text = ReadTextFile(IndexPath(programDir_));
    } catch (const Failure &) {
        return false;
    }
    for (const QString &line : text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
        const qsizetype tab = line.lastIndexOf(u'\t');
        if (tab > 0)
            entries_.emplace_back(line.left(tab), line.mid(tab + 1));
    }
    return true;
}

bool ImageIndex::Holds(const QString &key) const
{
    for (const auto &[recorded, fileName] : entries_) {
        if (recorded == key && QFileInfo(programDir_ + QStringLiteral("images/") + fileName).isFile())
            return true;
    }
    return false;
}

qint64 ImageIndex::HighestNumber() const
{
    qint64 highest = -1;
    for (const auto &entry : entries_)
        highest = std::max(highest, ImageNumberOf(entry.second));
    return highest;
}

void ImageIndex::Record(const QString &key, const QString &fileName)
{
    entries_.emplace_back(key, fileName);
    try {
        Save();
    } catch (...) {
        entries_.pop_back();
        throw;
    }
}

void ImageIndex::Forget(const QString &fileName)
{
    const auto gone = std::remove_if(entries_.begin(), entries_.end(), [&](const auto &entry) { return entry.second == fileName; });
    if (gone == entries_.end())
        return;
    entries_.erase(gone, entries_.end());
    try {
        Save();
    } catch (const Failure &) {
        // The file is replaced either way; an index that cannot be written is read as it was.
    }
}

void ImageIndex::Save() const
{
    QString text;
    for (const auto &[key, fileName] : entries_)
        text += key + u'\t' + fileName + QStringLiteral("\r\n");
    ReplaceTextFile(IndexPath(programDir_), text);
}

} // namespace kalvuna
