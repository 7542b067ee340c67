// Paths of a transaction, and the directory sync the commit and the
// recovery share.
#include "transaction/stage_paths.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "domain/layout.h"
#include "base/unique_fd.h"
#include "zarvane.h"

namespace zv::txn {

namespace {

// Room left in the stage path for "/index" (or a sibling) and the NUL.
constexpr std::size_t kStageBound = 4089;

} // namespace

bool lock_file_path(int scope, uint32_t uid, Path &out)
{
    // The scope picks the name: uid 1000 in the user scope gives "1000.lock", while the system
    // scope ignores the uid. An unknown scope leaves `out` unwritten.
    if (scope == ZV_SCOPE_USR)
        out.format("%s/%u.lock", layout::kLockDir, uid);
    else if (scope == ZV_SCOPE_SYS)
        out.format("%s/sys.lock", layout::kLockDir);
    else
        return false;
    return true;
}

bool stage_dir_path(int scope, uint32_t uid, Path &out)
{
    // Room for 4088 characters and the NUL. "/index" adds six, so the longest tree path takes 4095
    // of the 4096 bytes of a context field.
    char buffer[kStageBound];
    if (scope == ZV_SCOPE_USR)
        std::snprintf(buffer, sizeof buffer, "%s/%u", layout::kUsrStage, uid);
    else if (scope == ZV_SCOPE_SYS)
        std::snprintf(buffer, sizeof buffer, "%s", layout::kSysStage);
    else
        return false;
    out.copy(buffer);
    return true;
}

bool txn_paths(int scope, uint32_t uid, TxnPaths &out)
{
    // Refuses an unknown scope, so the else branch below stands for the system scope alone.
    if (!stage_dir_path(scope, uid, out.stage))
        return false;
    layout::old_dir_path(scope, uid, out.old);
    layout::spare_dir_path(scope, uid, out.spare);
    // Formed from out.spare, which therefore has to be filled first.
    out.generation.format("%s/generation", out.spare.c_str());
    out.generation_pending.format("%s/generation.pending", out.spare.c_str());
    if (scope == ZV_SCOPE_USR) {
        out.journal.format("%s/%u.journal", layout::kLockDir, uid);
        out.record.format("%s/%u.stage", layout::kLockDir, uid);
        out.defer.format("%s/%u.defer", layout::kLockDir, uid);
        out.holds.format("%s/%u.holds", layout::kLockDir, uid);
        out.installed.format("%s/%u.installed", layout::kLockDir, uid);
        out.installed_next.format("%s/%u.installed.next", layout::kLockDir, uid);
    } else {
        out.journal.format("%s/sys.journal", layout::kLockDir);
        out.record.format("%s/sys.stage", layout::kLockDir);
        out.defer.format("%s/sys.defer", layout::kLockDir);
        out.holds.format("%s/sys.holds", layout::kLockDir);
        out.installed.format("%s/sys.installed", layout::kLockDir);
        out.installed_next.format("%s/sys.installed.next", layout::kLockDir);
    }
    // Writes straight into the three buffers, so each Path is resynced in the loop below before
    // anyone relies on its length.
    derive_base_paths(scope, uid, out.live[kIndex].data(), out.live[kStore].data(),
                      out.live[kLinks].data());
    for (int t = 0; t < kTreeCount; ++t) {
        out.live[t].resync();
        out.staged[t].format("%s/%s", out.stage.c_str(), kTreeNames[t]);
        out.old_trees[t].format("%s/%s", out.old.c_str(), kTreeNames[t]);
        out.spare_trees[t].format("%s/%s", out.spare.c_str(), kTreeNames[t]);
    }
    return true;
}

int sync_dir(const char *path)
{
    // Reading rights are enough to fsync a directory, which is what makes renames and unlinks in
    // it last. A failed fsync gives -1 as well, so the result alone does not tell it from a
    // skipped directory.
    UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | kOpenBaseFlags));
    if (!fd)
        return -1;
    return ::fsync(fd.get());
}

} // namespace zv::txn
