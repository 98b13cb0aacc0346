/*
 * Wraps an OpenSSL EVP digest context, which a unique_ptr owns and which is started for SHA-256 at
 * construction. Add feeds bytes, and Hex finishes the digest, then restarts it for the next input.
 */
#include "platform/files/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace kalvuna {

struct Sha256::Context {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(md); }
    void Start()
    {
        // Throws when the context could not be allocated or set up.
        if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 unavailable");
    }
};

Sha256::Sha256() : context_(std::make_unique<Context>())
{
    context_->Start();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256 &&) noexcept = default;
Sha256 &Sha256::operator=(Sha256 &&) noexcept = default;

void Sha256::Add(QByteArrayView bytes)
{
    // An empty view is not passed to OpenSSL.
    if (!bytes.isEmpty())
        EVP_DigestUpdate(context_->md, bytes.data(), size_t(bytes.size()));
}

QByteArray Sha256::Hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->md, digest, &length);
    // Restarted so that the next Add begins a new hash.
    context_->Start();
    return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
}

QByteArray Sha256::HexOf(QByteArrayView bytes)
{
    Sha256 hash;
    hash.Add(bytes);
    return hash.Hex();
}

} // namespace kalvuna
