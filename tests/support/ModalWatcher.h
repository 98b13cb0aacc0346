#pragma once

#include <QFont>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <vector>

namespace kalvuna::test {

// What a test saw of a message box before it closed it.
struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    bool modal = false;
    QFont font;
};

// Watches for modal message boxes while a command runs, records each and closes it with its
// default button, so that commands that show boxes can run unattended.
class ModalWatcher : public QObject {
    Q_OBJECT
public:
    explicit ModalWatcher(int pollMs = 10);
    const std::vector<SeenBox> &Boxes() const { return boxes_; }
    QStringList Texts() const;
    void Clear() { boxes_.clear(); }

private:
    void Poll();

    QTimer timer_;
    std::vector<SeenBox> boxes_;
};

} // namespace kalvuna::test
