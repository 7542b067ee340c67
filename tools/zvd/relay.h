// The worker's output, on its way to the client: standard output and
// standard error are pointed at pipes (or, for a client on a terminal, at
// pseudo-terminals drawn like it), and a thread turns what comes out of
// them into frames, in order. Writes to the client never block the
// change: what the client has not read yet is kept up to a bound, and a
// client that reads nothing for a while, outgrows the bound, closes the
// connection or sends anything at all is dropped; the change then goes on
// or aborts as the commit gate decides (see client_gone).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "zvd_protocol.h"

namespace zvd {

class Relay {
public:
    Relay(int client, uint64_t max_buffer, unsigned write_timeout_s)
        : client_(client), max_buffer_(max_buffer), write_timeout_ms_(write_timeout_s * 1000LL)
    {
    }
    ~Relay();
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    // Points descriptors 1 and 2 at the relay, drawn for the client as
    // `request` describes it (terminals, width, NO_COLOR). False with
    // `why` when that cannot be set up (nothing was changed then).
    bool start(const zvtools::zvd::Request &request, std::string &why);

    // The tool is done: what it wrote goes out, then its exit status.
    // Waits until the client has it all, or is dropped.
    void finish(int status);

    // True once the client is gone or dropped.
    bool client_gone() const { return gone_.load(); }

private:
    void run();

    int client_;
    uint64_t max_buffer_;
    int64_t write_timeout_ms_;
    zv::UniqueFd out_read_, err_read_;
    zv::UniqueFd wake_read_, wake_write_;
    std::atomic<bool> gone_{false};
    std::atomic<int> status_{-1};
    std::thread thread_;
};

} // namespace zvd
