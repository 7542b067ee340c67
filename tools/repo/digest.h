// SHA-256 of files and texts, as 64 lowercase hex digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zvrepo {

std::string sha256_hex(std::string_view data);

// Reads `fd` from its current position to its end. False (errno set) on
// a read error.
bool sha256_fd(int fd, std::string &hex, uint64_t &size);

} // namespace zvrepo
