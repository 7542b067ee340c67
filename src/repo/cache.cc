#include "cache.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sha256.h"
#include "file_text.h"
#include "signature.h"
#include "base/tree.h"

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

} // namespace

Cache::~Cache()
{
    for (const std::string &path : downloads_)
        ::unlinkat(dir_fd_.get(), path.c_str(), 0);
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
    if (!lock_fd_ || ::flock(lock_fd_.get(), LOCK_EX) != 0) {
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
    dir_ = dir;
    read_only_ = true;
    dir_fd_ = zv::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd_)
        return true;  // nothing cached (or nothing this user may read): fetch what is needed
    lock_fd_ = zv::UniqueFd(::openat(dir_fd_.get(), ".lock", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (lock_fd_ && ::flock(lock_fd_.get(), LOCK_SH) != 0) {
        error = "cannot lock the cache " + dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string Cache::origin_dir(const std::string &origin) const
{
    return std::string(kOrigins) + "/" + zv::sha256_hex(origin).substr(0, 32);
}

bool Cache::read_index(const std::string &origin, std::string &index, std::string &signature)
{
    std::string dir = origin_dir(origin);
    return read_capped(dir_fd_.get(), dir + "/" + kIndexName, kMaxIndexBytes, index) ==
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
    if (read_capped(dir_fd_.get(), origin_dir(origin) + "/" + kValidatorName, 1024, text) !=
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

void Cache::keep_index(const std::string &origin, std::string index, std::string signature,
                       Validator validator)
{
    indexes_.push_back(
        PendingIndex{origin, std::move(index), std::move(signature), std::move(validator)});
}

zv::UniqueFd Cache::cached_package(const IndexEntry &entry)
{
    std::string path = std::string(kPackages) + "/" + entry.sha256;
    zv::UniqueFd fd(::openat(dir_fd_.get(), path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return fd;
    std::string sha;
    uint64_t size = 0;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != entry.size ||
        !zv::Sha256().digest_fd(fd.get(), sha, &size) || size != entry.size || sha != entry.sha256)
        return zv::UniqueFd();
    ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

zv::UniqueFd Cache::new_download(std::string &path, std::string &error)
{
    if (read_only_) {
        error = "the cache " + dir_ + " is open for reading only";
        return zv::UniqueFd();
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "%s/.part-%08x", kPackages, randombytes_random());
        zv::UniqueFd fd(::openat(dir_fd_.get(), name,
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) {
            downloads_.emplace_back(name);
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

void Cache::keep_package(const std::string &path, const std::string &sha256)
{
    packages_.emplace_back(path.substr(dir_.size() + 1), sha256);
}

bool Cache::commit(std::string &error)
{
    if (read_only_) {
        indexes_.clear();
        packages_.clear();
        return true;
    }
    for (const PendingIndex &p : indexes_) {
        std::string dir = origin_dir(p.origin);
        zv::UniqueFd fd;
        if (make_dir(dir_fd_.get(), dir.c_str()))
            fd = zv::UniqueFd(::openat(dir_fd_.get(), dir.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
    for (const auto &[temp, sha] : packages_) {
        std::string final_name = std::string(kPackages) + "/" + sha;
        if (::fchmodat(dir_fd_.get(), temp.c_str(), 0644, 0) != 0 ||
            ::renameat(dir_fd_.get(), temp.c_str(), dir_fd_.get(), final_name.c_str()) != 0) {
            error = "cannot keep a download in the cache: " + std::string(std::strerror(errno));
            return false;
        }
    }
    indexes_.clear();
    packages_.clear();
    return true;
}

bool Cache::clean(std::string &error)
{
    if (!remove_dir(dir_fd_.get(), kOrigins) || !remove_dir(dir_fd_.get(), kPackages)) {
        error = "cannot empty the cache " + dir_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace zvrepo
