/*
 * Keeps the keyring's pending read of the token, connects its finish to a callback and lets
 * commands wait on it.
 */
#include "app/TokenField.h"

#include "platform/secrets/SecretStore.h"

#include <QObject>

namespace kalvuna {

TokenField::~TokenField() = default;

void TokenField::Read(std::unique_ptr<SecretJob> read, QObject *context, std::function<void()> ended)
{
    read_ = std::move(read);
    if (read_)
        QObject::connect(read_.get(), &SecretJob::finished, context, std::move(ended));
}

bool TokenField::ReadPending() const
{
    return read_ && !read_->IsFinished();
}

void TokenField::WaitForRead(const StopSignal *stop) const
{
    // A typed token makes the saved one moot, so there is no wait.
    if (read_ && !typed_)
        read_->Wait(stop);
}

void TokenField::DropRead()
{
    read_.reset();
}

} // namespace kalvuna
