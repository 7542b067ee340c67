// SHA-256 through libcrypto's EVP interface (which uses the processor's
// SHA instructions where present), for the installed-version records and
// their verification.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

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

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

} // namespace zv
