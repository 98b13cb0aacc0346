#include "platform/secrets/SecretStore.h"

#include "platform/Stop.h"

#include <qt6keychain/keychain.h>

namespace kalvuna {

namespace {

QString WithDetail(const QString &reason, const QString &detail)
{
    return detail.isEmpty() ? reason : reason + QStringLiteral(" (") + detail + u')';
}

} // namespace

QString SecretStoreErrorText(int keychainError, const QString &detail)
{
    switch (QKeychain::Error(keychainError)) {
    case QKeychain::NoError:
    case QKeychain::EntryNotFound:
        return {};
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        return WithDetail(QStringLiteral("Es ist kein Schlüsselbund erreichbar."), detail);
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return WithDetail(QStringLiteral("Der Schlüsselbund wurde nicht entsperrt."), detail);
    default:
        // What the Secret Service answers when its default alias "login" names no collection.
        if (detail.contains(QLatin1String("Object does not exist at path")) &&
            detail.contains(QLatin1String("/collection/login")))
            return WithDetail(QStringLiteral("Im Schlüsselbund ist noch kein Standard-Schlüsselbund eingerichtet."),
                              detail);
        return WithDetail(QStringLiteral("Der Zugriff auf den Schlüsselbund ist fehlgeschlagen."), detail);
    }
}

void SecretJob::Begin(QKeychain::Job *job)
{
    // The keychain job deletes itself once it has finished, also when this request is gone.
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *done) {
        if (done->error() == QKeychain::EntryNotFound && !moreKeys_.isEmpty()) {
            auto *next = new QKeychain::ReadPasswordJob(service_);
            next->setKey(moreKeys_.takeFirst());
            Begin(next);
            return;
        }
        finished_ = true;
        error_ = SecretStoreErrorText(done->error(), done->errorString());
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(done); read && done->error() == QKeychain::NoError)
            text_ = read->textData();
        emit finished();
    });
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->start();
}

void SecretJob::Wait(const StopSignal *stop) const
{
    if (finished_)
        return;
    NestedWait wait(stop);
    const QMetaObject::Connection done = connect(this, &SecretJob::finished, [&wait] { wait.Done(); });
    try {
        wait.Run();
    } catch (...) {
        disconnect(done);
        throw;
    }
    disconnect(done);
}

void SecretJob::ThrowUnlessSucceeded() const
{
    if (!Succeeded())
        throw SecretStoreError(finished_ ? error_ : QStringLiteral("Der Schlüsselbund hat noch nicht geantwortet."));
}

SecretStore::SecretStore(QString service) : service_(std::move(service))
{}

std::unique_ptr<SecretJob> SecretStore::StartRead(const QString &key) const
{
    auto job = std::make_unique<SecretJob>();
    auto *read = new QKeychain::ReadPasswordJob(service_);
    read->setKey(key);
    job->Begin(read);
    return job;
}

std::unique_ptr<SecretJob> SecretStore::StartRead(const QStringList &keys) const
{
    auto job = std::make_unique<SecretJob>();
    job->service_ = service_;
    job->moreKeys_ = keys.mid(1);
    auto *read = new QKeychain::ReadPasswordJob(service_);
    read->setKey(keys.value(0));
    job->Begin(read);
    return job;
}

std::unique_ptr<SecretJob> SecretStore::StartWrite(const QString &key, const QString &text) const
{
    auto job = std::make_unique<SecretJob>();
    auto *write = new QKeychain::WritePasswordJob(service_);
    write->setKey(key);
    write->setTextData(text);
    job->Begin(write);
    return job;
}

std::unique_ptr<SecretJob> SecretStore::StartRemove(const QString &key) const
{
    auto job = std::make_unique<SecretJob>();
    auto *remove = new QKeychain::DeletePasswordJob(service_);
    remove->setKey(key);
    job->Begin(remove);
    return job;
}

std::optional<QString> SecretStore::Read(const QString &key, const StopSignal *stop) const
{
    const std::unique_ptr<SecretJob> job = StartRead(key);
    job->Wait(stop);
    job->ThrowUnlessSucceeded();
    return job->Text();
}

void SecretStore::Write(const QString &key, const QString &text, const StopSignal *stop) const
{
    const std::unique_ptr<SecretJob> job = StartWrite(key, text);
    job->Wait(stop);
    job->ThrowUnlessSucceeded();
}

void SecretStore::Remove(const QString &key, const StopSignal *stop) const
{
    const std::unique_ptr<SecretJob> job = StartRemove(key);
    job->Wait(stop);
    job->ThrowUnlessSucceeded();
}

} // namespace kalvuna
