#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>

namespace kalvuna::test {

// The sizes of the files this process holds open in `folder` without a name (O_TMPFILE), found
// through /proc/self/fd, where such a file shows as "<folder>/#<inode> (deleted)".
inline QList<qint64> UnnamedFilesIn(const QString &folder)
{
    const QString prefix = QFileInfo(folder).canonicalFilePath() + QStringLiteral("/#");
    QList<qint64> sizes;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        if (target.startsWith(prefix) && target.endsWith(QStringLiteral(" (deleted)")))
            sizes << QFileInfo(fds.filePath(fd)).size();
    }
    return sizes;
}

} // namespace kalvuna::test
