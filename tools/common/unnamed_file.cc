#include "unnamed_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "domain/store_names.h"

namespace zvtools {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | zv::kOpenBaseFlags;
constexpr int kTempAttempts = 100;

struct PathParts {
    std::string dir;
    std::string name;
};

// The directory part of `path` ("." without one) and its last name. The
// parts are made new rather than assigned, which g++ 12 at -O3 misreads
// as an overlapping copy (-Wrestrict).
PathParts split_path(const std::string &path)
{
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return {std::string(1, '.'), path};
    return {slash == 0 ? std::string(1, '/') : path.substr(0, slash), path.substr(slash + 1)};
}

} // namespace

UnnamedFile::~UnnamedFile()
{
    if (dir_ && !temp_name_.empty())
        (void)::unlinkat(dir_.get(), temp_name_.c_str(), 0);
}

int UnnamedFile::create(const char *path, mode_t mode)
{
    PathParts parts = split_path(path);
    const std::string &dir = parts.dir;
    name_ = std::move(parts.name);
    if (!zv::single_component(name_.c_str()))
        return EISDIR;
    dir_.reset(::open(dir.c_str(), kDirFlags));
    if (!dir_)
        return errno;
    struct stat st;
    if (::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    fd_.reset(::openat(dir_.get(), ".", O_TMPFILE | O_WRONLY | zv::kOpenBaseFlags, mode));
    if (fd_)
        return 0;
    // EOPNOTSUPP (and EISDIR on kernels that predate O_TMPFILE): a hidden
    // temporary name in the same directory instead.
    if (errno != EOPNOTSUPP && errno != EISDIR)
        return errno;
    std::random_device seed;
    std::minstd_rand random(seed());
    for (int i = 0; i < kTempAttempts; ++i) {
        char temp[64];
        std::snprintf(temp, sizeof temp, ".zv-partial-%08x", static_cast<unsigned>(random()));
        fd_.reset(::openat(dir_.get(), temp,
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | zv::kOpenBaseFlags, mode));
        if (fd_) {
            temp_name_ = temp;
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

int UnnamedFile::publish()
{
    if (!fd_)
        return EBADF;
    if (::fsync(fd_.get()) != 0)
        return errno;
    if (temp_name_.empty()) {
        // Linking through /proc needs no capability (AT_EMPTY_PATH would).
        char through_fd[64];
        std::snprintf(through_fd, sizeof through_fd, "/proc/self/fd/%d", fd_.get());
        if (::linkat(AT_FDCWD, through_fd, dir_.get(), name_.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return errno;
    } else {
        // A second name, then the temporary one goes: linkat never
        // replaces what stands at the final name.
        if (::linkat(dir_.get(), temp_name_.c_str(), dir_.get(), name_.c_str(), 0) != 0)
            return errno;
        (void)::unlinkat(dir_.get(), temp_name_.c_str(), 0);
        temp_name_.clear();
    }
    (void)::fsync(dir_.get());
    return 0;
}

} // namespace zvtools
