#include "platform/secrets/SecretStore.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QLocale>
#include <QTimer>

namespace kalvuna {

namespace {

int timeoutMs = SecretStore::DefaultTimeout;

struct Outcome {
    bool finished = false;
    QKeychain::Error error = QKeychain::NoError;
    QString detail;
    QString text;
};

// Runs one job and waits for it in a local loop, so that a store that never answers cannot hang
// the program. A job that outlives the wait deletes itself once it finishes.
Outcome Run(QKeychain::Job *job)
{
    Outcome outcome;
    QEventLoop loop;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job *done) {
        outcome.finished = true;
        outcome.error = done->error();
        outcome.detail = done->errorString();
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(done); read && done->error() == QKeychain::NoError)
            outcome.text = read->textData();
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->start();
    if (!outcome.finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return outcome;
}

QString WithDetail(const QString &reason, const QString &detail)
{
    return detail.isEmpty() ? reason : reason + QStringLiteral(" (") + detail + u')';
}

[[noreturn]] void Throw(const Outcome &outcome)
{
    if (!outcome.finished) {
        const QString seconds = QLocale(QLocale::German).toString(timeoutMs / 1000.0);
        throw SecretStoreError(QStringLiteral("Der Schlüsselbund hat nicht innerhalb von %1 Sekunden geantwortet.").arg(seconds));
    }
    switch (outcome.error) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        throw SecretStoreError(WithDetail(QStringLiteral("Es ist kein Schlüsselbund erreichbar."), outcome.detail));
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        throw SecretStoreError(WithDetail(QStringLiteral("Der Zugriff auf den Schlüsselbund wurde verweigert."), outcome.detail));
    default:
        throw SecretStoreError(WithDetail(QStringLiteral("Der Zugriff auf den Schlüsselbund ist fehlgeschlagen."), outcome.detail));
    }
}

} // namespace

SecretStore::SecretStore(QString service) : service_(std::move(service)) {}

std::optional<QString> SecretStore::Read(const QString &key) const
{
    auto *job = new QKeychain::ReadPasswordJob(service_);
    job->setKey(key);
    const Outcome outcome = Run(job);
    if (outcome.finished && outcome.error == QKeychain::NoError)
        return outcome.text;
    if (outcome.finished && outcome.error == QKeychain::EntryNotFound)
        return std::nullopt;
    Throw(outcome);
}

void SecretStore::Write(const QString &key, const QString &text) const
{
    auto *job = new QKeychain::WritePasswordJob(service_);
    job->setKey(key);
    job->setTextData(text);
    const Outcome outcome = Run(job);
    if (!outcome.finished || outcome.error != QKeychain::NoError)
        Throw(outcome);
}

void SecretStore::Remove(const QString &key) const
{
    auto *job = new QKeychain::DeletePasswordJob(service_);
    job->setKey(key);
    const Outcome outcome = Run(job);
    if (outcome.finished && (outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound))
        return;
    Throw(outcome);
}

int SecretStore::Timeout()
{
    return timeoutMs;
}

void SecretStore::SetTimeout(int milliseconds)
{
    timeoutMs = milliseconds;
}

} // namespace kalvuna
