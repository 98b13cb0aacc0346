#include "downloader/PostDates.h"

#include "platform/Failure.h"
#include "platform/files/ProgramFolderEntries.h"
#include "platform/files/TextFile.h"

#include <QDateTime>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>

namespace kalvuna {

PostDates PostDates::Load(const QString &programDir)
{
    PostDates dates;
    QString text;
    try {
        text = DecodeText(ReadFileBytes(programDir + entries::PostDates(), MaxBytes));
    } catch (const Failure &) {
        // Without its dates a picture keeps the time of its download: nothing is lost.
        return dates;
    }
    QList<QStringView> lines = QStringView(text).split(QStringLiteral("\r\n"));
    // What follows the last CR LF is a line cut short by a crash, whose time may be cut too.
    lines.removeLast();
    for (QStringView line : lines) {
        const qsizetype tab = line.indexOf(u'\t');
        if (tab <= 0)
            continue;
        const QDateTime time = QDateTime::fromString(line.sliced(tab + 1).toString(), Qt::ISODate);
        if (time.isValid())
            dates.msByAddress_.insert(line.left(tab).toString(), time.toMSecsSinceEpoch());
    }
    return dates;
}

bool PostDates::Apply(const QString &address, const QString &filePath) const
{
    const auto found = msByAddress_.constFind(address);
    if (found == msByAddress_.cend())
        return false;
    const qint64 ms = *found;
    // Floor division, so that a time before 1970 keeps its milliseconds in range.
    const qint64 seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(seconds), long((ms - seconds * 1000) * 1'000'000)}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(filePath).constData(), times, 0) == 0;
}

} // namespace kalvuna
