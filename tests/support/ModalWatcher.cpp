/*
 * Polls on a timer for the application's active modal widget. When it is a visible QMessageBox
 * that has not been handled yet, the watcher records the box's title, text, icon, modality, font
 * and button labels in boxes_, then closes it.
 */
#include "tests/support/ModalWatcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>

namespace kalvuna::test {

ModalWatcher::ModalWatcher(int pollMs)
{
    connect(&timer_, &QTimer::timeout, this, &ModalWatcher::Poll);
    timer_.start(pollMs);
}

QStringList ModalWatcher::Texts() const
{
    QStringList texts;
    for (const SeenBox &box : boxes_)
        texts << box.text;
    return texts;
}

void ModalWatcher::Poll()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    // The dynamic property marks a box as handled, so a box that stays up across several polls is
    // recorded only once.
    if (!box || !box->isVisible() || box->property("kalvunaSeen").toBool())
        return;
    box->setProperty("kalvunaSeen", true);
    SeenBox seen;
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    seen.modal = box->isModal();
    seen.font = box->font();
    for (QAbstractButton *button : box->buttons())
        seen.buttons << button->text();
    boxes_.push_back(seen);
    // A box with a default button is answered with it; any other box is rejected.
    if (QAbstractButton *button = box->defaultButton())
        button->click();
    else
        box->reject();
}

} // namespace kalvuna::test
