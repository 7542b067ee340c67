// The paths and modes of an istore's live trees, formed from the layout.
#include "domain/layout.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "base/tree.h"
#include "base/uid_text.h"
#include "domain/make_path.h"

namespace {

// At most zv::kPathMax bytes are written, the ending null included, so the caller's buffer must
// have that room.
void format_into(char *buffer, const char *base, uint32_t uid)
{
    std::snprintf(buffer, zv::kPathMax, "%s/%u", base, uid);
}

void copy_into(char *buffer, const char *text)
{
    // Fixed texts are copied with a bound of 4095 bytes.
    std::size_t n = ::strnlen(text, zv::kPathMax - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

} // namespace

void derive_base_paths(int scope, uint32_t uid, char *index, char *store, char *links)
{
    using namespace zv::layout;
    if (scope == ZV_SCOPE_USR) {
        format_into(index, kUsrIndex, uid);
        format_into(store, kUsrStore, uid);
        format_into(links, kUsrLinks, uid);
    } else if (scope == ZV_SCOPE_SYS) {
        // The uid plays no part here: the system has one istore, and its paths have no uid level.
        copy_into(index, kSysIndex);
        copy_into(store, kSysStore);
        copy_into(links, kSysLinks);
    }
}

bool zv::layout::is_user_tree_top(const char *path, uint32_t &uid)
{
    for (const char *tree : {kUsrIndex, kUsrStore, kUsrLinks}) {
        const std::size_t len = std::strlen(tree);
        // The prefix is compared first, so path[len] is still inside the string; the slash then
        // keeps "/zarvane/usr/storehouse/1000" from matching the store tree.
        if (std::strncmp(path, tree, len) != 0 || path[len] != '/')
            continue;
        // For "/zarvane/usr/store/1000" len is 18 and "1000" is parsed; `uid` is written only on
        // success.
        if (std::optional<uint32_t> found = parse_uid(path + len + 1)) {
            uid = *found;
            return true;
        }
    }
    return false;
}

int zv::layout::make_lock_dir() { return make_path(kLockDir, kPrivateMode); }

int zv::layout::settle_tree(int fd, int scope, uint32_t uid)
{
    // A gid of -1 leaves the group as it is. When the owner cannot be changed, the mode stays
    // untouched.
    if (scope == ZV_SCOPE_USR && ::fchown(fd, uid, static_cast<gid_t>(-1)) != 0)
        return -1;
    return ::fchmod(fd, tree_mode(scope));
}
