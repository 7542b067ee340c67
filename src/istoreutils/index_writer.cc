// zv_rebuild_index: write a new index file from the store tree and point
// `current` at it.
//
// The rebuild allocates no memory: directories are listed with getdents64
// into fixed buffers, output goes through a fixed buffer to write(), and
// every path is an open directory plus an entry name. Everything in the
// index directory is reached relative to one descriptor of it, so that a
// name swapped inside it (the directory may belong to the istore's user)
// never sends the rebuild elsewhere.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/dir_walk.h"
#include "domain/index_name.h"
#include "base/unique_fd.h"
#include "domain/version_dir.h"
#include "base/write_all.h"
#include "zarvane.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags;
constexpr std::size_t kVersionSize = 64;
constexpr mode_t kSystemIndexFileMode = zv::index::kSystemFileMode;

// The listing of the directory open at `fd` (borrowed: the listing reads
// through a duplicate of its own), with the library's one lister.
zv::DirStream list_dir(int fd)
{
    return zv::DirStream(zv::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)));
}

// Buffered output to a descriptor. A failed write is remembered, and the
// rest of the output is dropped.
class Output {
public:
    explicit Output(int fd) : fd_(fd) {}
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    void append(const char *data, std::size_t size)
    {
        while (size > 0 && ok_) {
            if (used_ == sizeof buf_)
                flush();
            std::size_t n = sizeof buf_ - used_ < size ? sizeof buf_ - used_ : size;
            std::memcpy(buf_ + used_, data, n);
            used_ += n;
            data += n;
            size -= n;
        }
    }
    void append(const char *text) { append(text, std::strlen(text)); }

    // Writes out what is buffered. Returns false once any write failed.
    bool flush()
    {
        if (ok_ && !zv::write_all(fd_, buf_, used_))
            ok_ = false;
        used_ = 0;
        return ok_;
    }

private:
    int fd_;
    bool ok_ = true;
    std::size_t used_ = 0;
    char buf_[4096];
};

// A user owns their store and may plant a link at any level of it; root
// never lists through one (a repository link to /home would publish other
// users' names), so links are not directories here.
bool is_directory_at(int dir_fd, const char *name)
{
    struct stat st;
    return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The version text of a package directory: its first visible entry's name
// with the package name and one more byte dropped by count (not compared),
// cut to 63 bytes; "unknown" when there is no such entry or it is too
// short.
void find_version(int repo_fd, const char *package, char (&version)[kVersionSize])
{
    std::snprintf(version, sizeof version, "unknown");
    zv::DirStream listing(zv::UniqueFd(::openat(repo_fd, package, kDirFlags)));
    if (!listing)
        return;
    const char *first = zv::installed_version_entry(listing);
    if (const char *text = zv::version_in_dir_name(first, package, zv::VersionPrefix::ByCount))
        std::snprintf(version, sizeof version, "%s", text);
}

// Writes one "repo::name::version" line per package directory of the
// repository and returns how many it wrote. Entries that are not
// directories (symbolic links included) are skipped.
std::size_t list_repository(int repo_fd, const char *repo, Output &out)
{
    std::size_t count = 0;
    zv::DirStream listing = list_dir(repo_fd);
    zv::for_each_entry(listing, zv::Hidden::Skip, [&](const dirent &entry) {
        const char *package = entry.d_name;
        if (!is_directory_at(repo_fd, package))
            return true;
        char version[kVersionSize];
        find_version(repo_fd, package, version);
        out.append(repo);
        out.append("::");
        out.append(package);
        out.append("::");
        out.append(version);
        out.append("\n");
        ++count;
        return true;
    });
    return count;
}

std::size_t list_store(int store_fd, Output &out)
{
    std::size_t count = 0;
    zv::DirStream listing = list_dir(store_fd);
    zv::for_each_entry(listing, zv::Hidden::Skip, [&](const dirent &entry) {
        const char *repo = entry.d_name;
        if (!is_directory_at(store_fd, repo))
            return true;
        zv::UniqueFd repo_fd(::openat(store_fd, repo, kDirFlags));
        if (repo_fd)
            count += list_repository(repo_fd.get(), repo, out);
        return true;
    });
    return count;
}

// Creates ".index_tmp_XXXXXX" in the directory exclusively, mode 0600,
// with a fresh suffix, as mkstemp would but relative to `dir_fd`.
zv::UniqueFd create_temp(int dir_fd, char (&name)[32])
{
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char noise[6];
        if (::getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise))
            return zv::UniqueFd();
        char suffix[7];
        for (std::size_t i = 0; i < sizeof noise; ++i)
            suffix[i] = kAlphabet[noise[i] % (sizeof kAlphabet - 1)];
        suffix[6] = '\0';
        std::snprintf(name, sizeof name, ".index_tmp_%s", suffix);
        zv::UniqueFd fd(::openat(dir_fd, name,
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | zv::kOpenBaseFlags,
                                 zv::index::kUserFileMode));
        if (fd || errno != EEXIST)
            return fd;
    }
    return zv::UniqueFd();
}

// Copies the whole of `from` (read by offset, its position untouched).
bool copy_contents(int from, Output &out)
{
    char buf[4096];
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(from, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, static_cast<std::size_t>(n));
        offset += n;
    }
}

} // namespace

extern "C" ZV_API int zv_rebuild_index(const zv_context *ctx)
{
    if (!ctx)
        return -1;
    // Neither the store nor the index directory is reached through a link:
    // in a stage, their parent belongs to the istore's user.
    zv::UniqueFd store(::open(ctx->store, kDirFlags));
    if (!store)
        return -1;

    zv::UniqueFd index_dir(::open(ctx->index, kDirFlags));
    char name[zv::index::kNameSize];
    if (!index_dir || !zv::index::format_name(name))
        return -1;
    int dir = index_dir.get();

    // Remove, then create anew: in a stage the old file of this name is the
    // live index file by hard link, and must not be written through.
    (void)::unlinkat(dir, name, 0);
    zv::UniqueFd lines(::openat(dir, name,
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | zv::kOpenBaseFlags,
                                zv::index::kUserFileMode));
    if (!lines)
        return -1;
    std::size_t count;
    {
        Output out(lines.get());
        count = list_store(store.get(), out);
        store.reset();
        if (!out.flush())
            return -1; // the file holds a part of the lines; `current` stays
    }

    // The header needs the count, so the lines are copied behind it into a
    // temporary file, which then takes the timestamped name. Reading back
    // through the descriptor already open reads exactly what was written.
    char temp_name[32];
    zv::UniqueFd temp = create_temp(dir, temp_name);
    if (!temp)
        return -1;
    {
        Output out(temp.get());
        char header[64];
        std::snprintf(header, sizeof header, "uid = %d\nlisted = %zu\n\n",
                      static_cast<int32_t>(ctx->uid), count);
        out.append(header);
        bool copied = copy_contents(lines.get(), out);
        if (!out.flush() || !copied) {
            (void)::unlinkat(dir, temp_name, 0);
            return -1;
        }
    }
    // Handed over before it takes its final name. Only root can hand it
    // over; for any other caller the file stays the caller's own. The
    // system's index is for every user to read; a user's stays theirs.
    if (::fchown(temp.get(), ctx->uid, static_cast<gid_t>(-1)) != 0) {
    }
    if (ctx->scope == ZV_SCOPE_SYS && ::fchmod(temp.get(), kSystemIndexFileMode) != 0) {
    }
    temp.reset();
    lines.reset();
    if (::renameat(dir, temp_name, dir, name) != 0) {
        (void)::unlinkat(dir, temp_name, 0);
        return -1;
    }

    if (zv::index::replace_current_link(dir, name) != 0)
        return -1;
    (void)zv::index::give_link_to(dir, zv::index::kCurrentLink, ctx->uid);
    return 0;
}
