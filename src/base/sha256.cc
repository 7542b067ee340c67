// SHA-256 digests with libcrypto.
#include "base/sha256.h"

#include <openssl/evp.h>

#include "base/write_all.h"

namespace zv {

// The flag ok is sticky: it starts false when no context could be allocated, drops at the first
// failed call, and nothing raises it again, begin() included.
struct Sha256::Ctx {
    struct Free {
        void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};
    // Must stay declared after md, since members are initialised in declaration order and this
    // reads it.
    bool ok = md != nullptr;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}

Sha256::~Sha256() = default;

bool Sha256::begin()
{
    if (ctx_->ok && EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1)
        ctx_->ok = false;
    return ctx_->ok;
}

bool Sha256::update(const void *data, std::size_t size)
{
    if (ctx_->ok && EVP_DigestUpdate(ctx_->md.get(), data, size) != 1)
        ctx_->ok = false;
    return ctx_->ok;
}

bool Sha256::finish(std::string &hex)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The length is checked before the loop below reads exactly 32 bytes; on failure hex keeps its
    // old content.
    if (!ctx_->ok || EVP_DigestFinal_ex(ctx_->md.get(), md, &len) != 1 || len != 32) {
        ctx_->ok = false;
        return false;
    }
    static const char kHex[] = "0123456789abcdef";
    hex.resize(64);
    for (unsigned i = 0; i < 32; ++i) {
        // High half first: byte 0xa7 at i = 1 gives 'a' in hex[2] and '7' in hex[3].
        hex[2 * i] = kHex[md[i] >> 4];
        hex[2 * i + 1] = kHex[md[i] & 15];
    }
    return true;
}

bool Sha256::digest_fd(int fd, std::string &hex, std::uint64_t *size)
{
    // Large reads: a verification reads every file of a package.
    alignas(64) static thread_local unsigned char buf[1 << 17];
    if (!begin())
        return false;
    std::uint64_t total = 0;
    if (!read_chunks(fd, buf, sizeof buf, [&](const char *data, std::size_t n) {
            total += n;
            return update(data, n);
        }))
        return false;
    // Set only after the whole read succeeded, but before finish(), which may still fail.
    if (size)
        *size = total;
    return finish(hex);
}

std::string sha256_hex(std::string_view data)
{
    Sha256 digest;
    std::string hex;
    if (!digest.begin() || !digest.update(data.data(), data.size()) || !digest.finish(hex))
        hex.clear();
    return hex;
}

} // namespace zv
