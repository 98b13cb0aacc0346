#include "downloader/NewImagesCommand.h"

#include "downloader/ImageIndex.h"
#include "platform/Stop.h"

#include <QCoreApplication>
#include <QFile>
#include <QSet>

#include <cerrno>
#include <unistd.h>

namespace kalvuna {

namespace {

// Puts the downloaded file under img_<number>.jpg, or the next spare number when that name
// exists by now: link() fails rather than replace. Returns the name, or empty on failure.
QString PlaceWithoutReplacing(const QString &programDir, const QString &staged, qint64 number, qint64 &spare)
{
    const QByteArray from = QFile::encodeName(staged);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const QString name = ImageFileName(number);
        if (::link(from.constData(), QFile::encodeName(programDir + QStringLiteral("images/") + name).constData()) == 0) {
            ::unlink(from.constData());
            return name;
        }
        if (errno != EEXIST)
            break;
        number = spare++;
    }
    ::unlink(from.constData());
    return {};
}

} // namespace

void RunNewImagesCommand(const DownloadCommandParts &parts)
{
    ImageIndex index(parts.programDir);
    index.Load();
    const qsizetype count = parts.resultList.Count();
    QStringList newLines;
    QStringList keys;
    QSet<QString> seen;
    qsizetype held = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const QString line = parts.resultList.Line(i);
        const QString key = ImageIndex::KeyOf(line);
        if (seen.contains(key) || index.Holds(key)) {
            ++held;
            continue;
        }
        seen.insert(key);
        newLines << line;
        keys << key;
    }
    // Fixed now: the oldest new picture (last in the list) gets the lowest new number.
    const qsizetype m = newLines.size();
    const qint64 first = std::max(HighestImageNumber(parts.programDir), index.HighestNumber()) + 1;
    qint64 spare = first + m;
    const QString stem = parts.programDir + QStringLiteral("images/.new-%1-").arg(QCoreApplication::applicationPid());

    UrlDownloader downloader(parts.downloadOptions);
    qsizetype reported = 0;
    qsizetype stored = 0;
    InLineOrderSteps steps;
    steps.progress = parts.showProgress;
    steps.fileFor = [&](qsizetype j) { return stem + QString::number(j) + QStringLiteral(".jpg"); };
    steps.ended = [&](qsizetype j, bool ok) {
        if (!ok)
            return false;
        // The picture goes into place first, its line into the index after it.
        const QString name = PlaceWithoutReplacing(parts.programDir, steps.fileFor(j), first + (m - 1 - j), spare);
        if (name.isEmpty())
            return false;
        try {
            index.Record(keys[j], name);
        } catch (const Failure &) {
            return false;
        }
        return true;
    };
    steps.report = [&](qsizetype j, bool ok) {
        reported = j + 1;
        if (ok) {
            ++stored;
            parts.setCaption(parts.programTitle + QStringLiteral(" Neue Bilder: ") + QString::number(reported) + QStringLiteral(" von ") + QString::number(m));
        } else {
            parts.showMessage(QStringLiteral("Error while downloading ") + newLines[j]);
        }
    };
    try {
        DownloadInLineOrder(downloader, newLines, steps, parts.stop);
    } catch (const Stopped &) {
        parts.setCaption(parts.programTitle + QStringLiteral(" Neue Bilder abgebrochen nach ") + QString::number(reported) +
                         QStringLiteral(" von ") + QString::number(m));
        return;
    }
    parts.showMessage(QStringLiteral("Neue Bilder: %1 gespeichert, %2 schon vorhanden, %3 fehlgeschlagen.").arg(stored).arg(held).arg(m - stored));
}

} // namespace kalvuna
