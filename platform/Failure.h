#pragma once

#include <QString>
#include <exception>

namespace kalvuna {

// The failure that commands raise; its message is what the error box shows.
class Failure : public std::exception {
public:
    explicit Failure(QString message) : message_(std::move(message)), utf8_(message_.toUtf8()) {}
    const QString &Message() const { return message_; }
    const char *what() const noexcept override { return utf8_.constData(); }

private:
    QString message_;
    QByteArray utf8_;
};

// The message of the exception being handled: a Failure's own, the text of any other standard
// exception, "Unbekannter Fehler" for anything else. Only to be called inside a catch block.
QString CurrentFailureMessage();

// The message with "." appended when its last character sorts after ".", as the error box shows
// every message.
QString WithFinalPeriod(const QString &message);

} // namespace kalvuna
