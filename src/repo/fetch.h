// Downloads with libcurl: one URL into a descriptor or into memory, with
// a minimum rate, a deadline, a few retries, a size cap, and only the
// URL's own scheme (redirects included). How a transfer goes is told to a callback;
// nothing is printed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zvrepo {

// Told how a transfer goes: `label` names it ("Fetching NAME"), `done`
// and `total` (0: not known) count its bytes so far; `ended` once an
// attempt is over (it may be tried again).
using ProgressFn = void (*)(void *user, const std::string &label, uint64_t done, uint64_t total,
                            bool ended);

// How long a transfer may take. A slow server must not hold a run for
// ever: a transfer that moves less than `min_rate` bytes a second over
// `stall_timeout` seconds is stalled, and every transfer, its attempts
// together, ends by its deadline, which grows with its size bound.
struct TransferLimits {
    long connect_timeout = 15;  // seconds
    long stall_timeout = 30;    // seconds below min_rate
    long min_rate = 1024;       // bytes a second
    long deadline_rate = 16384; // bytes a second of the size bound that the deadline allows

    // The seconds a transfer of at most `bound` bytes may take: a connect,
    // a stall window, and its bound at deadline_rate.
    uint64_t deadline(uint64_t bound) const;
};

struct FetchSettings {
    TransferLimits limits;
    int attempts = 3;            // for failures that may pass
    ProgressFn progress = nullptr;
    void *progress_user = nullptr;
};

// What a server said of the file it served, to ask later whether it has
// changed since: its ETag (HTTP), else its time (seconds since the epoch,
// -1: not known).
struct Validator {
    std::string etag;
    int64_t modified = -1;

    bool empty() const { return etag.empty() && modified < 0; }
};

// One libcurl handle, reused for every transfer: libcurl keeps its
// connections in the handle, so the packages of a plan come over one
// connection per server instead of a new one each. Used by one thread at
// a time.
class Fetcher {
public:
    Fetcher();
    ~Fetcher();
    Fetcher(const Fetcher &) = delete;
    Fetcher &operator=(const Fetcher &) = delete;

    FetchSettings settings;

    // Writes what `url` serves to `fd` (truncated first), refusing more
    // than `cap` bytes, and sets `sha256` and `size` to what was written
    // (hashed as it arrives, so the file is not read again). False with
    // `error` set ("HTTP 404", "more than N bytes", ...). The deadline is
    // that of `cap`, or of the size the server announces when smaller.
    bool to_fd(const std::string &url, int fd, uint64_t cap, std::string &sha256, uint64_t &size,
               std::string &error);

    // The same into memory.
    bool to_string(const std::string &url, std::string &text, uint64_t cap, std::string &error);

    // The same, asked as a conditional request: with an ETag in `since`
    // (If-None-Match), else with its time (If-Modified-Since), none when
    // `since` is empty. `unchanged` is set when the server says the file
    // is as it was (`text` is then empty); `got` is what the server said
    // of the file it served.
    bool to_string_if_changed(const std::string &url, const Validator &since, std::string &text,
                              uint64_t cap, bool &unchanged, Validator &got, std::string &error);

    // Where a transfer goes (libcurl's callbacks get it).
    struct Sink;

private:
    bool fetch(const std::string &url, Sink &sink, std::string &error);

    struct Handle;
    std::unique_ptr<Handle> handle_;
};

// The URL of a file in a repository: the name escaped, so that "?", "#"
// or "%" in it stay part of the name.
std::string file_url(const std::string &origin, const std::string &name);

// Makes libcurl ready once per process.
bool fetch_ready();

} // namespace zvrepo
