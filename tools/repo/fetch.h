// Downloads with libcurl: one URL into a descriptor, with timeouts, a few
// retries, a size cap, only the URL's own scheme (redirects included),
// and a progress line (progress_line.h) only when standard error is a
// terminal.
#pragma once

#include <cstdint>
#include <string>

namespace zvrepo {

struct FetchSettings {
    long connect_timeout = 15;   // seconds
    long stall_timeout = 30;     // seconds without a byte
    int attempts = 3;            // for failures that may pass
    bool progress = false;       // draw a bar on standard error
};

// Writes what `url` serves to `fd` (truncated first), refusing more than
// `cap` bytes, and sets `sha256` and `size` to what was written (hashed
// as it arrives, so the file is not read again). False with `error` set
// ("HTTP 404", "more than N bytes", ...).
bool fetch_to_fd(const std::string &url, int fd, uint64_t cap, const FetchSettings &settings,
                 std::string &sha256, uint64_t &size, std::string &error);

// The same into memory.
bool fetch_to_string(const std::string &url, std::string &text, uint64_t cap,
                     const FetchSettings &settings, std::string &error);

// The URL of a file in a repository: the name escaped, so that "?", "#"
// or "%" in it stay part of the name.
std::string file_url(const std::string &origin, const std::string &name);

// Makes libcurl ready once per process.
bool fetch_ready();

} // namespace zvrepo
