#pragma once

#include <functional>
#include <memory>

class QObject;

namespace kalvuna {

class SecretJob;
class StopSignal;

// Edit3 and the secret store: the read of the saved token that may still be on its way, whether
// the user typed a token since (which a late read never overwrites), and whether the field
// holds the saved token, which alone is renewed before a crawl.
class TokenField {
public:
    TokenField() = default;
    TokenField(const TokenField &) = delete;
    TokenField &operator=(const TokenField &) = delete;
    ~TokenField();

    // Reads the saved token; ended runs in context once the store answers. A null read: none.
    void Read(std::unique_ptr<SecretJob> read, QObject *context, std::function<void()> ended);
    // The read, after ended.
    const SecretJob &LastRead() const { return *read_; }
    bool ReadPending() const;
    // A command that reads the field first waits for the saved token, unless the user typed one;
    // throws Stopped on a stop.
    void WaitForRead(const StopSignal *stop) const;
    // A read that is still under way no longer has a field to fill.
    void DropRead();

    void SetTyped()
    {
        typed_ = true;
        stored_ = false;
    }
    bool Typed() const { return typed_; }
    // Whether the field holds the token of the saved settings, not one typed since.
    bool Stored() const { return stored_; }
    void SetStored(bool stored) { stored_ = stored; }

private:
    std::unique_ptr<SecretJob> read_;
    bool typed_ = false;
    bool stored_ = false;
};

} // namespace kalvuna
