#pragma once

#include "platform/secrets/SecretStore.h"

#include <QString>
#include <memory>

namespace kalvuna {

// The saved account: the account ID in ProgramDir + "account.txt", the access token in the
// user's secret store. The token never goes into a file.
class AccountSettings {
public:
    struct Loaded {
        QString accountId;
        // From an older file's second line; empty when the file has none.
        QString token;
        // Reading the stored token, when the file had none; the answer comes later.
        std::unique_ptr<SecretJob> tokenRead;
    };

    // apiHost: the service whose token the settings keep (host or host:port).
    explicit AccountSettings(QString programDir, QString apiHost = QStringLiteral(KALVUNA_API_HOST));

    QString FilePath() const;

    // Writes account.txt with the account ID alone, replacing it whole. Throws Failure.
    void SaveAccountId(const QString &accountId) const;
    // account.txt's account ID; empty when there is none or it cannot be read.
    QString SavedAccountId() const;
    // Starts storing the token under FolderTokenKey, then beside it (AccountKey) the account ID
    // it is saved for.
    std::unique_ptr<SecretJob> StartTokenWrite(const QString &token, const QString &accountId) const;
    // Starts storing a renewed token under FolderTokenKey, the only key a token is read from; the
    // account ID beside it stays, since a renewal leaves the token with its account.
    std::unique_ptr<SecretJob> StartRenewedTokenWrite(const QString &token) const;
    // Starts reading this folder's token: FolderTokenKey's entry alone, never another folder's.
    // It is withheld when the account ID saved beside it is not accountId; an entry saved without
    // one (by an older version) is taken, as it was saved from this folder.
    std::unique_ptr<SecretJob> StartTokenRead(const QString &accountId) const;
    // The entry of this folder's token: TokenKey in the default program folder; in any other,
    // "Access-Token@" + host + "#" + the folder, so that each account keeps its own token.
    QString FolderTokenKey() const;

    // Nothing when there is no account.txt. A token on the file's second line wins over the
    // stored one, which is then not read. Throws Failure when account.txt exists but cannot be
    // read, nor when readStore is false (the token comes from elsewhere).
    Loaded Load(bool readStore = true) const;

    // For the user once a token write has ended: empty after a success.
    static QString SaveMessage(const SecretJob &write);
    // When the stop came before the store's answer.
    static QString SaveOpenMessage();
    // For the user once a token read has ended: empty after a success.
    static QString LoadMessage(const SecretJob &read);
    // The window's word for a read that withheld the entry; empty otherwise.
    static QString WithheldMessage(const SecretJob &read);

    // Where the token is kept.
    static SecretStore TokenStore();
    // The entry of the service's token: "Access-Token" for the built-in host, and for any other
    // "Access-Token@" + its host name without the port, so that a token for a test or sample
    // service never replaces the real one.
    static QString TokenKey(const QString &apiHost = QStringLiteral(KALVUNA_API_HOST));
    // The entry beside a token's that holds the account ID the token was saved for:
    // "Account-ID:" + the token's key, which no token key begins with. The token's own entry
    // stays as an older version reads and writes it.
    static QString AccountKey(const QString &tokenKey);

private:
    QString programDir_;
    QString apiHost_;
};

} // namespace kalvuna
