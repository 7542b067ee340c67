// `zvpkg --env` and `zvsys --env`: the POSIX shell lines that let a shell
// run what the istores publish.
#pragma once

#include <cstdint>
#include <string>

namespace zvtools {

// The lines for `uid` (the real uid of the caller, never SUDO_UID, so that
// `sudo -i` never puts a user's links on root's PATH): its own links tree
// first when it is a user's (uid in the user range) and the tree exists,
// then the system's when it exists. Each variable is prepended to its
// value at the time the lines are evaluated, and never gets an empty
// component (one would stand for the current directory):
//   PATH             LINKS/bin
//   LD_LIBRARY_PATH  LINKS/lib, LINKS/lib64 and LINKS/lib/TRIPLET
//                    (the ones that exist)
//   XDG_DATA_DIRS    LINKS/share, before the value or the default
//                    /usr/local/share:/usr/share
//   MANPATH, INFOPATH  LINKS/share/man, LINKS/share/info, only when the
//                    variable is set: unset, man and info search beside
//                    every PATH directory already.
// Empty when no links tree exists.
std::string shell_env_lines(uint32_t uid);

} // namespace zvtools
