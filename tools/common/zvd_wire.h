// Frames of zvd's protocol (zvd_protocol.h) on a Unix stream socket:
// written whole, read with a deadline, and the descriptors that come with
// them (SCM_RIGHTS) taken close-on-exec.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace zvtools::zvd {

// Writes one frame of `payload`, with `fds` on its first byte. Blocks
// until it is written. Returns 0 or an errno value (EPIPE for a peer that
// is gone: no SIGPIPE is raised).
int send_frame(int socket, std::string_view payload, const std::vector<int> &fds = {});

enum class ReadResult {
    Ok,
    Closed,           // the peer closed the connection before a frame began
    Truncated,        // ... or in the middle of one
    TooLong,          // the length is over kFrameMax
    TimedOut,         // the frame did not arrive whole within the time
    Failed,           // reading failed (errno kept)
    ControlTruncated, // descriptors came that did not fit (MSG_CTRUNC)
    TooManyFds,       // more descriptors came than `max_fds`
};

// Reads one frame into `payload` within `timeout_ms` (-1: no limit).
// Descriptors that come with it go to `fds` (close-on-exec), at most
// `max_fds` of them; those past it are closed and the frame is refused
// (TooManyFds). With `fds` null, any descriptor that comes is closed.
ReadResult read_frame(int socket, int timeout_ms, std::string &payload,
                      std::vector<zv::UniqueFd> *fds = nullptr, size_t max_fds = 0);

// "the frame is longer than 65536 bytes", ... for a refusal.
const char *read_result_text(ReadResult result);

} // namespace zvtools::zvd
