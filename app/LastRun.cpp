#include "app/LastRun.h"

#include "platform/Failure.h"
#include "platform/files/TextFile.h"

#include <QBoxLayout>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLabel>

namespace kalvuna {

namespace {

// One line of a summary or message: a few hundred characters at most.
constexpr qint64 MaxLastRunBytes = 64 * 1024;
constexpr qsizetype MaxShownChars = 300;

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
    run.text = fields.mid(2).join(u' ');
    if (!run.end.isValid() || !number)
        return std::nullopt;
    return run;
}

void WriteLastRun(const QString &programDir, int code, const QString &text)
{
    // A message's line breaks and TABs become blanks: the file is one line of three fields.
    QString oneLine = text;
    for (QChar &c : oneLine) {
        if (c == u'\t' || c == u'\r' || c == u'\n')
            c = u' ';
    }
    try {
        ReplaceTextFile(LastRunPath(programDir), QDateTime::currentDateTimeUtc().toString(Qt::ISODate) + u'\t' +
                                                     QString::number(code) + u'\t' + oneLine.simplified() +
                                                     QStringLiteral("\r\n"));
    } catch (const Failure &) {}
}

QString LastRunLine(const LastRun &run)
{
    QString text = run.text.simplified();
    if (text.size() > MaxShownChars)
        text = text.left(MaxShownChars) + QStringLiteral("…");
    if (text.isEmpty())
        text = QStringLiteral("Exit-Code ") + QString::number(run.code);
    return QStringLiteral("Zuletzt ohne Fenster: ") +
           run.end.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm")) + QStringLiteral(" – ") + text;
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
    // What the width cuts off is there on hovering.
    label_->setToolTip(label_->text());
    label_->setVisible(run.has_value());
}

} // namespace kalvuna
