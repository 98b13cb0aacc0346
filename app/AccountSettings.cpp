/*
 * Keeps the saved account's ID in a plain file in the program folder and its access token in the
 * secret store, under a key built from the API host and, outside the default program folder, from
 * the folder's absolute path. Saving a different account ID first clears the crawl completion,
 * then replaces the file. Token writes and reads return SecretJob objects whose answer arrives
 * later. A write stores the token together with an Account-ID entry; a read compares that entry
 * with the caller's account ID and withholds the token when they differ. The static message
 * functions turn a finished job into German text for the user, and that text is empty on success.
 */
#include "app/AccountSettings.h"
#include "app/CrawlCompletion.h"
#include "app/ProgramFolder.h"

#include "platform/LineBuffer.h"
#include "platform/files/ProgramFolderEntries.h"
#include "platform/files/TextFile.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace kalvuna {

AccountSettings::AccountSettings(QString programDir, QString apiHost)
    : programDir_(std::move(programDir)), apiHost_(std::move(apiHost))
{}

QString AccountSettings::FilePath() const
{
    // The entry name is appended by plain concatenation, with no separator added here.
    return programDir_ + entries::Account();
}

SecretStore AccountSettings::TokenStore()
{
    return SecretStore(QStringLiteral("Kalvuna"));
}

QString AccountSettings::TokenKey(const QString &apiHost)
{
    const QString key = QStringLiteral("Access-Token");
    // Only the built-in host gets the bare key, so an existing token for the real service keeps
    // its entry.
    if (apiHost == QLatin1String(KALVUNA_API_HOST))
        return key;
    return key + u'@' + QUrl(QStringLiteral("https://") + apiHost).host();
}

void AccountSettings::SaveAccountId(const QString &accountId) const
{
    // Another account: its walk begins again from the top.
    const bool same = [&] {
        // A missing file, or a Failure while reading it, counts as a different account, so the
        // walk starts again from the top.
        try {
            return QFileInfo(FilePath()).isFile() &&
                   ReadLeadingLines(FilePath(), 1, LineBuffer::MaxLineLength).value(0) == accountId;
        } catch (const Failure &) {
            return false;
        }
    }();
    if (!same)
        crawl_completion::Clear(programDir_);
    // The file is replaced whole with a single CRLF-terminated line, so a token left on an older
    // file's second line is dropped. This happens after the completion is cleared.
    ReplaceTextFile(FilePath(), accountId + QStringLiteral("\r\n"));
}

QString AccountSettings::SavedAccountId() const
{
    try {
        // value(0) yields an empty string when the file has no lines, just as a missing file does.
        return QFileInfo(FilePath()).isFile() ? ReadLeadingLines(FilePath(), 1, LineBuffer::MaxLineLength).value(0)
                                              : QString();
    } catch (const Failure &) {
        return {};
    }
}

std::unique_ptr<SecretJob> AccountSettings::StartTokenWrite(const QString &token, const QString &accountId) const
{
    // The token first: an account ID that ran ahead of its token would vouch for the old one.
    const QString key = FolderTokenKey();
    // Both entries go into one write, and the account entry's key is derived from the same folder
    // key as the token's.
    return TokenStore().StartWrite({{key, token}, {AccountKey(key), accountId}});
}

std::unique_ptr<SecretJob> AccountSettings::StartRenewedTokenWrite(const QString &token) const
{
    // Only the token entry is written; the Account-ID entry beside it keeps its value.
    return TokenStore().StartWrite(FolderTokenKey(), token);
}

std::unique_ptr<SecretJob> AccountSettings::StartTokenRead(const QString &accountId) const
{
    const QString key = FolderTokenKey();
    // No saved Account-ID entry (nullopt) accepts the token; otherwise it must match exactly. For
    // example, a saved "123" checked against "456" is withheld.
    return TokenStore().StartRead(key, AccountKey(key), [accountId](const std::optional<QString> &savedFor) {
        return !savedFor || *savedFor == accountId;
    });
}

QString AccountSettings::AccountKey(const QString &tokenKey)
{
    return QStringLiteral("Account-ID:") + tokenKey;
}

QString AccountSettings::FolderTokenKey() const
{
    // In the default folder the key depends on the host alone, which keeps the plain
    // "Access-Token" key for the built-in host.
    if (IsDefaultProgramDir(programDir_))
        return TokenKey(apiHost_);
    // cleanPath of the absolute path makes "a/./b" and "a/b/" name the same entry.
    const QString folder = QDir::cleanPath(QFileInfo(programDir_).absoluteFilePath());
    // Unlike TokenKey, even the built-in host gets "@host" here, so a non-default folder never
    // shares the default folder's entry.
    return QStringLiteral("Access-Token@") + QUrl(QStringLiteral("https://") + apiHost_).host() + u'#' + folder;
}

QString AccountSettings::SaveMessage(const SecretJob &write)
{
    if (write.Succeeded())
        return {};
    return QStringLiteral("Die Account-ID wurde gespeichert, das Access-Token konnte aber nicht im Schlüsselbund "
                          "gespeichert werden. ") +
           write.ErrorMessage();
}

QString AccountSettings::SaveOpenMessage()
{
    return QStringLiteral("Ob das Access-Token gespeichert wurde, ist noch offen.");
}

QString AccountSettings::LoadMessage(const SecretJob &read)
{
    if (read.Succeeded())
        return {};
    return QStringLiteral("Das gespeicherte Access-Token konnte nicht aus dem Schlüsselbund gelesen werden. ") +
           read.ErrorMessage();
}

QString AccountSettings::WithheldMessage(const SecretJob &read)
{
    if (!read.Withheld())
        return {};
    return QStringLiteral("Das gespeicherte Access-Token gehört zu einer anderen Account-ID. Bitte das Access-Token "
                          "dieses Accounts speichern.");
}

AccountSettings::Loaded AccountSettings::Load(bool readStore) const
{
    Loaded loaded;
    const QFileInfo info(FilePath());
    // Without the file, or when the path is a directory, an empty Loaded comes back and no store
    // read is started.
    if (!info.exists() || info.isDir())
        return loaded;
    // Only the two lines are kept, however large the file.
    const QStringList lines = ReadLeadingLines(FilePath(), 2, LineBuffer::MaxLineLength);
    loaded.accountId = lines.value(0);
    loaded.token = lines.value(1);
    // A token from the file's second line wins, and the store is only asked when that line is
    // empty and readStore is set. The caller owns the returned job.
    if (loaded.token.isEmpty() && readStore)
        loaded.tokenRead = StartTokenRead(loaded.accountId);
    return loaded;
}

} // namespace kalvuna
