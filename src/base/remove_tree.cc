// zv_rmdir_recursive: remove a tree through directory descriptors, so that
// an entry swapped for a symbolic link during the walk is never followed.
// The tree goes whole, hidden entries included: installation unpacks them,
// the mirror carries them, and one left behind would keep every directory
// above it (a package, a stage, an old directory) in place for good.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/tree.h"
#include "base/tree_walk.h"
#include "base/unique_fd.h"
#include "base/dir_walk.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags;

} // namespace

int remove_tree_at(int parent, const char *name)
{
    zv::TreeWalk walk;
    if (!walk.start(zv::UniqueFd(::openat(parent, name, kDirFlags))))
        return -1;
    for (;;) {
        switch (walk.next()) {
        case zv::TreeWalk::Step::Entry:
            if (walk.type() == S_IFDIR) {
                // One that cannot be entered may still be empty.
                if (!walk.descend(zv::UniqueFd(::openat(walk.fd(), walk.name(), kDirFlags))))
                    (void)::unlinkat(walk.fd(), walk.name(), AT_REMOVEDIR);
            } else if (walk.type() != 0) {
                (void)::unlinkat(walk.fd(), walk.name(), 0);
            }
            break;
        case zv::TreeWalk::Step::Leave:
            (void)::unlinkat(walk.fd(), walk.name(), AT_REMOVEDIR);
            break;
        case zv::TreeWalk::Step::Done:
            return ::unlinkat(parent, name, AT_REMOVEDIR);
        case zv::TreeWalk::Step::Error:
            // A directory moved out from under the walk: nothing above it
            // can be trusted to be the tree any more.
            return -1;
        }
    }
}

int zv_rmdir_recursive(const char *path)
{
    return remove_tree_at(AT_FDCWD, path);
}
