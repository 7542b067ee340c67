// zvquery -k: compare the files of merged packages with their records.
//
// Run by root, it reads stores and links trees that their user controls.
// Every recorded path is resolved below the version directory without
// following a symbolic link; a file is opened without following one or
// blocking and hashed only when it is a regular file, so nothing the user
// plants makes root read (or hang on) a file outside the package.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "installed_record.h"
#include "base/beneath.h"
#include "domain/link_mapping.h"
#include "base/path_rules.h"
#include "base/sha256.h"
#include "json_output.h"
#include "query.h"
#include "base/unique_fd.h"
#include "domain/version_dir.h"

using namespace zvtools;

namespace zvquery {

namespace {

constexpr const char *kTool = "zvquery";
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Difference {
    std::string path;    // in the store or the links tree
    std::string problem; // "missing", "type", "mode", "size", "content", "target", "link"
    std::string detail;  // the plain text after the path
};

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
    explicit Parents(int base) : base_(base), how_(zv::openat2_works(base)
                                                       ? zv::BeneathMode::Openat2
                                                       : zv::BeneathMode::Components) {}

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
    explicit Verifier(const zv_context &ctx) : ctx_(ctx) {}

    // The differences of one package; a version directory that cannot be
    // opened is one difference, and nothing below it is looked at.
    std::vector<Difference> check(const zv_record &rec, const PackageName &pkg)
    {
        std::vector<Difference> out;
        const std::string version_dir = version_dir_of(ctx_, rec);
        zv::UniqueFd store(::open(ctx_.store, kDirFlags));
        zv::UniqueFd repo(store ? ::openat(store.get(), pkg.repo.c_str(), kDirFlags) : -1);
        zv::UniqueFd dir(repo ? ::openat(repo.get(), pkg.name.c_str(), kDirFlags) : -1);
        zv::Path version_name;
        zv::format_version_dir(version_name, rec.pkg.name, rec.pkg.version);
        zv::UniqueFd version(dir ? ::openat(dir.get(), version_name.c_str(), kDirFlags) : -1);
        if (!version) {
            out.push_back({version_dir, "missing", "version directory missing"});
            return out;
        }
        Parents store_side(version.get());
        zv::UniqueFd links(::open(ctx_.links, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::unique_ptr<Parents> links_side;
        if (links)
            links_side = std::make_unique<Parents>(links.get());
        for (std::size_t i = 0; i < rec.count; ++i) {
            const zv_record_entry &e = rec.entries[i];
            const std::string path = version_dir + "/" + e.path;
            check_entry(store_side, e, path, out);
            if (published_entry(e))
                check_link(links_side.get(), e, path, out);
        }
        return out;
    }

private:
    void check_entry(Parents &parents, const zv_record_entry &e, const std::string &path,
                     std::vector<Difference> &out)
    {
        const char *name = nullptr;
        int parent = parents.parent_of(e.path, name);
        if (parent < 0) {
            if (errno == ENOENT)
                out.push_back({path, "missing", "missing"});
            else
                out.push_back({path, "type", "type changed (a directory on its path is gone, or "
                                             "is now a symbolic link or a file)"});
            return;
        }
        struct stat st;
        if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            out.push_back({path, "missing", errno == ENOENT ? "missing" : std::strerror(errno)});
            return;
        }
        const mode_t want = recorded_type(e.type);
        if ((st.st_mode & S_IFMT) != want) {
            out.push_back({path, "type",
                           std::string("type changed (recorded ") + type_name(want) + ", found " +
                               type_name(st.st_mode) + ")"});
            return;
        }
        if (e.type == 'l') {
            std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
            ssize_t n = ::readlinkat(parent, name, target.data(), target.size());
            if (n < 0 || static_cast<std::size_t>(n) >= target.size() ||
                target.compare(0, static_cast<std::size_t>(n), e.target) != 0 ||
                std::strlen(e.target) != static_cast<std::size_t>(n)) {
                target.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
                out.push_back({path, "target",
                               "target changed (recorded \"" + line_safe(e.target) +
                                   "\", found \"" + line_safe(target.c_str()) + "\")"});
            }
            return;
        }
        if ((st.st_mode & 07777) != e.mode)
            out.push_back({path, "mode", "mode changed (recorded " + octal(e.mode) + ", found " +
                                             octal(st.st_mode & 07777) + ")"});
        if (e.type == 'd')
            return;
        if (static_cast<uint64_t>(st.st_size) != e.size) {
            out.push_back({path, "size", "size changed (recorded " + std::to_string(e.size) +
                                             ", found " + std::to_string(st.st_size) + ")"});
            return;
        }
        zv::UniqueFd fd(::openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat now;
        if (!fd || ::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode)) {
            out.push_back({path, "type", "type changed (no longer a regular file)"});
            return;
        }
        std::string digest;
        if (!digest_.digest_fd(fd.get(), digest))
            out.push_back({path, "content", std::string("cannot be read: ") + std::strerror(errno)});
        else if (digest != e.sha256)
            out.push_back({path, "content", "content changed"});
    }

    // The links-tree entry of a published file: missing is a difference;
    // pointing at this file or at another package's file of the store (it
    // took the path over) is not.
    void check_link(Parents *parents, const zv_record_entry &e, const std::string &path,
                    std::vector<Difference> &out)
    {
        const char *rel = zv::link_relative_path(e.path, 0);
        const std::string link = std::string(ctx_.links) + "/" + rel;
        const char *name = nullptr;
        int parent = parents ? parents->parent_of(rel, name) : -1;
        char target[4096];
        ssize_t n = parent < 0 ? -1 : ::readlinkat(parent, name, target, sizeof target - 1);
        if (n < 0) {
            out.push_back({link, "link", errno == EINVAL ? "not a link (replaced in the links tree)"
                                                         : "link missing"});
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
        out.push_back({link, "link", "link points elsewhere (\"" + line_safe(target) + "\")"});
    }

    const zv_context &ctx_;
    zv::Sha256 digest_;
};

} // namespace

int verify(const Asked &asked, const std::vector<const char *> &operands,
           const std::vector<Listed> &all)
{
    int status = kExitOk;
    Json packages = Json::array();
    Verifier verifier(asked.ctx);

    auto check_one = [&](const std::optional<PackageName> &pkg, const char *operand) {
        Json item = Json::object();
        if (!pkg) {
            status = kExitFailure;
            set_text(item, "operand", operand);
            item["intact"] = false;
            item["error"] = "not merged";
            packages.push_back(std::move(item));
            return;
        }
        set_text(item, "repo", pkg->repo.c_str());
        set_text(item, "name", pkg->name.c_str());
        InstalledRecord rec;
        if (!read_installed_record(asked.ctx, kTool, *pkg, asked.where, rec)) {
            status = kExitFailure;
            item["intact"] = false;
            item["error"] = "no readable record";
            packages.push_back(std::move(item));
            return;
        }
        item["version"] = full_version_text(rec->pkg.version);
        std::vector<Difference> found = verifier.check(*rec, *pkg);
        if (!found.empty())
            status = kExitFailure;
        Json list = Json::array();
        for (const Difference &d : found) {
            if (!asked.json) {
                std::printf("%s: %s\n", line_safe(d.path.c_str()).c_str(), d.detail.c_str());
                continue;
            }
            Json diff = Json::object();
            set_text(diff, "path", d.path.c_str());
            diff["problem"] = d.problem;
            diff["detail"] = d.detail;
            list.push_back(std::move(diff));
        }
        item["intact"] = found.empty();
        item["error"] = nullptr;
        item["differences"] = std::move(list);
        packages.push_back(std::move(item));
    };

    if (operands.empty()) {
        for (const Listed &l : all)
            check_one(PackageName{l.repo, l.name}, nullptr);
    } else {
        for (const char *operand : operands)
            check_one(resolve_package(asked.ctx, kTool, operand, asked.where), operand);
    }
    if (asked.json)
        print_json(Json{{"intact", status == kExitOk}, {"packages", std::move(packages)}});
    return status;
}

} // namespace zvquery
