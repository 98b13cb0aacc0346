#pragma once

#include "platform/Failure.h"

#include <QString>
#include <optional>

namespace kalvuna {

// The secret store could not be reached or refused the request; the message says why, in German.
class SecretStoreError : public Failure {
public:
    using Failure::Failure;
};

// The entries of one program in the user's secret store (the Secret Service on Linux, the
// native stores elsewhere). Every call waits for the store, at most Timeout() milliseconds;
// events are handled meanwhile, user input waits until later. Never falls back to a plain file.
class SecretStore {
public:
    explicit SecretStore(QString service);

    // The entry's text, or nothing when there is no such entry. Throws SecretStoreError.
    std::optional<QString> Read(const QString &key) const;
    // Stores the text under the key, replacing the entry that was there. Throws SecretStoreError.
    void Write(const QString &key, const QString &text) const;
    // Removes the entry; a missing entry is no failure. Throws SecretStoreError.
    void Remove(const QString &key) const;

    static constexpr int DefaultTimeout = 5000;
    static int Timeout();
    // For tests, which cannot wait as long as a user would.
    static void SetTimeout(int milliseconds);

private:
    QString service_;
};

} // namespace kalvuna
