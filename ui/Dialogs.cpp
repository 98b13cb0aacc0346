#include "ui/Dialogs.h"

#include "platform/Failure.h"
#include "ui/Fonts.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <memory>

namespace kalvuna {

QString ApplicationTitleFor(const QString &programFilePath)
{
    QString name = QFileInfo(programFilePath).fileName();
    const qsizetype dot = name.indexOf(u'.');
    if (dot >= 0)
        name.truncate(dot);
    if (name.size() > 1)
        name = name.left(1) + name.mid(1).toLower();
    return name;
}

QString ApplicationTitle()
{
    return ApplicationTitleFor(QCoreApplication::applicationFilePath());
}

namespace {

QMessageBox *MakeBox(QWidget *parent, QMessageBox::Icon icon, const QString &text)
{
    auto *box = new QMessageBox(icon, ApplicationTitle(), text, QMessageBox::NoButton, parent);
    box->setObjectName(icon == QMessageBox::NoIcon ? QStringLiteral("MessageBox") : QStringLiteral("ErrorBox"));
    box->setTextFormat(Qt::PlainText);
    // Qt makes the text selectable, which draws it through a text document cut at the font's
    // height, and sizes the label to that height: Tahoma's "Ö" loses its dots either way. Ctrl+C
    // still copies the box's whole text.
    for (QLabel *label : box->findChildren<QLabel *>()) {
        if (label->pixmap().isNull()) {
            label->setTextInteractionFlags(Qt::NoTextInteraction);
            KeepGlyphsInside(label);
        }
    }
    QPushButton *ok = box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    box->setWindowModality(Qt::ApplicationModal);
    return box;
}

void ShowBox(QWidget *parent, QMessageBox::Icon icon, const QString &text)
{
    const std::unique_ptr<QMessageBox> box(MakeBox(parent, icon, text));
    box->exec();
}

} // namespace

void ShowMessageBox(QWidget *parent, const QString &text)
{
    ShowBox(parent, QMessageBox::NoIcon, text);
}

void ShowErrorBox(QWidget *parent, const QString &message)
{
    ShowBox(parent, QMessageBox::Critical, WithFinalPeriod(message));
}

void OpenInDesktop(QWidget *parent, const QString &path)
{
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        return;
    // Shown without waiting for it: a double click in the gallery may come while a command runs,
    // and the command goes on meanwhile.
    QMessageBox *box = MakeBox(parent, QMessageBox::NoIcon, NoOpenerMessage(path));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

QString NoOpenerMessage(const QString &path)
{
    return QStringLiteral("Für ") + path + QStringLiteral(" ist kein Programm zum Öffnen eingerichtet.");
}

void RunHandler(QWidget *parent, const std::function<void()> &handler)
{
    QString message;
    try {
        handler();
        return;
    } catch (...) {
        message = CurrentFailureMessage();
    }
    try {
        ShowErrorBox(parent, message);
    } catch (...) {
        // Nothing may cross the event loop; the box itself is the last resort.
    }
}

void SetCaptionNow(QWidget *window, const QString &caption)
{
    window->setWindowTitle(caption);
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

} // namespace kalvuna
