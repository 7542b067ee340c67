// relink_keeping_right_links: the rebuild of a links tree from its store,
// done in the tree that stands there. A commit's links tree is the stage's
// mirror of the live one with the transaction's changes, so nearly every
// link in it is already the one the rebuild would make: reading it is one
// call, where removing and making it again are three.
//
// Three passes: the store walk records every path the rebuild makes (no
// change to the disk); the links tree is swept of every entry the rebuild
// would not leave there; the store walk links again, keeping each link
// whose target is already right.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "istoreutils/link_changes.h"
#include "istoreutils/link_farm.h"
#include "istoreutils/link_plan.h"
#include "domain/layout.h"
#include "base/tree.h"
#include "base/tree_walk.h"
#include "base/unique_fd.h"
#include "zarvane.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags;

// Whether the directory `name` of `fd` is as the rebuild makes its
// directories: this process's, with exactly the links-tree mode.
bool dir_as_made(int fd, const char *name)
{
    struct stat st;
    return ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid() && st.st_gid == ::getegid() &&
           (st.st_mode & 07777) == zv::layout::kOpenMode;
}

// Removes every entry below the open links root that the plan does not
// make: links and directories at paths it has no place for, any other
// kind of file, and directories not as the rebuild makes them (which it
// then makes anew). Returns 0, or -1 when an entry could not be removed
// or the walk was cut short (after the rest was done). What goes is told
// to `changes`, when given.
int sweep(zv::UniqueFd root, const zv::LinkPlan &plan, zv::LinkChanges *changes)
{
    zv::TreeWalk walk;
    if (!walk.start(std::move(root)))
        return -1;
    std::string rel;                 // the current directory below the root
    std::vector<std::size_t> marks;  // rel's length at each level above
    std::string entry;
    bool failed = false;
    for (;;) {
        switch (walk.next()) {
        case zv::TreeWalk::Step::Entry: {
            entry.assign(rel);
            if (!entry.empty())
                entry.push_back('/');
            entry.append(walk.name());
            const int fd = walk.fd();
            if (walk.type() == S_IFDIR) {
                if (plan.has_dir(entry.data(), entry.size()) && dir_as_made(fd, walk.name()) &&
                    walk.descend(zv::UniqueFd(::openat(fd, walk.name(), kDirFlags)))) {
                    marks.push_back(rel.size());
                    rel.swap(entry);
                } else {
                    if (changes)
                        changes->removed(entry);
                    if (remove_tree_at(fd, walk.name()) != 0)
                        failed = true;
                }
            } else if (walk.type() != S_IFLNK || !plan.has_link(entry.data(), entry.size())) {
                if (changes)
                    changes->removed(entry);
                if (::unlinkat(fd, walk.name(), 0) != 0 && errno != ENOENT)
                    failed = true;
            }
            break;
        }
        case zv::TreeWalk::Step::Leave:
            rel.resize(marks.back());
            marks.pop_back();
            break;
        case zv::TreeWalk::Step::Done:
            return failed ? -1 : 0;
        case zv::TreeWalk::Step::Error:
            return -1;
        }
    }
}

} // namespace

int relink_keeping_right_links(const zv_context *ctx, zv::LinkChanges *changes,
                               zv::LinkFacts *facts)
{
    if (!ctx)
        return -1;
    {
        zv::LinkPlan plan;
        if (relink_store_way(ctx, LinkWay::Plan, &plan) != 0)
            return -1;
        plan.seal();
        if (facts)
            *facts = plan.facts();
        // A missing tree is made by the linking; anything else that
        // cannot be opened as a directory fails, as its removal would.
        zv::UniqueFd root(::open(ctx->links, kDirFlags));
        if (!root && errno != ENOENT)
            return -1;
        if (root && sweep(std::move(root), plan, changes) != 0)
            return -1;
    }
    return relink_store_way(ctx, LinkWay::KeepRight, nullptr, changes);
}
