#include "check/unpacked_trees.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/dir_walk.h"
#include "base/tree.h"
#include "base/unique_fd.h"
#include "check/backup_check.h"
#include "check/text.h"
#include "domain/index_name.h"
#include "domain/layout.h"
#include "istoreutils/link_farm.h"
#include "istoreutils/link_plan.h"
#include "zarvane.h"

namespace zv::check {

namespace {

constexpr const auto &kTrees = zv::layout::kTreeNames;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags;

std::string failed(const char *what)
{
    return format("%s (%s)", what, std::strerror(errno));
}

// A new, empty links tree in the unpacked directory open at
// `unpacked_fd`, open in `links`; false with errno.
bool make_links_tree(int unpacked_fd, zv::UniqueFd &links)
{
    const char *name = kTrees[zv::layout::kLinks];
    if (::mkdirat(unpacked_fd, name, zv::layout::kPrivateMode) != 0)
        return false;
    links.reset(::openat(unpacked_fd, name, kDirFlags));
    return static_cast<bool>(links);
}

// The three trees the uid's, 0700; a failure in `out` where they cannot
// be.
void settle(const zv::UniqueFd (&trees)[zv::layout::kTreeCount], uint32_t uid, MadeWhole &out)
{
    for (const zv::UniqueFd &tree : trees) {
        if (zv::layout::settle_tree(tree.get(), ZV_SCOPE_USR, uid) != 0) {
            out.failure = failed("its trees could not be given to the uid");
            return;
        }
    }
}

} // namespace

// Nothing can change under this walk: the tree is still in root's
// private directory. Error policy: stop at the first entry that cannot be
// given.
bool give_index_to(int index_fd, int scope, uint32_t uid)
{
    const bool system = scope == ZV_SCOPE_SYS;
    zv::DirStream listing(zv::UniqueFd(::fcntl(index_fd, F_DUPFD_CLOEXEC, 0)));
    if (!listing)
        return false;
    bool given = true;
    zv::for_each_entry(listing, zv::Hidden::Keep, [&](const dirent &entry) {
        const mode_t type = zv::entry_type_nofollow(index_fd, entry);
        if (type == S_IFLNK && !system) {
            given = zv::index::give_link_to(index_fd, entry.d_name, uid) == 0;
        } else if (type == S_IFREG) {
            zv::UniqueFd file(::openat(index_fd, entry.d_name,
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | zv::kOpenBaseFlags));
            given = file && ::fchown(file.get(), system ? 0 : uid, static_cast<gid_t>(-1)) == 0 &&
                    ::fchmod(file.get(), system ? zv::index::kSystemFileMode
                                                : zv::index::kUserFileMode) == 0;
        }
        return given;
    });
    return given;
}

MadeWhole make_whole(int unpacked_fd, const std::string &unpacked, uint32_t uid,
                     EarlyLinked early)
{
    MadeWhole out;
    zv::UniqueFd trees[zv::layout::kTreeCount];
    for (int t : {zv::layout::kIndex, zv::layout::kStore}) {
        trees[t].reset(::openat(unpacked_fd, kTrees[t], kDirFlags));
        if (!trees[t]) {
            out.failure = failed("an unpacked tree could not be opened");
            return out;
        }
    }
    // The backup's links tree was not unpacked (backup_unpack.h); one
    // linked whole already while the store was unpacked stands there.
    if (early == EarlyLinked::Whole) {
        trees[zv::layout::kLinks].reset(
            ::openat(unpacked_fd, kTrees[zv::layout::kLinks], kDirFlags));
        if (!trees[zv::layout::kLinks]) {
            out.failure = failed("its links tree could not be opened");
            return out;
        }
    } else if (!make_links_tree(unpacked_fd, trees[zv::layout::kLinks])) {
        out.failure = failed("its links tree could not be made");
        return out;
    }

    // The index of the unpacked store, in the unpacked index tree: the
    // index holds no paths, only what the store holds.
    zv_context here{};
    here.uid = uid;
    here.scope = ZV_SCOPE_USR;
    here.lock_fd = -1;
    std::snprintf(here.index, sizeof here.index, "%s/%s", unpacked.c_str(),
                  kTrees[zv::layout::kIndex]);
    std::snprintf(here.store, sizeof here.store, "%s/%s", unpacked.c_str(),
                  kTrees[zv::layout::kStore]);
    if (zv_rebuild_index(&here) != 0) {
        out.failure = failed("its index could not be rebuilt");
        return out;
    }
    if (!give_index_to(trees[zv::layout::kIndex].get(), ZV_SCOPE_USR, uid)) {
        out.failure = failed("its index files could not be given to the uid");
        return out;
    }

    // The links, as the live istore's: their targets and paths are formed
    // from the live paths, where the trees are moved next. A directory
    // and a file or link at one link path cannot both be published: the
    // directory wins, whatever the order of the store's listing. A store
    // the tools made has no such pair, and one walk links it; where that
    // walk meets one (or fails), the links tree is made again, from a plan
    // of the whole store.
    zv_context live;
    zv_init_live_context(&live, ZV_SCOPE_USR, uid);
    const int store_fd = trees[zv::layout::kStore].get();
    if (early == EarlyLinked::Whole ||
        (early == EarlyLinked::No && link_store_at(&live, store_fd,
                                                   trees[zv::layout::kLinks].get(),
                                                   LinkWay::NoClash, nullptr) == 0)) {
        settle(trees, uid, out);
        return out;
    }
    trees[zv::layout::kLinks].reset();
    if (remove_tree_at(unpacked_fd, kTrees[zv::layout::kLinks]) != 0 ||
        !make_links_tree(unpacked_fd, trees[zv::layout::kLinks])) {
        out.failure = failed("its links tree could not be made");
        return out;
    }
    zv::LinkPlan plan;
    if (link_store_at(&live, store_fd, -1, LinkWay::Plan, &plan) != 0) {
        out.failure = failed("its links could not be planned");
        return out;
    }
    plan.seal();
    DirectoriesFirst first(plan);
    if (link_store_at(&live, store_fd, trees[zv::layout::kLinks].get(),
                      LinkWay::DirectoriesFirst, nullptr, &first) != 0) {
        out.failure = failed("its links could not be made");
        return out;
    }
    if (first.count > 0) {
        // The entry's path below the store, as the backup names it.
        const std::size_t store_len = std::strlen(live.store);
        const std::string member = std::to_string(uid) + "/" + kTrees[zv::layout::kStore] +
                                   first.first_entry.substr(store_len);
        out.unlinked_member = shown_member(member.c_str());
        out.unlinked_at = line_safe(first.first_link.c_str());
        out.unlinked = first.count;
    }
    settle(trees, uid, out);
    return out;
}

} // namespace zv::check
