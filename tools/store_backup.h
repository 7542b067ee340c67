// zvstore -b and zvsys -b: an istore's backup into a new file, under the
// istore's lock as the library's backup asks (it takes none itself).
#pragma once

#include <cstdint>
#include <functional>

namespace zvtools {

// Backs up the istore of `scope` and `uid` (zv_backup_istore, or
// zv_backup_system for ZV_SCOPE_SYS) into `out_path`, which must not
// exist: created readable by root alone and named only once the backup is
// complete. Under the lock, an istore for which `present` is false is
// reported by `missing`, which gives the exit status. Returns an exit
// status; every outcome is printed.
int backup_istore(int scope, uint32_t uid, const char *out_path, bool verbose,
                  const std::function<bool()> &present, const std::function<int()> &missing);

} // namespace zvtools
