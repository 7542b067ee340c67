// What the kernel takes away from the mode of a file created below a
// directory, learned once so that each new file need not be asked.
#pragma once

#include <optional>
#include <sys/types.h>

namespace zv {

// The process's umask, when a file created below the directory `dir`
// gets exactly `mode & ~umask`: unknown (nullopt) where the umask cannot
// be read without changing it (no /proc), or where `dir` has a default
// ACL, which takes the umask's place, or cannot be asked whether it has
// one. A directory made below `dir` by the caller inherits what `dir`
// has, so the answer holds for the whole tree the caller makes there.
std::optional<mode_t> creation_umask(int dir);

} // namespace zv
