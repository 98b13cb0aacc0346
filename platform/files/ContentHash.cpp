/*
 * Computes SHA-256 digests through OpenSSL's EVP interface. A Sha256 holds one digest context that
 * Update feeds piece by piece, and Final returns the digest and resets the context for reuse.
 * Sha256Of hashes bytes in memory, and Sha256OfFile reads a descriptor in 1 MiB pieces until end
 * of file.
 */
#include "platform/files/ContentHash.h"

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <unistd.h>

namespace kalvuna {

struct Sha256::Context {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
};

Sha256::Sha256() : context_(new Context)
{
    EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr);
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(context_->md);
    delete context_;
}

void Sha256::Update(QByteArrayView bytes)
{
    EVP_DigestUpdate(context_->md, bytes.data(), size_t(bytes.size()));
}

QByteArray Sha256::Final()
{
    // The buffer is sized for any EVP digest, then truncated to the length EVP reports, which is
    // 32 for SHA-256.
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->md, reinterpret_cast<unsigned char *>(digest.data()), &length);
    digest.truncate(int(length));
    // Re-initializing here makes the next Update start a fresh digest.
    EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr);
    return digest;
}

QByteArray Sha256Of(QByteArrayView bytes)
{
    Sha256 hash;
    hash.Update(bytes);
    return hash.Final();
}

QByteArray Sha256OfFile(int fd, const std::atomic<bool> *stop)
{
    Sha256 hash;
    // Large pieces: a picture is read in one or two calls.
    constexpr size_t Piece = 1 << 20;
    const std::unique_ptr<char[]> buffer(new char[Piece]);
    for (;;) {
        // Checked before each read, so a stop takes effect within one piece.
        if (stop && stop->load(std::memory_order_relaxed)) {
            errno = ECANCELED;
            return {};
        }
        const ssize_t got = ::read(fd, buffer.get(), Piece);
        // An interrupted read is retried rather than reported as a failure.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {};
        if (got == 0)
            return hash.Final();
        hash.Update(QByteArrayView(buffer.get(), got));
    }
}

} // namespace kalvuna
