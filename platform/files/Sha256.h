#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

namespace kalvuna {

// SHA-256 over bytes given piece by piece (OpenSSL's EVP), for the hash of a stored file's
// bytes as they are written.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256 &&) noexcept;
    Sha256 &operator=(Sha256 &&) noexcept;

    void Add(QByteArrayView bytes);
    // The 64 lower-case hex digits of what was added; the hash starts afresh after it.
    QByteArray Hex();

    static QByteArray HexOf(QByteArrayView bytes);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

} // namespace kalvuna
