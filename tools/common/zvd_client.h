// The client side of zvd: a tool run by a user without root sends its
// change to the daemon, which makes it in the user's own istore, and
// writes what the daemon streams back exactly as the tool would have
// written it itself.
#pragma once

#include <vector>

#include "base/unique_fd.h"
#include "zvd_protocol.h"

namespace zvtools {

// zvd's socket: $ZV_SOCKET when set and not empty, else the default.
inline constexpr const char *kZvdSocket = "/run/zarvane/zvd.socket";
const char *zvd_socket_path();

// A connection to zvd's socket, or none with errno set.
zv::UniqueFd connect_to_zvd();

// Says that `tool` needs root or zvd (`example` is the sudo form to show,
// or null), how to start zvd, and why it could not be reached (`error`).
void say_zvd_unreachable(const char *tool, const char *example, int error);

// Sends `request` (with `files`, one open descriptor per file operand,
// which stay the caller's) on `socket`, a connection to zvd, and relays
// its answer as run_through_zvd does. Returns the exit status.
int exchange_with_zvd(const char *tool, int socket, zvd::Request request,
                      const std::vector<int> &files);

// Sends `request` (with `files`, one open descriptor per file operand,
// which stay the caller's) to zvd and relays its answer: the bytes for
// standard output and standard error as they come, then the daemon's
// exit status, which is returned. When zvd cannot be reached, says that
// `tool` needs root or the daemon (`example` is the sudo form to show, or
// null) and how to start it, and returns 1; so does every failure of the
// connection.
int run_through_zvd(const char *tool, const char *example, zvd::Request request,
                    const std::vector<int> &files);

} // namespace zvtools
