// SHA-256 through libcrypto's EVP interface (which uses the processor's
// SHA instructions where present), for the installed-version records,
// their verification, and the repositories' packages and cache names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zv {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    // Starts a new digest; every call returns false once anything failed.
    bool begin();
    bool update(const void *data, std::size_t size);
    // The digest of what was given since begin(), as 64 lowercase hex
    // digits into `hex`.
    bool finish(std::string &hex);

    // The digest of what `fd` holds from its current position to its end,
    // begun and finished here; `size` (when not null) gets how many bytes
    // were read. False when a read fails (errno set) or the digest does.
    bool digest_fd(int fd, std::string &hex, std::uint64_t *size = nullptr);

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// The digest of `data` as 64 lowercase hex digits; empty when libcrypto
// fails.
std::string sha256_hex(std::string_view data);

} // namespace zv
