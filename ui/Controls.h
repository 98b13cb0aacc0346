#pragma once

#include "platform/LineBuffer.h"

#include <QPlainTextEdit>
#include <QTimer>
#include <QWidget>

class QToolButton;

namespace kalvuna {

// A multi-line text control whose content is a LineBuffer. Commands work on Lines(); while one
// runs, the display follows lines appended at the end, at most every FollowIntervalMs and scrolled
// to the end, and catches up with any other change when the command ends. CR LF is shown as a line
// break; a lone CR or LF stays one visible character (␍, ␊) of its line.
class Memo : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int FollowIntervalMs = 200;
    static constexpr qsizetype FollowStepCharacters = 128 * 1024;

    explicit Memo(QWidget *parent = nullptr);

    // The content, brought up to date with what the user typed. The caller may change it.
    LineBuffer &Lines();

    // Both scroll bars, and long lines no longer wrapped.
    void ShowBothScrollBars();

    // Shows the content now, unless updates are begun. Called when a command ends, so that what
    // the user types next edits the command's result.
    void Synchronize();

    // Buffer text to display text and back; exact inverses of each other.
    static QString ToDisplay(const QString &bufferText);
    static QString FromDisplay(const QString &rawDocumentText);

protected:
    void showEvent(QShowEvent *event) override;
    // What the user types or pastes goes into the newest content, never into an older view.
    bool event(QEvent *event) override;
    void insertFromMimeData(const QMimeData *source) override;

private:
    void ScheduleRefresh();
    void Refresh();
    // Shows what was appended to the buffer since it was last shown, without setting the whole
    // text again, stepped: at most about FollowStepCharacters; false when the buffer changed in
    // another way.
    bool AppendNewLines(bool stepped);
    void Follow();
    void Shown();
    bool ShowsAll() const;

    LineBuffer buffer_;
    std::uint64_t shownRevision_ = 0;
    std::uint64_t shownRewrite_ = 0;
    // How much of the buffer's text the view shows, while the buffer was only appended to.
    qsizetype shownLength_ = 0;
    bool documentAhead_ = false;
    bool refreshing_ = false;
    QTimer refreshTimer_;
    QTimer followTimer_;
};

// A panel with a clickable header that collapses it to the header and back.
class CategoryPanel : public QWidget {
    Q_OBJECT
public:
    CategoryPanel(const QString &caption, int expandedHeight, QWidget *parent = nullptr);

    // Children go here; their positions count from the top left below the header.
    QWidget *Content() const { return content_; }
    QToolButton *Header() const { return header_; }
    bool IsCollapsed() const { return collapsed_; }
    void SetCollapsed(bool collapsed);

private:
    QToolButton *header_;
    QWidget *content_;
    int expandedHeight_;
    bool collapsed_ = false;
};

} // namespace kalvuna
