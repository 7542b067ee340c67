// One request, in a process of its own forked for it: its output, its
// progress, its working directory and its memory are the client's alone.
// The worker reads the request within the read timeout, takes its package
// files as descriptors and copies them, then makes the change for the uid
// the kernel named, streaming the tool's output back. A client that goes
// before the commit begins aborts the change; once it has begun it
// completes. SIGTERM aborts a change that has not begun to commit.
#pragma once

#include <cstdint>

#include "base/unique_fd.h"
#include "zvd_config.h"

namespace zvd {

// The worker's own handling of SIGTERM and SIGPIPE, set in the forked
// child while zvd's signals are still blocked there, so that a SIGTERM
// sent to the worker at once is caught (and the client told) rather than
// ending it with the default action.
void install_worker_signals();

// Serves the connection `client` of `uid` and returns the worker's exit
// status (the tool's, or 1 for a refusal). Logs one line to syslog.
int serve_connection(zv::UniqueFd client, uint32_t uid, const Config &config, bool verbose);

} // namespace zvd
