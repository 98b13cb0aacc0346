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
// UTC), TAB, its exit code, TAB, its summary or message, CR LF; replaced whole. After a run that
// ended incomplete, a fourth field counts the runs in a row that did: "(seit 3 Nächten
// unvollständig)". An older reader joins the fields after the code into the text, so its window
// shows the count in words.
struct LastRun {
    QDateTime end;
    int code = 0;
    QString text;
    // The runs in a row, this one included, that ended incomplete (EndsIncomplete); 0 after one
    // that ended well. A line of the older form, without the field, counts its own run alone.
    int nightsIncomplete = 0;

    // Nullopt when the file is missing, unreadable or not of this form.
    static std::optional<LastRun> Load(const QString &programDir);
};

QString LastRunPath(const QString &programDir);

// Whether a run that ended with this exit code, having stored this many new pictures, leaves the
// copy incomplete: exit 1, 3 or 5, or 6 with nothing new. Exit 6 with new pictures is a first copy
// growing over nights.
bool EndsIncomplete(int code, qsizetype newPictures);

// The count after a run: one more after a run that ended incomplete, 0 after exit 0 or 6 with new
// pictures; a run stopped by a signal tells nothing either way and keeps the count.
int NightsIncompleteAfter(const std::optional<LastRun> &before, int code, qsizetype newPictures);

// From this count on, every run that ends incomplete says so on the desktop and in the window.
constexpr int NightsBeforeWarning = 3;

// "seit 3 Nächten unvollständig"
QString NightsIncompleteText(int nights);

// Writes the file and returns what it holds; a failure is passed over, since the run has said
// everything already.
LastRun WriteLastRun(const QString &programDir, int code, const QString &text, int nightsIncomplete = 0);

// "Zuletzt ohne Fenster: 17.12.2026 00:41 – Neue Bilder: …", in local time; the text on one line.
// From NightsBeforeWarning on: "… 00:41 – seit 3 Nächten unvollständig: Die Grenze …".
QString LastRunLine(const LastRun &run);

// Whether the window's line is to warn.
bool LastRunWarns(const LastRun &run);

// The desktop's notification after a run that ended incomplete for the NightsBeforeWarning-th
// time or more: "Die tägliche Sicherung von <folder> ist seit 3 Nächten unvollständig: …".
QString IncompleteNotice(const QString &programDir, const LastRun &run);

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
