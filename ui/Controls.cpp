#include "ui/Controls.h"

#include "ui/Command.h"

#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

namespace kalvuna {

namespace {
constexpr QChar ShownCr = QChar(0x240D); // SYMBOL FOR CARRIAGE RETURN
constexpr QChar ShownLf = QChar(0x240A); // SYMBOL FOR LINE FEED
// Outside commands, a buffer under update is looked at again after this pause.
constexpr int UpdatingRetryMs = 50;
} // namespace

Memo::Memo(QWidget *parent) : QPlainTextEdit(parent)
{
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    refreshTimer_.setSingleShot(true);
    refreshTimer_.setInterval(0);
    connect(&refreshTimer_, &QTimer::timeout, this, &Memo::Refresh);
    connect(document(), &QTextDocument::contentsChanged, this, [this] {
        if (!refreshing_)
            documentAhead_ = true;
    });
    followTimer_.setInterval(FollowIntervalMs);
    connect(&followTimer_, &QTimer::timeout, this, &Memo::Follow);
    connect(&CommandEvents::Instance(), &CommandEvents::started, this, [this] { followTimer_.start(); });
    connect(&CommandEvents::Instance(), &CommandEvents::ended, this, [this] {
        followTimer_.stop();
        Synchronize();
    });
}

QString Memo::ToDisplay(const QString &bufferText)
{
    QString out;
    out.reserve(bufferText.size());
    for (qsizetype from = 0;;) {
        const qsizetype lineBreak = LineBuffer::NextBreak(bufferText, from);
        // Between two line breaks every CR and LF is a lone one.
        for (const QChar c :
             QStringView(bufferText).sliced(from, (lineBreak < 0 ? bufferText.size() : lineBreak) - from))
            out.append(c == u'\r' ? ShownCr : c == u'\n' ? ShownLf : c);
        if (lineBreak < 0)
            return out;
        out.append(u'\n');
        from = lineBreak + 2;
    }
}

QString Memo::FromDisplay(const QString &rawDocumentText)
{
    QString out;
    out.reserve(rawDocumentText.size() + rawDocumentText.size() / 16);
    for (const QChar c : rawDocumentText) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator || c == u'\n')
            out.append(QStringLiteral("\r\n"));
        else if (c == ShownCr)
            out.append(u'\r');
        else if (c == ShownLf)
            out.append(u'\n');
        else
            out.append(c);
    }
    return out;
}

LineBuffer &Memo::Lines()
{
    // An edit made to a view that was behind the buffer does not replace the newer buffer.
    if (documentAhead_ && ShowsAll()) {
        buffer_.SetText(FromDisplay(document()->toRawText()));
        Shown();
    }
    ScheduleRefresh();
    return buffer_;
}

void Memo::ShowBothScrollBars()
{
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

void Memo::showEvent(QShowEvent *event)
{
    QPlainTextEdit::showEvent(event);
    ScheduleRefresh();
}

bool Memo::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::Drop:
        Synchronize();
        break;
    default:
        break;
    }
    return QPlainTextEdit::event(event);
}

void Memo::insertFromMimeData(const QMimeData *source)
{
    Synchronize();
    QPlainTextEdit::insertFromMimeData(source);
}

void Memo::ScheduleRefresh()
{
    if (!refreshTimer_.isActive()) {
        refreshTimer_.setInterval(0);
        refreshTimer_.start();
    }
}

void Memo::Refresh()
{
    // A running command's end brings the view up to date.
    if (CommandScope::Running())
        return;
    if (buffer_.IsUpdating()) {
        refreshTimer_.start(UpdatingRetryMs);
        return;
    }
    Synchronize();
}

bool Memo::ShowsAll() const
{
    return shownRevision_ == buffer_.Revision() && shownLength_ == buffer_.TextRef().size();
}

void Memo::Synchronize()
{
    if (ShowsAll() || buffer_.IsUpdating() || isHidden())
        return;
    if (AppendNewLines(false))
        return;
    refreshing_ = true;
    setPlainText(ToDisplay(buffer_.TextRef()));
    refreshing_ = false;
    Shown();
}

void Memo::Shown()
{
    shownRevision_ = buffer_.Revision();
    shownRewrite_ = buffer_.RewriteRevision();
    shownLength_ = buffer_.TextRef().size();
    documentAhead_ = false;
}

bool Memo::AppendNewLines(bool stepped)
{
    const QString &text = buffer_.TextRef();
    if (documentAhead_)
        return false;
    if (buffer_.RewriteRevision() != shownRewrite_ || shownLength_ > text.size()) {
        // Changed otherwise than at its end; only a buffer emptied and appended to since (a new
        // crawl) is as cheap to show.
        if (buffer_.LengthAtRewrite() != 0)
            return false;
        refreshing_ = true;
        clear();
        refreshing_ = false;
        shownLength_ = 0;
    }
    // A lone CR at the end of what is shown would become half of a line break.
    if (shownLength_ > 0 && shownLength_ < text.size() && text[shownLength_ - 1] == u'\r' &&
        text[shownLength_] == u'\n')
        return false;
    qsizetype upTo = text.size();
    // A page of many thousand lines is shown in steps that each keep the event loop briefly.
    if (stepped && upTo - shownLength_ > FollowStepCharacters) {
        const qsizetype lineBreak = text.lastIndexOf(QStringLiteral("\r\n"), shownLength_ + FollowStepCharacters);
        if (lineBreak >= shownLength_)
            upTo = lineBreak + 2;
    }
    if (shownLength_ < upTo) {
        QTextCursor end(document());
        end.movePosition(QTextCursor::End);
        refreshing_ = true;
        end.insertText(ToDisplay(QStringView(text).sliced(shownLength_, upTo - shownLength_).toString()));
        refreshing_ = false;
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    }
    Shown();
    // Short of the end after a step: the next one shows more.
    shownLength_ = upTo;
    return true;
}

void Memo::Follow()
{
    if (ShowsAll() || buffer_.IsUpdating() || isHidden())
        return;
    AppendNewLines(true);
}

CategoryPanel::CategoryPanel(const QString &caption, int expandedHeight, QWidget *parent)
    : QWidget(parent), header_(new QToolButton(this)), content_(new QWidget(this)), expandedHeight_(expandedHeight)
{
    header_->setText(caption);
    header_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    header_->setArrowType(Qt::UpArrow);
    header_->setAutoRaise(true);
    header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    header_->setFocusPolicy(Qt::NoFocus);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header_);
    layout->addWidget(content_, 1);
    setFixedHeight(expandedHeight_);
    connect(header_, &QToolButton::clicked, this, [this] { SetCollapsed(!collapsed_); });
}

void CategoryPanel::SetCollapsed(bool collapsed)
{
    collapsed_ = collapsed;
    content_->setVisible(!collapsed);
    header_->setArrowType(collapsed ? Qt::DownArrow : Qt::UpArrow);
    setFixedHeight(collapsed ? header_->sizeHint().height() : expandedHeight_);
}

} // namespace kalvuna
