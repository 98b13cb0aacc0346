/*
 * Keyboard helpers for a window: buttons that Enter presses when they have focus, window-wide
 * shortcuts that step through a tab widget's pages with wrap-around, and a line edit reached and
 * named through its label.
 */
#include "ui/WindowKeys.h"

#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>

namespace kalvuna {

void PressWithEnter(const QList<QPushButton *> &buttons)
{
    for (QPushButton *button : buttons)
        button->setAutoDefault(true);
}

void SwitchTabsFromAnywhere(QWidget *window, QTabWidget *tabs)
{
    const auto add = [window, tabs](QList<QKeySequence> keys, int step) {
        for (const QKeySequence &key : keys) {
            // Each shortcut is a child of the window and is deleted with it.
            auto *shortcut = new QShortcut(key, window);
            // The window context lets the keys act whichever child of the window has focus.
            shortcut->setContext(Qt::WindowShortcut);
            QObject::connect(shortcut, &QShortcut::activated, tabs, [tabs, step] {
                // No tabs means nothing to switch to. Adding the count before the modulo keeps a
                // backward step non-negative: with 3 tabs, (0 - 1 + 3) % 3 = 2, the last tab.
                if (tabs->count() > 0)
                    tabs->setCurrentIndex((tabs->currentIndex() + step + tabs->count()) % tabs->count());
            });
        }
    };
    // Shift+Tab comes as Backtab on X11 and Wayland; both forms are taken.
    add({QKeySequence(Qt::CTRL | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::Key_PageDown)}, 1);
    add({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab),
         QKeySequence(Qt::CTRL | Qt::Key_PageUp)},
        -1);
}

void NameByLabel(QLineEdit *field, QLabel *label)
{
    label->setBuddy(field);
    // The label's text is copied now; later changes to the label do not follow.
    field->setAccessibleName(label->text());
}

} // namespace kalvuna
