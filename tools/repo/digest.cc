/*
 * Hashes a string in one step, or a descriptor in blocks of up to 64 KiB, with a new hash state
 * for each call.
 */
#include "digest.h"

#include <cerrno>
#include <unistd.h>

#include "base/sha256.h"

namespace zvrepo {

// An empty result means that a hash step failed; empty data still goes through all the steps.
std::string sha256_hex(std::string_view data)
{
    zv::Sha256 sha;
    std::string hex;
    if (!sha.begin() || !sha.update(data.data(), data.size()) || !sha.finish(hex))
        return {};
    return hex;
}

bool sha256_fd(int fd, std::string &hex, uint64_t &size)
{
    zv::Sha256 sha;
    if (!sha.begin())
        return false;
    size = 0;
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal arrived before any byte was read, so nothing is lost by reading again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (!sha.update(buf, static_cast<size_t>(n)))
            return false;
        size += static_cast<uint64_t>(n);
    }
    return sha.finish(hex);
}

} // namespace zvrepo
