#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <optional>

class QFileSystemWatcher;
class QLabel;
class QWidget;

namespace kalvuna {

// tmp/last_run.txt: how the last run without a window ended. One line: its end (ISO 8601,
// UTC), TAB, its exit code, TAB, its summary or message, CR LF; replaced whole.
struct LastRun {
    QDateTime end;
    int code = 0;
    QString text;

    // Nullopt when the file is missing, unreadable or not of this form.
    static std::optional<LastRun> Load(const QString &programDir);
};

QString LastRunPath(const QString &programDir);

// Writes the file; a failure is passed over, since the run has said everything already.
void WriteLastRun(const QString &programDir, int code, const QString &text);

// "Zuletzt ohne Fenster: 17.12.2026 00:41 – Neue Bilder: …", in local time; the text on one line.
QString LastRunLine(const LastRun &run);

// Keeps a label on the last run without a window, read again whenever the file changes; the
// label is hidden while there is none.
class LastRunWatch : public QObject {
public:
    LastRunWatch(const QString &programDir, QLabel *label);
    // A label of its own, right below the widget in its parent's layout ("LastRunLabel1").
    static LastRunWatch *Below(QWidget *widget, const QString &programDir);
    void Refresh();

private:
    void Watch();

    QString programDir_;
    QLabel *label_;
    QFileSystemWatcher *watcher_;
};

} // namespace kalvuna
