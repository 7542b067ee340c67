// Recovery of an old directory left behind by an interrupted commit.
#include "transaction/recovery.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "domain/layout.h"
#include "transaction/spare.h"
#include "base/tree.h"
#include "domain/make_path.h"
#include "zarvane.h"

namespace zv::txn {

namespace {

bool exists(const char *path)
{
    struct stat st;
    return ::lstat(path, &st) == 0;
}

} // namespace

MarkerState commit_marker(const char *old_dir)
{
    Path marker;
    marker.format("%s/%s", old_dir, kCommitMarker);
    struct stat st;
    if (::lstat(marker.c_str(), &st) == 0)
        return MarkerState::Present;
    // ENOTDIR: the old directory is not a directory, so it holds nothing.
    if (errno == ENOENT || errno == ENOTDIR)
        return MarkerState::Absent;
    return MarkerState::Unknown;
}

void sync_swapped(int scope, const TxnPaths &paths, FlushWay way)
{
    using namespace layout;
    if (way != FlushWay::EachMember)
        return;
    if (scope == ZV_SCOPE_USR) {
        (void)sync_dir(kUsrIndex);
        (void)sync_dir(kUsrStore);
        (void)sync_dir(kUsrLinks);
    } else {
        (void)sync_dir(kSysIndex);
        (void)sync_dir(kSysStore);
        (void)sync_dir(kSysLinks);
        // The system trees' own names live in /zarvane/sys: without this
        // the renames themselves are not durable.
        (void)sync_dir(kSys);
    }
    (void)sync_dir(paths.old.c_str());
    (void)sync_dir(paths.stage.c_str());
}

int roll_back_swap(int scope, const TxnPaths &paths)
{
    for (int t = kTreeCount - 1; t >= 0; --t) {
        if (!exists(paths.old_trees[t].c_str()))
            continue;
        if (exists(paths.live[t].c_str())) {
            // The tree in the live place came from the stage.
            if (make_path(paths.stage.c_str(), 0700) != 0 ||
                ::rename(paths.live[t].c_str(), paths.staged[t].c_str()) != 0)
                return -1;
        }
        if (::rename(paths.old_trees[t].c_str(), paths.live[t].c_str()) != 0)
            return -1;
    }
    // The marker goes only once the trees are durably back in place.
    const FlushWay way = flush_way_of_dir(paths.old.c_str());
    sync_swapped(scope, paths, way);
    Path marker;
    marker.format("%s/%s", paths.old.c_str(), kCommitMarker);
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
        return -1;
    if (way != FlushWay::Volatile)
        (void)sync_dir(paths.old.c_str());
    (void)zv_rmdir_recursive(paths.old.c_str());
    return 0;
}

int recover_old_dir(int scope, uint32_t uid, const TxnPaths &paths)
{
    if (!exists(paths.old.c_str()))
        return 0;
    // Whatever the recovery does changes the live trees: no journal
    // vouches for a spare after it.
    (void)drop_spare(scope, uid);
    switch (commit_marker(paths.old.c_str())) {
    case MarkerState::Present:
        return roll_back_swap(scope, paths);
    case MarkerState::Unknown:
        return -1;
    case MarkerState::Absent:
        break;
    }
    // Nothing is at risk here: a directory that stays is reported by the
    // next commit, which cannot clear it.
    zv_context live;
    if (zv_init_live_context(&live, scope, uid) == 0)
        (void)zv_relink_store(&live);
    (void)zv_rmdir_recursive(paths.old.c_str());
    return 0;
}

} // namespace zv::txn
