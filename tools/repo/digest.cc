#include "digest.h"

#include <cerrno>
#include <sodium.h>
#include <unistd.h>

namespace zvrepo {
namespace {

std::string hex_of(const unsigned char (&hash)[crypto_hash_sha256_BYTES])
{
    char text[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(text, sizeof text, hash, sizeof hash);
    return text;
}

} // namespace

std::string sha256_hex(std::string_view data)
{
    unsigned char hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, reinterpret_cast<const unsigned char *>(data.data()), data.size());
    return hex_of(hash);
}

bool sha256_fd(int fd, std::string &hex, uint64_t &size)
{
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    size = 0;
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        crypto_hash_sha256_update(&state, buf, static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
    }
    unsigned char hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, hash);
    hex = hex_of(hash);
    return true;
}

} // namespace zvrepo
