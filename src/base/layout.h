// The fixed on-disk layout under /zarvane.
#pragma once

#include <cstdint>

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
// The lock files of every istore, the system's included.
inline constexpr const char *kLockDir = "/zarvane/usr/lock";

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

} // namespace zv::layout

// Writes the live index, store and links paths of an istore into three
// 4096-byte buffers; writes nothing for an unknown scope.
void derive_base_paths(int scope, uint32_t uid, char *index, char *store, char *links);
