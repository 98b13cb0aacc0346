#pragma once

#include "platform/Failure.h"

#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace QKeychain {
class Job;
}

namespace kalvuna {

class StopSignal;

// The secret store could not be reached or refused the request; the message says why, in German.
class SecretStoreError : public Failure {
public:
    using Failure::Failure;
};

// Why the store refused, in German, followed by its own reason in parentheses; empty for no
// error and for a missing entry. keychainError is a QKeychain::Error.
QString SecretStoreErrorText(int keychainError, const QString &detail);

// One request to the secret store, answered later on the event loop. The store is waited for as
// long as it takes: a prompt to unlock it may keep the user a while.
class SecretJob : public QObject {
    Q_OBJECT
public:
    bool IsFinished() const { return finished_; }
    // After finished: whether the store did what was asked; a missing entry is no failure.
    bool Succeeded() const { return finished_ && error_.isEmpty(); }
    // After a successful read: the entry's text, or nothing when there is no such entry or it was
    // withheld.
    const std::optional<QString> &Text() const { return text_; }
    // After a successful read: the entry is there, but the entry beside it did not allow it.
    bool Withheld() const { return withheld_; }
    // After a failure: why, in German.
    const QString &ErrorMessage() const { return error_; }

    // Returns once the store has answered, the event loop running meanwhile; throws Stopped
    // when the stop comes first (the request goes on in the store).
    void Wait(const StopSignal *stop) const;
    // Throws SecretStoreError unless Succeeded().
    void ThrowUnlessSucceeded() const;

signals:
    void finished();

private:
    friend class SecretStore;
    // Starts the keychain's job; once it has ended, `after` starts the next step or calls End.
    void Begin(QKeychain::Job *job, std::function<void(QKeychain::Job &done)> after);
    void Begin(QKeychain::Job *job);
    void WriteEach(const QString &service, QList<std::pair<QString, QString>> entries);
    // Finished: with the keychain's answer, or with a text of this request's own.
    void End(const QKeychain::Job &done);
    void End(std::optional<QString> text);

    bool finished_ = false;
    std::optional<QString> text_;
    bool withheld_ = false;
    QString error_;
};

// The entries of one program in the user's secret store (the Secret Service on Linux, the
// native stores elsewhere). Never falls back to a plain file.
class SecretStore {
public:
    explicit SecretStore(QString service);

    std::unique_ptr<SecretJob> StartRead(const QString &key) const;
    // The key's entry, given only when `allows` accepts the entry under besideKey (nothing when
    // there is none), which is read only when the first is there; otherwise Withheld(). QtKeychain
    // gives an entry no attributes of ours, so a fact about an entry lies in an entry beside it.
    std::unique_ptr<SecretJob> StartRead(const QString &key, const QString &besideKey,
                                         std::function<bool(const std::optional<QString> &beside)> allows) const;
    // Stores the text under the key, replacing the entry that was there.
    std::unique_ptr<SecretJob> StartWrite(const QString &key, const QString &text) const;
    // Stores each text under its key, one after the other; a failure ends it there.
    std::unique_ptr<SecretJob> StartWrite(const QList<std::pair<QString, QString>> &entries) const;
    // Removes the entry; a missing entry is no failure.
    std::unique_ptr<SecretJob> StartRemove(const QString &key) const;

    // The same, waiting for the answer. Throw SecretStoreError, or Stopped on a stop.
    std::optional<QString> Read(const QString &key, const StopSignal *stop = nullptr) const;
    void Write(const QString &key, const QString &text, const StopSignal *stop = nullptr) const;
    void Remove(const QString &key, const StopSignal *stop = nullptr) const;

private:
    QString service_;
};

} // namespace kalvuna
