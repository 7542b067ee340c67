/*
 * Makes, recognises and removes the directory a restore works in. Both ways of making one go
 * through make_named, which records the path the destructor later removes.
 */
#include "check/private_dir.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "domain/layout.h"
#include "base/tree.h"

namespace zv::check {

namespace {

// mkdtemp's suffix: six letters or digits.
constexpr std::size_t kSuffixLength = 6;

std::string name_prefix(uint32_t uid)
{
    return ".restore-" + std::to_string(uid) + "-";
}

} // namespace

bool is_private_dir_name(const char *name, uint32_t uid)
{
    // For uid 1000 the prefix has 14 characters, so a name must have 20; the closing dash keeps
    // uid 100 from matching it.
    const std::string prefix = name_prefix(uid);
    return std::strlen(name) == prefix.size() + kSuffixLength &&
           std::strncmp(name, prefix.c_str(), prefix.size()) == 0;
}

int remove_private_dir_at(int parent, const char *name)
{
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(parent, name, 0);
    zv::UniqueFd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags));
    if (!dir)
        return -1;
    // Were the trees removed first, a crash could leave a marker without its index, which
    // settle_placing takes for a finished restore.
    if (::unlinkat(dir.get(), kPlacingMarker, 0) == 0)
        (void)::fsync(dir.get());
    else if (errno != ENOENT)
        return -1;
    dir.reset();
    return remove_tree_at(parent, name);
}

bool PrivateDir::make(uint32_t uid)
{
    return make_named(std::string(zv::layout::kUsr) + "/" + name_prefix(uid));
}

bool PrivateDir::make_in(const std::string &parent)
{
    return make_named(parent + "/.restore-");
}

bool PrivateDir::make_named(const std::string &prefix)
{
    path_ = prefix + std::string(kSuffixLength, 'X');
    if (!::mkdtemp(path_.data())) {
        // An empty path tells the destructor there is nothing to remove.
        path_.clear();
        return false;
    }
    // If this or the fchmod fails, path_ stays set, so the destructor still removes the new
    // directory.
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags));
    return fd_ && ::fchmod(fd_.get(), zv::layout::kPrivateMode) == 0;
}

// Nothing in it can change under the removal: it is root's, 0700, in a
// directory only root may write; and the removal follows no link.
PrivateDir::~PrivateDir()
{
    fd_.reset();
    if (!path_.empty())
        (void)remove_private_dir_at(AT_FDCWD, path_.c_str());
}

} // namespace zv::check
