/*
 * Reads and replaces whole files relative to an open directory descriptor. Both replace functions
 * work through one scoped temporary file: it is created beside the target, filled, synced and
 * renamed over it, and its destructor removes it on any path that did not reach the rename.
 * Reading refuses links and anything but a regular file, and counts bytes as they arrive instead
 * of relying on the size that fstat gives.
 */
#include "file_text.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/dir_walk.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

namespace zvrepo {
namespace {

// A temporary file in a directory, removed unless it was renamed.
class TempFile {
public:
    TempFile(int dirfd, mode_t mode) : dirfd_(dirfd)
    {
        // Only a name already in use is worth another try; any other error ends the loop with fd_
        // empty, which callers see as fd() below 0.
        for (int attempt = 0; attempt < 100 && !fd_; ++attempt) {
            char name[32];
            std::snprintf(name, sizeof name, ".tmp-%08x", randombytes_random());
            fd_ = zv::UniqueFd(::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW |
                                                          O_CLOEXEC, mode));
            if (fd_)
                name_ = name;
            else if (errno != EEXIST)
                return;
        }
        if (fd_)
            ::fchmod(fd_.get(), mode);  // the umask does not narrow it
    }
    ~TempFile()
    {
        if (!name_.empty()) {
            // Callers report the errno of the step that failed, so the cleanup must not replace
            // it.
            int saved = errno;
            ::unlinkat(dirfd_, name_.c_str(), 0);
            errno = saved;
        }
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    int fd() const { return fd_.get(); }
    bool commit(const std::string &name)
    {
        // Synced before the rename, so that the final name does not come to stand for data that
        // has not reached the disk.
        if (::fsync(fd_.get()) != 0 || ::renameat(dirfd_, name_.c_str(), dirfd_, name.c_str()) != 0)
            return false;
        // An empty name_ tells the destructor that nothing is left to unlink.
        name_.clear();
        return true;
    }

private:
    int dirfd_;
    zv::UniqueFd fd_;
    std::string name_;
};

} // namespace

ReadResult read_capped(int dirfd, const std::string &name, size_t cap, std::string &text)
{
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging before the file type can
    // be checked.
    zv::UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return ReadResult::Failed;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return ReadResult::Failed;
    }
    text.clear();
    char buf[65536];
    bool too_large = false;
    if (zv::read_chunks(fd.get(), buf, sizeof buf, [&](const char *data, size_t n) {
            // Tested before the append, so `text` never grows past `cap`: with a cap of 100000, a
            // chunk of 65536 is kept and a following one of 40000 is refused.
            too_large = text.size() + n > cap;
            if (!too_large)
                text.append(data, n);
            return !too_large;
        }))
        return ReadResult::Ok;
    // The flag tells a stop made by the callback from a failed read.
    return too_large ? ReadResult::TooLarge : ReadResult::Failed;
}

bool replace_file(int dirfd, const std::string &name, const std::string &text, mode_t mode)
{
    TempFile temp(dirfd, mode);
    return temp.fd() >= 0 && zv::write_all(temp.fd(), text.data(), text.size()) && temp.commit(name);
}

bool replace_file_from_fd(int dirfd, const std::string &name, int from, mode_t mode)
{
    TempFile temp(dirfd, mode);
    // Rewinds the caller's own descriptor, so its offset is moved; one that cannot seek, such as a
    // pipe, fails here.
    if (temp.fd() < 0 || ::lseek(from, 0, SEEK_SET) != 0)
        return false;
    return zv::copy_to_end(from, temp.fd()) && temp.commit(name);
}

std::vector<std::string> names_in(int dirfd, const char *name)
{
    std::vector<std::string> names;
    zv::UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // `fd` keeps ownership until fdopendir has succeeded, so a failure there still closes the
    // descriptor.
    zv::UniqueDir dir(fd ? ::fdopendir(fd.get()) : nullptr);
    if (!dir)
        return names;
    (void)fd.release();  // the stream owns it now
    zv::for_each_entry(dir.get(), zv::Hidden::Keep, [&](const dirent &e) {
        names.emplace_back(e.d_name);
        return true;
    });
    return names;
}

} // namespace zvrepo
