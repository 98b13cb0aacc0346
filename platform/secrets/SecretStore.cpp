/*
 * Turns QtKeychain's asynchronous jobs into SecretJob requests. Each SecretStore Start method
 * creates a SecretJob and a keychain job. Begin connects the keychain job's finished signal to a
 * continuation, which either begins the next keychain job on the same SecretJob or calls End, and
 * End records the outcome and emits finished. Read, Write and Remove start a request, Wait runs a
 * nested loop until it finishes or a stop comes, and then they throw unless it succeeded. Keychain
 * error codes become German messages through SecretStoreErrorText.
 */
#include "platform/secrets/SecretStore.h"

#include "platform/Stop.h"

#include <qt6keychain/keychain.h>

namespace kalvuna {

namespace {

QString WithDetail(const QString &reason, const QString &detail)
{
    // An empty detail leaves the reason bare; otherwise the detail follows in parentheses after a
    // space.
    return detail.isEmpty() ? reason : reason + QStringLiteral(" (") + detail + u')';
}

} // namespace

QString SecretStoreErrorText(int keychainError, const QString &detail)
{
    switch (QKeychain::Error(keychainError)) {
    case QKeychain::NoError:
    case QKeychain::EntryNotFound:
        // Both give an empty text, so Succeeded holds for a missing entry and Text stays empty.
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

// The connection has this as context, so once the SecretJob is destroyed after is never called,
// while the keychain job still runs to its end.
void SecretJob::Begin(QKeychain::Job *job, std::function<void(QKeychain::Job &done)> after)
{
    // The keychain job deletes itself once it has finished, also when this request is gone.
    connect(job, &QKeychain::Job::finished, this, [after = std::move(after)](QKeychain::Job *done) { after(*done); });
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->start();
}

void SecretJob::Begin(QKeychain::Job *job)
{
    Begin(job, [this](QKeychain::Job &done) { End(done); });
}

// Needs a non-empty list, as front() is read; each step writes the first pair and passes the rest
// on, so with three entries a failure on the second leaves the first written and the third
// untried.
void SecretJob::WriteEach(const QString &service, QList<std::pair<QString, QString>> entries)
{
    auto *write = new QKeychain::WritePasswordJob(service);
    write->setKey(entries.front().first);
    write->setTextData(entries.front().second);
    entries.removeFirst();
    Begin(write, [this, service, entries = std::move(entries)](QKeychain::Job &done) {
        if (done.error() != QKeychain::NoError || entries.isEmpty())
            End(done);
        else
            WriteEach(service, entries);
    });
}

void SecretJob::End(const QKeychain::Job &done)
{
    finished_ = true;
    error_ = SecretStoreErrorText(done.error(), done.errorString());
    // Text is taken only from a read without error; writes and removals leave text_ empty.
    if (const auto *read = qobject_cast<const QKeychain::ReadPasswordJob *>(&done);
        read && done.error() == QKeychain::NoError)
        text_ = read->textData();
    emit finished();
}

void SecretJob::End(std::optional<QString> text)
{
    finished_ = true;
    text_ = std::move(text);
    emit finished();
}

void SecretJob::Wait(const StopSignal *stop) const
{
    // An already finished job returns at once, since its finished signal has already been emitted.
    if (finished_)
        return;
    NestedWait wait(stop);
    const QMetaObject::Connection done = connect(this, &SecretJob::finished, [&wait] { wait.Done(); });
    try {
        wait.Run();
    } catch (...) {
        // Disconnected on both ways out, so the lambda never reaches the local wait after Wait has
        // returned.
        disconnect(done);
        throw;
    }
    disconnect(done);
}

void SecretJob::ThrowUnlessSucceeded() const
{
    // Unfinished, as after a stop, error_ is still empty, so a message of its own is given.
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

std::unique_ptr<SecretJob> SecretStore::StartRead(const QString &key, const QString &besideKey,
                                                  std::function<bool(const std::optional<QString> &)> allows) const
{
    auto job = std::make_unique<SecretJob>();
    SecretJob *self = job.get();
    auto *read = new QKeychain::ReadPasswordJob(service_);
    read->setKey(key);
    // self is a raw pointer, valid in the continuations because Begin ties them to the job's
    // lifetime.
    self->Begin(read, [self, service = service_, besideKey, allows = std::move(allows)](QKeychain::Job &done) {
        // No entry, or a failure: the entry beside it has nothing to decide.
        if (done.error() != QKeychain::NoError) {
            self->End(done);
            return;
        }
        const QString text = static_cast<const QKeychain::ReadPasswordJob &>(done).textData();
        auto *beside = new QKeychain::ReadPasswordJob(service);
        beside->setKey(besideKey);
        self->Begin(beside, [self, text, allows](QKeychain::Job &besideDone) {
            // What cannot be read cannot allow the entry.
            if (besideDone.error() != QKeychain::NoError && besideDone.error() != QKeychain::EntryNotFound) {
                self->End(besideDone);
                return;
            }
            // EntryNotFound under besideKey is not a failure: allows then gets nullopt.
            const std::optional<QString> besideText =
                besideDone.error() == QKeychain::NoError
                    ? std::optional(static_cast<const QKeychain::ReadPasswordJob &>(besideDone).textData())
                    : std::nullopt;
            if (allows(besideText)) {
                self->End(text);
                return;
            }
            // Withheld ends with no text and no error, so Succeeded is true.
            self->withheld_ = true;
            self->End(std::nullopt);
        });
    });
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

std::unique_ptr<SecretJob> SecretStore::StartWrite(const QList<std::pair<QString, QString>> &entries) const
{
    auto job = std::make_unique<SecretJob>();
    // No entries: finished at once with no error and no signal, which Wait handles by returning
    // immediately.
    if (entries.isEmpty())
        job->finished_ = true;
    else
        job->WriteEach(service_, entries);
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
    // If Wait throws on a stop, the job is destroyed here, and the keychain job ends unobserved.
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
