#include "cache.h"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sha256.h"
#include "base/tree.h"
#include "file_lock.h"
#include "file_text.h"
#include "signature.h"

namespace zvrepo {
namespace {

constexpr const char *kOrigins = "origins";
constexpr const char *kPackages = "packages";

bool make_dir(int dirfd, const char *name)
{
    return ::mkdirat(dirfd, name, 0755) == 0 || errno == EEXIST;
}

// Removes the directory `name` below `dirfd` with everything in it; true
// when it is gone or was never there.
bool remove_dir(int dirfd, const char *name)
{
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return true;
    return remove_tree_at(dirfd, name) == 0;
}

// Whether `fd` is the file that `name` below `dirfd` names.
bool names_file(int dirfd, const std::string &name, int fd)
{
    struct stat named, held;
    return ::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &held) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

constexpr const char *kOwnerPrefix = ".owner-";
constexpr const char *kPartPrefix = ".part-";

// The token of a client's mark or partial file; empty for other names.
std::string token_of(const std::string &name)
{
    if (name.starts_with(kOwnerPrefix))
        return name.substr(std::strlen(kOwnerPrefix));
    if (name.starts_with(kPartPrefix)) {
        std::string rest = name.substr(std::strlen(kPartPrefix));
        return rest.substr(0, rest.find('-'));
    }
    return {};
}

} // namespace

Cache::~Cache()
{
    for (const std::string &path : downloads_)
        ::unlinkat(dir_fd_.get(), path.c_str(), 0);
    // The mark goes after the partial files it vouches for, while locked.
    if (owner_fd_) {
        std::string owner = std::string(kPackages) + "/" + kOwnerPrefix + token_;
        ::unlinkat(dir_fd_.get(), owner.c_str(), 0);
    }
}

bool Cache::open(const std::string &dir, std::string &error)
{
    dir_ = dir;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create the cache " + dir + ": " + std::strerror(errno);
        return false;
    }
    dir_fd_ = zv::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd_) {
        error = "cannot open the cache " + dir + ": " + std::strerror(errno);
        return false;
    }
    lock_fd_ = zv::UniqueFd(::openat(dir_fd_.get(), ".lock",
                                     O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!lock_fd_) {
        error = "cannot lock the cache " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (!make_dir(dir_fd_.get(), kOrigins) || !make_dir(dir_fd_.get(), kPackages)) {
        error = "cannot create the cache " + dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Cache::writable(const std::string &dir)
{
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0)
        return true;
    if (errno != ENOENT)
        return false;
    size_t slash = dir.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    return ::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool Cache::open_read_only(const std::string &dir, std::string &error)
{
    (void)error;
    dir_ = dir;
    read_only_ = true;
    dir_fd_ = zv::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd_)
        return true;  // nothing cached (or nothing this user may read): fetch what is needed
    // Without the lock file (a cache made by an older version) the reads
    // go unlocked: a writer renames complete files into place.
    lock_fd_ = zv::UniqueFd(::openat(dir_fd_.get(), ".lock", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return true;
}

std::string Cache::origin_dir(const std::string &origin) const
{
    return std::string(kOrigins) + "/" + zv::sha256_hex(origin).substr(0, 32);
}

bool Cache::read_index(const std::string &origin, std::string &index, std::string &signature)
{
    // Together: a writer replaces the two files one after the other.
    ScopedLock lock(lock_fd_.get(), LOCK_SH);
    std::string dir = origin_dir(origin);
    return lock.held() &&
           read_capped(dir_fd_.get(), dir + "/" + kIndexName, kMaxIndexBytes, index) ==
               ReadResult::Ok &&
           read_capped(dir_fd_.get(), dir + "/" + kSignatureName, kMaxSignatureBytes, signature) ==
               ReadResult::Ok;
}

// The validator file: "etag TEXT" or "modified SECONDS", one line.
constexpr const char *kValidatorName = "zvrepo.index.validator";

Validator Cache::read_validator(const std::string &origin)
{
    std::string text;
    Validator v;
    ScopedLock lock(lock_fd_.get(), LOCK_SH);
    if (!lock.held() ||
        read_capped(dir_fd_.get(), origin_dir(origin) + "/" + kValidatorName, 1024, text) !=
            ReadResult::Ok ||
        text.empty() || text.back() != '\n')
        return v;
    text.pop_back();
    if (text.starts_with("etag ") && text.size() > 5 && text.find('\n') == std::string::npos) {
        v.etag = text.substr(5);
    } else if (text.starts_with("modified ")) {
        char *end = nullptr;
        long long t = std::strtoll(text.c_str() + 9, &end, 10);
        if (end && *end == '\0' && t >= 0)
            v.modified = t;
    }
    return v;
}

void Cache::keep_index(const std::string &origin, uint64_t serial, std::string index,
                       std::string signature, Validator validator)
{
    indexes_.push_back(PendingIndex{origin, std::move(index), std::move(signature),
                                    std::move(validator), serial});
}

namespace {

// The file `name` below `dirfd` opened for reading at its start when it
// is a regular file of `size` bytes with `sha256`; -1 otherwise.
zv::UniqueFd open_verified(int dirfd, const std::string &name, uint64_t size,
                           const std::string &sha256)
{
    zv::UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return fd;
    std::string sha;
    uint64_t read = 0;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != size ||
        !zv::Sha256().digest_fd(fd.get(), sha, &read) || read != size || sha != sha256 ||
        ::lseek(fd.get(), 0, SEEK_SET) != 0)
        return zv::UniqueFd();
    return fd;
}

} // namespace

zv::UniqueFd Cache::cached_package(const IndexEntry &entry)
{
    return open_verified(dir_fd_.get(), std::string(kPackages) + "/" + entry.sha256, entry.size,
                         entry.sha256);
}

bool Cache::ready_packages_dir()
{
    return make_dir(dir_fd_.get(), kPackages);
}

// The mark is made under a fresh token and locked; a sweeper that took
// it between the two (it was not locked yet) removes it, so the name is
// checked to be still this file once the lock is held.
bool Cache::make_owner(std::string &error)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char bytes[8];
        randombytes_buf(bytes, sizeof bytes);
        char token[2 * sizeof bytes + 1];
        for (size_t i = 0; i < sizeof bytes; ++i)
            std::snprintf(token + 2 * i, 3, "%02x", bytes[i]);
        std::string name = std::string(kPackages) + "/" + kOwnerPrefix + token;
        if (!ready_packages_dir())
            break;
        zv::UniqueFd fd(::openat(dir_fd_.get(), name.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST || errno == ENOENT)
                continue;
            break;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !names_file(dir_fd_.get(), name, fd.get()))
            continue;
        token_ = token;
        owner_fd_ = std::move(fd);
        return true;
    }
    error = "cannot create a download in the cache " + dir_ + ": " + std::strerror(errno);
    return false;
}

zv::UniqueFd Cache::new_download(std::string &path, std::string &error)
{
    if (read_only_) {
        error = "the cache " + dir_ + " is open for reading only";
        return zv::UniqueFd();
    }
    if (!owner_fd_ && !make_owner(error))
        return zv::UniqueFd();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = std::string(kPackages) + "/" + kPartPrefix + token_ + "-" +
                           std::to_string(next_download_++);
        zv::UniqueFd fd(::openat(dir_fd_.get(), name.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) {
            downloads_.push_back(name);
            path = dir_ + "/" + name;
            return fd;
        }
        if (errno != EEXIST)
            break;
    }
    error = "cannot create a download in the cache " + dir_ + ": " + std::strerror(errno);
    return zv::UniqueFd();
}

zv::UniqueFd Cache::reopen_for_reading(int fd, const std::string &path, std::string &error)
{
    std::string name = path.substr(dir_.size() + 1);
    zv::UniqueFd reading(::openat(dir_fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat written, read;
    if (!reading || ::fstat(fd, &written) != 0 || ::fstat(reading.get(), &read) != 0) {
        error = "cannot open the download " + path + " again: " + std::strerror(errno);
        return zv::UniqueFd();
    }
    if (written.st_dev != read.st_dev || written.st_ino != read.st_ino) {
        error = "the download " + path + " was replaced in the cache";
        return zv::UniqueFd();
    }
    return reading;
}

void Cache::keep_package(const std::string &path, const std::string &sha256, uint64_t size)
{
    packages_.push_back(PendingPackage{path.substr(dir_.size() + 1), sha256, size});
}

// The caller holds the exclusive lock. A client's mark that is gone, or
// that can be locked, vouches for nothing: its client is dead, and its
// partial files are removed (the mark last, still locked, so that no
// client takes its token meanwhile). With `everything`, the cached
// packages go too.
void Cache::sweep_packages(bool everything)
{
    std::vector<std::string> names = names_in(dir_fd_.get(), kPackages);
    std::set<std::string> tokens;
    for (const std::string &name : names) {
        std::string token = token_of(name);
        if (!token.empty() && token != token_)
            tokens.insert(token);
        else if (everything && name[0] != '.')
            ::unlinkat(dir_fd_.get(), (std::string(kPackages) + "/" + name).c_str(), 0);
    }
    for (const std::string &token : tokens) {
        std::string owner = std::string(kPackages) + "/" + kOwnerPrefix + token;
        zv::UniqueFd fd(::openat(dir_fd_.get(), owner.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd && (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
                   !names_file(dir_fd_.get(), owner, fd.get())))
            continue;  // a live client's
        if (!fd && errno != ENOENT)
            continue;
        for (const std::string &name : names)
            if (name.starts_with(kPartPrefix) && token_of(name) == token)
                ::unlinkat(dir_fd_.get(), (std::string(kPackages) + "/" + name).c_str(), 0);
        if (fd)
            ::unlinkat(dir_fd_.get(), owner.c_str(), 0);
    }
}

// The caller holds the exclusive lock, under which alone the indexes are
// written: a temporary file there is a killed writer's.
void Cache::sweep_index_temporaries()
{
    for (const std::string &origin : names_in(dir_fd_.get(), kOrigins)) {
        std::string dir = std::string(kOrigins) + "/" + origin;
        for (const std::string &name : names_in(dir_fd_.get(), dir.c_str()))
            if (name.starts_with(".tmp-"))
                ::unlinkat(dir_fd_.get(), (dir + "/" + name).c_str(), 0);
    }
}

bool Cache::commit(std::string &error)
{
    if (read_only_) {
        indexes_.clear();
        packages_.clear();
        return true;
    }
    ScopedLock lock(lock_fd_.get(), LOCK_EX);
    if (!lock.held() || !make_dir(dir_fd_.get(), kOrigins) || !ready_packages_dir()) {
        error = "cannot lock the cache " + dir_ + ": " + std::strerror(errno);
        return false;
    }
    for (const PendingIndex &p : indexes_) {
        std::string dir = origin_dir(p.origin);
        zv::UniqueFd fd;
        if (make_dir(dir_fd_.get(), dir.c_str()))
            fd = zv::UniqueFd(::openat(dir_fd_.get(), dir.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Another client may have entered a newer index since this one was
        // fetched: the cache never goes back.
        std::string current, why;
        Index entered;
        if (fd && read_capped(fd.get(), kIndexName, kMaxIndexBytes, current) == ReadResult::Ok &&
            parse_index(current, entered, why) && entered.serial > p.serial)
            continue;
        // The signature goes last: an index without a matching signature
        // is refused and fetched again, never used.
        if (!fd || !replace_file(fd.get(), kIndexName, p.index, 0644) ||
            !replace_file(fd.get(), kSignatureName, p.signature, 0644)) {
            error = "cannot write the index of " + p.origin + " to the cache: " + std::strerror(errno);
            return false;
        }
        // The validator last, and only ever of the index beside it: one
        // that is missing or older only makes the next check fetch the
        // index in full, never keeps an older one.
        std::string validator = !p.validator.etag.empty() ? "etag " + p.validator.etag + "\n"
                                : p.validator.modified >= 0
                                    ? "modified " + std::to_string(p.validator.modified) + "\n"
                                    : "";
        if (validator.empty())
            ::unlinkat(fd.get(), kValidatorName, 0);
        else
            replace_file(fd.get(), kValidatorName, validator, 0644);
    }
    for (const PendingPackage &p : packages_) {
        std::string final_name = std::string(kPackages) + "/" + p.sha256;
        // What counts is a file in place that verifies, not that another
        // client said it fetched one.
        if (open_verified(dir_fd_.get(), final_name, p.size, p.sha256)) {
            ::unlinkat(dir_fd_.get(), p.temp.c_str(), 0);
        } else if (::fchmodat(dir_fd_.get(), p.temp.c_str(), 0644, 0) != 0 ||
                   ::renameat(dir_fd_.get(), p.temp.c_str(), dir_fd_.get(),
                              final_name.c_str()) != 0) {
            error = "cannot keep a download in the cache: " + std::string(std::strerror(errno));
            return false;
        }
        std::erase(downloads_, p.temp);
    }
    indexes_.clear();
    packages_.clear();
    sweep_packages(false);
    sweep_index_temporaries();
    return true;
}

bool Cache::clean(std::string &error)
{
    ScopedLock lock(lock_fd_.get(), LOCK_EX);
    if (!lock.held() || !remove_dir(dir_fd_.get(), kOrigins)) {
        error = "cannot empty the cache " + dir_ + ": " + std::strerror(errno);
        return false;
    }
    sweep_packages(true);
    // Left while a live client's downloads are in it.
    if (::unlinkat(dir_fd_.get(), kPackages, AT_REMOVEDIR) != 0 && errno != ENOENT &&
        errno != ENOTEMPTY && errno != EEXIST) {
        error = "cannot empty the cache " + dir_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace zvrepo
