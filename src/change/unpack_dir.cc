#include "change/unpack_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/dir_walk.h"
#include "base/tree.h"
#include "domain/layout.h"
#include "transaction/stage_paths.h"

namespace zv::change {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags;
constexpr const char *kSuffix = ".unpack-";
// mkdtemp's part of a name: six letters or digits.
constexpr std::size_t kRandomLength = 6;

// Where the private directories of an istore lie: the stage's parent,
// and the start of their names there (the stage's name and kSuffix).
struct Place {
    std::string parent;
    std::string prefix;
};

bool place_of(int scope, uint32_t uid, Place &out)
{
    Path stage;
    if (!txn::stage_dir_path(scope, uid, stage))
        return false;
    const std::string path = stage.c_str();
    const std::size_t slash = path.rfind('/');
    out.parent = path.substr(0, slash);
    out.prefix = path.substr(slash + 1) + kSuffix;
    return true;
}

// Whether `name` of `parent` is still the directory open at `fd`: one
// that a sweep removed (before its owner held the flock) is not.
bool still_there(int parent, const char *name, int fd)
{
    struct stat by_name, held;
    return ::fstatat(parent, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &held) == 0 && by_name.st_dev == held.st_dev &&
           by_name.st_ino == held.st_ino;
}

} // namespace

bool UnpackDir::make(int scope, uint32_t uid)
{
    Place place;
    if (!place_of(scope, uid, place)) {
        errno = EINVAL;
        return false;
    }
    // A stage's parent that no transaction has made yet is not made
    // here: a package refused when it is added changes nothing.
    parent_.reset(::open(place.parent.c_str(), kDirFlags));
    if (!parent_)
        return false;
    std::string path = place.parent + "/" + place.prefix + std::string(kRandomLength, 'X');
    if (!::mkdtemp(path.data())) {
        parent_.reset();
        return false;
    }
    name_ = path.substr(place.parent.size() + 1);
    dir_.reset(::openat(parent_.get(), name_.c_str(), kDirFlags));
    // Held from here on, the flock tells a sweep that the directory is in
    // use; checked after it is taken, the name tells whether a sweep came
    // first.
    if (dir_ && ::flock(dir_.get(), LOCK_EX | LOCK_NB) == 0 &&
        still_there(parent_.get(), name_.c_str(), dir_.get()) &&
        ::fchmod(dir_.get(), layout::kPrivateMode) == 0)
        return true;
    const int error = errno;
    if (dir_ && still_there(parent_.get(), name_.c_str(), dir_.get()))
        (void)remove_tree_at(parent_.get(), name_.c_str());
    dir_.reset();
    parent_.reset();
    name_.clear();
    errno = error;
    return false;
}

bool UnpackDir::add_version(PreparedPayload &out)
{
    if (!dir_) {
        errno = EBADF;
        return false;
    }
    const std::string name = std::to_string(next_++);
    UniqueFd dir(::fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0));
    if (!dir || make_dir_at(dir_.get(), name.c_str(), layout::kOpenMode) != 0)
        return false;
    out.dir = std::move(dir);
    out.name = name;
    return true;
}

UnpackDir::~UnpackDir()
{
    if (dir_)
        (void)remove_tree_at(parent_.get(), name_.c_str());
}

UnpackedVersion::~UnpackedVersion()
{
    if (payload.dir)
        (void)remove_tree_at(payload.dir.get(), payload.name.c_str());
}

void sweep_unpack_dirs(int scope, uint32_t uid)
{
    Place place;
    if (!place_of(scope, uid, place))
        return;
    UniqueFd parent_fd(::open(place.parent.c_str(), kDirFlags));
    UniqueFd listed(parent_fd ? ::fcntl(parent_fd.get(), F_DUPFD_CLOEXEC, 0) : -1);
    UniqueDir parent = UniqueDir::adopt(listed);
    if (!parent)
        return;
    for_each_entry(parent.get(), Hidden::Keep, [&](const dirent &entry) {
        const char *name = entry.d_name;
        if (std::strlen(name) != place.prefix.size() + kRandomLength ||
            std::strncmp(name, place.prefix.c_str(), place.prefix.size()) != 0)
            return true;
        UniqueFd dir(::openat(parent_fd.get(), name, kDirFlags));
        // Removed while the flock is held, so that no other sweep takes
        // it, and only while the name is still this directory's.
        if (dir && ::flock(dir.get(), LOCK_EX | LOCK_NB) == 0 &&
            still_there(parent_fd.get(), name, dir.get()))
            (void)remove_tree_at(parent_fd.get(), name);
        return true;
    });
}

} // namespace zv::change
