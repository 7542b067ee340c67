// The fixed on-disk layout under /zarvane.
#pragma once

#include <cstdint>
#include <cstring>
#include <sys/types.h>

#include "base/path_buffer.h"
#include "zarvane.h"

namespace zv::layout {

inline constexpr const char *kRoot = "/zarvane";
inline constexpr const char *kUsr = "/zarvane/usr";
inline constexpr const char *kSys = "/zarvane/sys";
inline constexpr const char *kUsrIndex = "/zarvane/usr/index";
inline constexpr const char *kUsrStore = "/zarvane/usr/store";
inline constexpr const char *kUsrLinks = "/zarvane/usr/links";
inline constexpr const char *kUsrStage = "/zarvane/usr/stage";
inline constexpr const char *kUsrOld = "/zarvane/usr/old";
inline constexpr const char *kSysIndex = "/zarvane/sys/index";
inline constexpr const char *kSysStore = "/zarvane/sys/store";
inline constexpr const char *kSysLinks = "/zarvane/sys/links";
inline constexpr const char *kSysStage = "/zarvane/sys/stage";
inline constexpr const char *kSysOld = "/zarvane/sys/old";
// Where a commit keeps the trees it replaced, brought up to date, as the
// next transaction's stage: "/zarvane/usr/spare/<uid>" and
// "/zarvane/sys/spare", root's 0700 like the stage and old directories.
inline constexpr const char *kUsrSpare = "/zarvane/usr/spare";
inline constexpr const char *kSysSpare = "/zarvane/sys/spare";
// The three trees of an istore, by their name in its directory, in the
// order the commit swaps them and a backup holds them.
enum Tree { kIndex = 0, kStore = 1, kLinks = 2 };
inline constexpr int kTreeCount = 3;
inline constexpr const char *kTreeNames[kTreeCount] = {"index", "store", "links"};
// The lock files of every istore, the system's included.
inline constexpr const char *kLockDir = "/zarvane/usr/lock";

// The first uid with a user istore; lower uids belong to the system.
inline constexpr uint32_t kFirstUserUid = 1000;

inline bool known_scope(int scope) { return scope == ZV_SCOPE_USR || scope == ZV_SCOPE_SYS; }

// The old directory of an istore, where a commit parks the live trees
// until it is done: kUsrOld/<uid>, or kSysOld for the system.
inline void old_dir_path(int scope, uint32_t uid, Path &out)
{
    if (scope == ZV_SCOPE_SYS)
        out.copy(kSysOld);
    else
        out.format("%s/%u", kUsrOld, uid);
}

// The spare directory of an istore: kUsrSpare/<uid>, or kSysSpare.
inline void spare_dir_path(int scope, uint32_t uid, Path &out)
{
    if (scope == ZV_SCOPE_SYS)
        out.copy(kSysSpare);
    else
        out.format("%s/%u", kUsrSpare, uid);
}

// Who may reach what. The ways in (the directories that lead to the
// istores, and the system istore's trees) are root's with kOpenMode:
// anyone may pass, only root may write. What installation, the mirror and
// the link farm make inside a store or a links tree is root's with
// kOpenMode too. A user's three live trees are the uid's with
// kPrivateMode, and that level alone keeps them private: made on the way
// by a chain (make_path), a tree's top is made so too. The stage, old,
// lock and spare parents are root's with kPrivateMode: no user may reach a
// stage or a spare (whose trees are the next live ones) or open another
// user's lock file.
inline constexpr mode_t kOpenMode = 0755;
inline constexpr mode_t kPrivateMode = 0700;
// Payload files and directories keep at most these bits: no write for
// group or others and no set-id, since the system istore runs for anyone.
inline constexpr mode_t kPayloadBits = 0755;

inline constexpr const char *kWaysIn[] = {
    kRoot, kUsr, kSys, kUsrIndex, kUsrStore, kUsrLinks, kSysIndex, kSysStore, kSysLinks,
};

// Whether `path` is one of the ways in, written as the layout writes it.
inline bool is_way_in(const char *path)
{
    for (const char *way : kWaysIn)
        if (std::strcmp(path, way) == 0)
            return true;
    return false;
}

// Whether `path`, written as the layout writes it, is the top of one of a
// user's three trees ("/zarvane/usr/store/1000"), and whose (`uid`).
bool is_user_tree_top(const char *path, uint32_t &uid);

// The mode of an istore's live trees: the system's are open to everyone,
// a user's are the uid's alone.
inline mode_t tree_mode(int scope) { return scope == 1 ? kOpenMode : kPrivateMode; }

// Gives the open directory `fd` (not an O_PATH descriptor) the owner and
// mode of a live tree of the istore: for a user istore the uid and
// kPrivateMode, for the system istore kOpenMode (the owner stays). The
// commit, the relink and zv_init_user all settle their trees this way.
// Returns 0 or -1 with errno.
int settle_tree(int fd, int scope, uint32_t uid);

// Makes the lock directory (and the ways to it) where it is missing, as
// every transaction start does. Returns 0 or -1 with errno.
int make_lock_dir();

} // namespace zv::layout

// Writes the live index, store and links paths of an istore into three
// 4096-byte buffers; writes nothing for an unknown scope.
void derive_base_paths(int scope, uint32_t uid, char *index, char *store, char *links);
