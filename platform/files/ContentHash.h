#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <atomic>

namespace kalvuna {

// SHA-256 over bytes given piece by piece (OpenSSL's EVP).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void Update(QByteArrayView bytes);
    // The 32 bytes of the digest of everything given since the start or the last Final.
    QByteArray Final();

private:
    struct Context;
    Context *context_;
};

// The SHA-256 of bytes in memory.
QByteArray Sha256Of(QByteArrayView bytes);

// The SHA-256 of what is left to read of an open file, read in large pieces; empty, with errno
// set, when a read fails. `stop`, when given, is looked at between pieces and ends the read early
// (empty, errno ECANCELED).
QByteArray Sha256OfFile(int fd, const std::atomic<bool> *stop = nullptr);

// Lower-case hexadecimal, as hashes.txt holds it.
inline QByteArray HexOf(const QByteArray &digest)
{
    return digest.toHex();
}

} // namespace kalvuna
