// zvd's listening socket: the one systemd passes (LISTEN_FDS with
// LISTEN_PID, which win over --socket), or one zvd binds itself.
#pragma once

#include <string>

#include "base/unique_fd.h"

namespace zvd {

// The socket systemd passed (descriptor 3), when LISTEN_PID is this
// process and LISTEN_FDS is 1 or more; the variables are removed so that
// no child takes them. Empty otherwise.
zv::UniqueFd activated_socket();

// Binds and listens at `path` (socket 0666). The default directory
// /run/zarvane is made root's, 0755, when missing; a socket left at the
// path by a zvd that is gone is replaced, anything else there refuses.
// Empty with `why` on failure.
zv::UniqueFd bind_socket(const std::string &path, bool default_path, std::string &why);

} // namespace zvd
