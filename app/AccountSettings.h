#pragma once

#include "platform/secrets/SecretStore.h"

#include <QString>

namespace kalvuna {

// The saved account: the account ID in ProgramDir + "account.txt", the access token in the
// user's secret store. The token never goes into a file.
class AccountSettings {
public:
    struct Loaded {
        QString accountId;
        QString token;
        // For the user when the saved token could not be read; empty otherwise.
        QString message;
    };

    explicit AccountSettings(QString programDir);

    QString FilePath() const;

    // Writes account.txt with the account ID, then stores the token. Throws Failure when
    // account.txt cannot be written (the token is then left alone); returns the message for the
    // user when only the token could not be stored, otherwise the empty text.
    QString Save(const QString &accountId, const QString &token) const;

    // Nothing when there is no account.txt. A token on the file's second line wins over the
    // stored one. Throws Failure when account.txt exists but cannot be read.
    Loaded Load() const;

    // Where the token is kept.
    static SecretStore TokenStore();
    static QString TokenKey();

private:
    QString programDir_;
};

} // namespace kalvuna
