// zv_verify_package: compare the files of a merged package with its
// installed-version record.
//
// Run by root, it reads stores and links trees that their user controls.
// Every recorded path is resolved below the version directory without
// following a symbolic link; a file is opened without following one or
// blocking and hashed only when it is a regular file, so nothing the user
// plants makes root read (or hang on) a file outside the package.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/beneath.h"
#include "domain/link_mapping.h"
#include "base/path_rules.h"
#include "domain/results.h"
#include "domain/semver_order.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "domain/version_dir.h"
#include "check/difference.h"
#include "check/text.h"
#include "zarvane_check.h"

namespace {

using zv::check::Difference;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

const char *type_name(mode_t type)
{
    switch (type & S_IFMT) {
    case S_IFREG: return "file";
    case S_IFDIR: return "directory";
    case S_IFLNK: return "symbolic link";
    case S_IFIFO: return "FIFO";
    case S_IFSOCK: return "socket";
    case S_IFCHR:
    case S_IFBLK: return "device";
    default: return "unknown";
    }
}

mode_t recorded_type(char type)
{
    return type == 'd' ? S_IFDIR : type == 'l' ? S_IFLNK : S_IFREG;
}

std::string octal(unsigned mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

// Directories below one base, resolved without following a link; the last
// one stays open, since a record lists the files of a directory together.
class Parents {
public:
    explicit Parents(int base)
        : base_(base),
          how_(zv::openat2_works(base) ? zv::BeneathMode::Openat2 : zv::BeneathMode::Components)
    {
    }

    // The directory holding `path` and the entry's own name; -1 (errno set)
    // when the directory cannot be reached.
    int parent_of(const char *path, const char *&name)
    {
        const char *slash = std::strrchr(path, '/');
        if (!slash) {
            name = path;
            return base_;
        }
        name = slash + 1;
        std::string dir(path, static_cast<std::size_t>(slash - path));
        if (!fd_ || dir != dir_) {
            dir_ = dir;
            fd_.reset(zv::open_beneath(base_, dir.c_str(), O_PATH | O_DIRECTORY, 0, how_));
            errno_ = errno;
        }
        errno = errno_;
        return fd_.get();
    }

private:
    int base_;
    zv::BeneathMode how_;
    std::string dir_;
    zv::UniqueFd fd_;
    int errno_ = 0;
};

class Verifier {
public:
    Verifier(const zv_context &ctx, std::vector<Difference> &out) : ctx_(ctx), out_(out) {}

    // The differences of the record's version; a version directory that
    // cannot be opened is one difference, and nothing below it is looked
    // at. The record names the package (the caller made sure).
    void check(const zv_record &rec)
    {
        const zv_pkg &p = rec.pkg;
        zv::Path version_name;
        zv::format_version_dir(version_name, p.name, p.version);
        const std::string version_dir =
            std::string(ctx_.store) + "/" + p.repo + "/" + p.name + "/" + version_name.c_str();
        zv::UniqueFd store(::open(ctx_.store, kDirFlags));
        zv::UniqueFd repo(store ? ::openat(store.get(), p.repo, kDirFlags) : -1);
        zv::UniqueFd dir(repo ? ::openat(repo.get(), p.name, kDirFlags) : -1);
        zv::UniqueFd version(dir ? ::openat(dir.get(), version_name.c_str(), kDirFlags) : -1);
        if (!version) {
            add(ZV_DIFF_NO_VERSION_DIR, version_dir);
            return;
        }
        Parents store_side(version.get());
        zv::UniqueFd links(::open(ctx_.links, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::unique_ptr<Parents> links_side;
        if (links)
            links_side = std::make_unique<Parents>(links.get());
        for (std::size_t i = 0; i < rec.count; ++i) {
            const zv_record_entry &e = rec.entries[i];
            const std::string path = version_dir + "/" + e.path;
            check_entry(store_side, e, path);
            if (zv::is_published(e.type, e.path))
                check_link(links_side.get(), e, path);
        }
    }

private:
    void add(zv_difference_kind kind, const std::string &path, std::string wanted = {},
             std::string found = {}, int error = 0)
    {
        out_.push_back({kind, path, std::move(wanted), std::move(found), error});
    }

    void check_entry(Parents &parents, const zv_record_entry &e, const std::string &path)
    {
        const char *name = nullptr;
        int parent = parents.parent_of(e.path, name);
        if (parent < 0) {
            add(errno == ENOENT ? ZV_DIFF_MISSING : ZV_DIFF_PATH_CHANGED, path);
            return;
        }
        struct stat st;
        if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                add(ZV_DIFF_MISSING, path);
            else
                add(ZV_DIFF_UNREADABLE, path, {}, {}, errno);
            return;
        }
        const mode_t want = recorded_type(e.type);
        if ((st.st_mode & S_IFMT) != want) {
            add(ZV_DIFF_TYPE, path, type_name(want), type_name(st.st_mode));
            return;
        }
        if (e.type == 'l') {
            const char *recorded = e.target ? e.target : "";
            std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
            ssize_t n = ::readlinkat(parent, name, target.data(), target.size());
            if (n < 0 || static_cast<std::size_t>(n) >= target.size() ||
                target.compare(0, static_cast<std::size_t>(n), recorded) != 0 ||
                std::strlen(recorded) != static_cast<std::size_t>(n)) {
                target.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
                add(ZV_DIFF_TARGET, path, recorded, target);
            }
            return;
        }
        // A file the caller may not read (root made it 0600, and a user
        // asks) is that one difference: its mode and the rest say nothing
        // the caller can check.
        zv::UniqueFd fd;
        bool regular = false;
        if (e.type == 'f') {
            fd.reset(::openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!fd && (errno == EACCES || errno == EPERM)) {
                add(ZV_DIFF_UNREADABLE_CONTENT, path, {}, {}, errno);
                return;
            }
            // Mode, size and content are all compared from the file this
            // descriptor holds: the name, in a tree its user controls, may
            // have been given another file since it was looked at.
            struct stat now;
            if (fd && ::fstat(fd.get(), &now) == 0 && S_ISREG(now.st_mode)) {
                st = now;
                regular = true;
            }
        }
        if ((st.st_mode & 07777) != e.mode)
            add(ZV_DIFF_MODE, path, octal(e.mode), octal(st.st_mode & 07777));
        if (e.type == 'd')
            return;
        if (static_cast<uint64_t>(st.st_size) != e.size) {
            add(ZV_DIFF_SIZE, path, std::to_string(e.size), std::to_string(st.st_size));
            return;
        }
        if (!regular) {
            add(ZV_DIFF_NOT_REGULAR, path);
            return;
        }
        std::string digest;
        if (!digest_.digest_fd(fd.get(), digest))
            add(ZV_DIFF_UNREADABLE_CONTENT, path, {}, {}, errno);
        else if (digest != e.sha256)
            add(ZV_DIFF_CONTENT, path);
    }

    // The links-tree entry of a published file: missing is a difference;
    // pointing at this file or at another package's file of the store (it
    // took the path over) is not.
    void check_link(Parents *parents, const zv_record_entry &e, const std::string &path)
    {
        const char *rel = zv::link_relative_path(e.path, 0);
        const std::string link = std::string(ctx_.links) + "/" + rel;
        const char *name = nullptr;
        int parent = parents ? parents->parent_of(rel, name) : -1;
        char target[4096];
        ssize_t n = parent < 0 ? -1 : ::readlinkat(parent, name, target, sizeof target - 1);
        if (n < 0) {
            add(errno == EINVAL ? ZV_DIFF_NOT_A_LINK : ZV_DIFF_LINK_MISSING, link);
            return;
        }
        target[n] = '\0';
        const std::string store = std::string(ctx_.store) + "/";
        if (path == target)
            return;
        if (std::strncmp(target, store.c_str(), store.size()) == 0 &&
            !zv::has_dotdot_component(target + store.size()) &&
            std::strchr(target + store.size(), '/'))
            return;
        add(ZV_DIFF_LINK_ELSEWHERE, link, {}, target);
    }

    const zv_context &ctx_;
    std::vector<Difference> &out_;
    zv::Sha256 digest_;
};

// Owner of a record filled by zv_read_record.
struct Record {
    zv_record rec{};
    ~Record() { zv_free_record(&rec); }
};

// "the istore of uid 1000" or "the system istore".
std::string istore_label(const zv_context &ctx)
{
    return ctx.scope == ZV_SCOPE_SYS ? "the system istore"
                                     : "the istore of uid " + std::to_string(ctx.uid);
}

// Reads the record of repo/name into `record`; the result and, for one
// that read none, the English line.
int read_record(const zv_context &ctx, const char *repo, const char *name, Record &record,
                std::string &message)
{
    const std::string label = std::string(repo) + "/" + name;
    switch (zv_read_record(&ctx, repo, name, &record.rec)) {
    case zv::kRecordOk: {
        // The record lies in a tree its user may write: one that names
        // another package is not taken for this one.
        const zv_pkg &p = record.rec.pkg;
        if (p.repo && p.name && std::strcmp(p.repo, repo) == 0 && std::strcmp(p.name, name) == 0)
            return ZV_VERIFY_INTACT;
        message = label + ": its record names another package";
        return ZV_VERIFY_OTHER_RECORD;
    }
    case zv::kRecordNotInstalled:
        message = label + " is not merged in " + istore_label(ctx);
        return ZV_VERIFY_NOT_MERGED;
    case zv::kRecordMissing:
        message = label + " has no record of its files (it was merged before records were "
                          "kept); remove it and merge it again to make one";
        return ZV_VERIFY_NO_RECORD;
    default:
        message = label + ": its record cannot be read (not a regular file of the record format)";
        return ZV_VERIFY_BAD_RECORD;
    }
}

int verify(const zv_context &ctx, const char *repo, const char *name, zv_verification &out)
{
    Record record;
    std::string message;
    int read = read_record(ctx, repo, name, record, message);
    if (read != ZV_VERIFY_INTACT) {
        out.message = zv::check::heap_copy(message);
        return out.message ? read : ZV_VERIFY_NO_MEMORY;
    }
    std::vector<Difference> found;
    Verifier(ctx, found).check(record.rec);
    out.version = zv::check::heap_copy(zv::SemVer::of(record.rec.pkg.version).text());
    if (!out.version || !zv::check::export_differences(found, out)) {
        zv_free_verification(&out);
        return ZV_VERIFY_NO_MEMORY;
    }
    return found.empty() ? ZV_VERIFY_INTACT : ZV_VERIFY_DIFFERS;
}

} // namespace

extern "C" ZV_API int zv_verify_package(const zv_context *ctx, const char *repo,
                                        const char *name, zv_verification *out)
{
    if (!out)
        return ZV_VERIFY_MISUSE;
    *out = zv_verification{};
    if (!ctx || !repo || !name)
        return ZV_VERIFY_MISUSE;
    try {
        return verify(*ctx, repo, name, *out);
    } catch (...) {
        // Only the strings and lists can throw, when memory runs out.
        zv_free_verification(out);
        return ZV_VERIFY_NO_MEMORY;
    }
}
