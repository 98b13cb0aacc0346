#include "app/AccountSettings.h"

#include "platform/LineBuffer.h"
#include "platform/files/TextFile.h"

#include <QFileInfo>

namespace kalvuna {

AccountSettings::AccountSettings(QString programDir) : programDir_(std::move(programDir)) {}

QString AccountSettings::FilePath() const
{
    return programDir_ + QStringLiteral("account.txt");
}

SecretStore AccountSettings::TokenStore()
{
    return SecretStore(QStringLiteral("Kalvuna"));
}

QString AccountSettings::TokenKey()
{
    return QStringLiteral("Access-Token");
}

QString AccountSettings::Save(const QString &accountId, const QString &token) const
{
    ReplaceTextFile(FilePath(), accountId + QStringLiteral("\r\n"));
    try {
        TokenStore().Write(TokenKey(), token);
    } catch (const SecretStoreError &error) {
        return QStringLiteral("Die Account-ID wurde gespeichert, das Access-Token konnte aber nicht im Schlüsselbund "
                              "gespeichert werden. ")
               + error.Message();
    }
    return {};
}

AccountSettings::Loaded AccountSettings::Load() const
{
    Loaded loaded;
    const QFileInfo info(FilePath());
    if (!info.exists() || info.isDir())
        return loaded;
    // Only the two lines are kept, however large the file.
    const QStringList lines = ReadLeadingLines(FilePath(), 2, LineBuffer::MaxLineLength);
    loaded.accountId = lines.value(0);
    loaded.token = lines.value(1);
    if (!loaded.token.isEmpty())
        return loaded;
    try {
        loaded.token = TokenStore().Read(TokenKey()).value_or(QString());
    } catch (const SecretStoreError &error) {
        loaded.message = QStringLiteral("Das gespeicherte Access-Token konnte nicht aus dem Schlüsselbund gelesen werden. ")
                         + error.Message();
    }
    return loaded;
}

} // namespace kalvuna
