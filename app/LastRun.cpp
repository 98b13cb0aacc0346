#include "app/LastRun.h"

#include "app/CommandLine.h"
#include "platform/Failure.h"
#include "platform/files/TextFile.h"
#include "ui/StatusLine.h"

#include <QBoxLayout>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLabel>
#include <QRegularExpression>

namespace kalvuna {

namespace {

// One line of a summary or message: a few hundred characters at most.
constexpr qint64 MaxLastRunBytes = 64 * 1024;
constexpr qsizetype MaxShownChars = 300;

// The count of the fourth field, in words so that an older window reads it as part of the text;
// nullopt for a field of another form.
std::optional<int> NightsOfField(const QString &field)
{
    static const QRegularExpression form(QStringLiteral("^\\(seit (\\d{1,9}) N(?:acht|ächten) unvollständig\\)$"));
    const QRegularExpressionMatch match = form.match(field);
    return match.hasMatch() ? std::optional(match.captured(1).toInt()) : std::nullopt;
}

// The pictures that a line of the older form says were stored: its summary comes first.
qsizetype StoredBySummary(const QString &text)
{
    static const QRegularExpression summary(QStringLiteral("^Neue Bilder: (\\d{1,15}) gespeichert"));
    const QRegularExpressionMatch match = summary.match(text);
    return match.hasMatch() ? match.captured(1).toLongLong() : 0;
}

} // namespace

QString LastRunPath(const QString &programDir)
{
    return programDir + QStringLiteral("tmp/last_run.txt");
}

std::optional<LastRun> LastRun::Load(const QString &programDir)
{
    const QString path = LastRunPath(programDir);
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    QString text;
    try {
        text = DecodeText(ReadFileBytes(path, MaxLastRunBytes));
    } catch (const Failure &) {
        return std::nullopt;
    }
    if (!text.endsWith(QStringLiteral("\r\n")))
        return std::nullopt;
    text.chop(2);
    const QStringList fields = text.split(u'\t');
    if (fields.size() < 3)
        return std::nullopt;
    LastRun run;
    run.end = QDateTime::fromString(fields[0], Qt::ISODate);
    bool number = false;
    run.code = fields[1].toInt(&number);
    if (!run.end.isValid() || !number)
        return std::nullopt;
    QStringList rest = fields.mid(2);
    const std::optional<int> nights = rest.size() > 1 ? NightsOfField(rest.last()) : std::nullopt;
    if (nights)
        rest.removeLast();
    run.text = rest.join(u' ');
    // A line of the older form tells of its own run only.
    if (nights)
        run.nightsIncomplete = *nights;
    else
        run.nightsIncomplete = EndsIncomplete(run.code, StoredBySummary(run.text)) ? 1 : 0;
    return run;
}

bool EndsIncomplete(int code, qsizetype newPictures)
{
    return code == ExitSomeFailed || code == ExitNothingCrawled || code == ExitCopyNotKept ||
           (code == ExitGoesOn && newPictures == 0);
}

int NightsIncompleteAfter(const std::optional<LastRun> &before, int code, qsizetype newPictures)
{
    const int so = before ? before->nightsIncomplete : 0;
    if (EndsIncomplete(code, newPictures))
        return so + 1;
    return code == ExitOk || code == ExitGoesOn ? 0 : so;
}

QString NightsIncompleteText(int nights)
{
    return nights == 1 ? QStringLiteral("seit 1 Nacht unvollständig")
                       : QStringLiteral("seit %1 Nächten unvollständig").arg(nights);
}

LastRun WriteLastRun(const QString &programDir, int code, const QString &text, int nightsIncomplete)
{
    // A message's line breaks and TABs become blanks: the file is one line of TAB-separated fields.
    QString oneLine = text;
    for (QChar &c : oneLine) {
        if (c == u'\t' || c == u'\r' || c == u'\n')
            c = u' ';
    }
    const LastRun run{.end = QDateTime::currentDateTimeUtc(),
                      .code = code,
                      .text = oneLine.simplified(),
                      .nightsIncomplete = nightsIncomplete};
    QString line = run.end.toString(Qt::ISODate) + u'\t' + QString::number(code) + u'\t' + run.text;
    if (nightsIncomplete > 0)
        line += QStringLiteral("\t(") + NightsIncompleteText(nightsIncomplete) + u')';
    try {
        ReplaceTextFile(LastRunPath(programDir), line + QStringLiteral("\r\n"));
    } catch (const Failure &) {}
    return run;
}

QString LastRunLine(const LastRun &run)
{
    QString text = run.text.simplified();
    if (text.size() > MaxShownChars)
        text = text.left(MaxShownChars) + QStringLiteral("…");
    if (text.isEmpty())
        text = QStringLiteral("Exit-Code ") + QString::number(run.code);
    // The warning before the message: a long message is cut at the label's end.
    if (LastRunWarns(run))
        text = NightsIncompleteText(run.nightsIncomplete) + QStringLiteral(": ") + text;
    return QStringLiteral("Zuletzt ohne Fenster: ") +
           run.end.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm")) + QStringLiteral(" – ") + text;
}

bool LastRunWarns(const LastRun &run)
{
    return run.nightsIncomplete >= NightsBeforeWarning;
}

QString IncompleteNotice(const QString &programDir, const LastRun &run)
{
    QString text = run.text.simplified();
    if (text.isEmpty())
        text = QStringLiteral("Exit-Code ") + QString::number(run.code);
    return QStringLiteral("Die tägliche Sicherung von ") + QDir::toNativeSeparators(QDir::cleanPath(programDir)) +
           QStringLiteral(" ist ") + NightsIncompleteText(run.nightsIncomplete) + QStringLiteral(": ") + text;
}

LastRunWatch::LastRunWatch(const QString &programDir, QLabel *label)
    : QObject(label), programDir_(programDir), label_(label), watcher_(new QFileSystemWatcher(this))
{
    // The file is replaced, not written: the folder tells of it, and the file's own watch is
    // set again each time.
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { Refresh(); });
    connect(watcher_, &QFileSystemWatcher::fileChanged, this, [this] { Refresh(); });
    Refresh();
}

LastRunWatch *LastRunWatch::Below(QWidget *widget, const QString &programDir)
{
    QWidget *sheet = widget->parentWidget();
    auto *label = new QLabel(sheet);
    label->setObjectName(QStringLiteral("LastRunLabel1"));
    // One line, however long the message: the rest is cut, not wrapped.
    label->setTextFormat(Qt::PlainText);
    // A long message must not widen the window: the label takes the width it is given.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setContentsMargins(4, 2, 4, 2);
    if (auto *layout = qobject_cast<QBoxLayout *>(sheet->layout()))
        layout->insertWidget(layout->indexOf(widget) + 1, label);
    return new LastRunWatch(programDir, label);
}

void LastRunWatch::Watch()
{
    const QString folder = QFileInfo(LastRunPath(programDir_)).absolutePath();
    if (!watcher_->directories().contains(folder) && QFileInfo(folder).isDir())
        watcher_->addPath(folder);
    if (!watcher_->files().contains(LastRunPath(programDir_)) && QFileInfo(LastRunPath(programDir_)).isFile())
        watcher_->addPath(LastRunPath(programDir_));
}

void LastRunWatch::Refresh()
{
    Watch();
    const std::optional<LastRun> run = LastRun::Load(programDir_);
    label_->setText(run ? LastRunLine(*run) : QString());
    // The label's own palette only while it warns; otherwise the sheet's, as it changes.
    if (run && LastRunWarns(*run)) {
        QPalette colours = label_->palette();
        colours.setColor(QPalette::WindowText, WarningColour(colours));
        label_->setPalette(colours);
    } else {
        label_->setPalette(QPalette());
    }
    // What the width cuts off is there on hovering.
    label_->setToolTip(label_->text());
    label_->setVisible(run.has_value());
}

} // namespace kalvuna
