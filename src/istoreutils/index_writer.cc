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

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/c_boundary.h"
#include "base/dir_walk.h"
#include "base/regular_file.h"
#include "base/sha256.h"
#include "domain/current_index.h"
#include "domain/index_name.h"
#include "istoreutils/index_writer.h"
#include "transaction/spare.h"
#include "base/unique_fd.h"
#include "domain/version_dir.h"
#include "base/write_all.h"
#include "zarvane.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags;
constexpr std::size_t kVersionSize = 64;
constexpr mode_t kSystemIndexFileMode = zv::index::kSystemFileMode;
// What the index is read up to when a rebuild starts from it.
constexpr std::uint64_t kIndexLimit = zv::kMaxIndexFileBytes;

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


// Gives the finished temporary file `temp_name` (open as `temp`) to the
// istore's user, names it `name` in place of any file of that name, and
// points `current` at it.
int publish(const zv_context *ctx, int dir, zv::UniqueFd temp, const char *temp_name,
            const char *name)
{
    // Handed over before it takes its final name. Only root can hand it
    // over; for any other caller the file stays the caller's own. The
    // system's index is for every user to read; a user's stays theirs.
    if (::fchown(temp.get(), ctx->uid, static_cast<gid_t>(-1)) != 0) {
    }
    if (ctx->scope == ZV_SCOPE_SYS && ::fchmod(temp.get(), kSystemIndexFileMode) != 0) {
    }
    temp.reset();
    if (::renameat(dir, temp_name, dir, name) != 0) {
        (void)::unlinkat(dir, temp_name, 0);
        return -1;
    }

    if (zv::index::replace_current_link(dir, name) != 0)
        return -1;
    (void)zv::index::give_link_to(dir, zv::index::kCurrentLink, ctx->uid);
    return 0;
}

// The index file `current` names, opened without following a link, and
// read whole (at most kIndexLimit bytes). False when there is none.
bool read_current(int dir, std::string &out)
{
    char target[zv::index::kNameSize + 1];
    ssize_t n = ::readlinkat(dir, zv::index::kCurrentLink, target, sizeof target - 1);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target - 1)
        return false;
    target[n] = '\0';
    if (!zv::index::is_file_name(target))
        return false;
    return zv::read_regular_at(dir, target, kIndexLimit, out);
}

// The line of the package directory `name` of the repository `repo`, as
// the whole rebuild writes it; empty when the rebuild lists no such
// package (none there, a link, a hidden name).
std::string package_line(int store_fd, const std::string &repo, const std::string &name)
{
    if (repo.empty() || name.empty() || repo[0] == '.' || name[0] == '.' ||
        !is_directory_at(store_fd, repo.c_str()))
        return {};
    zv::UniqueFd repo_fd(::openat(store_fd, repo.c_str(), kDirFlags));
    if (!repo_fd || !is_directory_at(repo_fd.get(), name.c_str()))
        return {};
    char version[kVersionSize];
    find_version(repo_fd.get(), name.c_str(), version);
    return repo + "::" + name + "::" + version + "\n";
}

// The text of a line up to its second "::" and that "::" (repository
// and name), or empty.
std::string_view line_prefix(std::string_view line)
{
    std::size_t first = line.find("::");
    if (first == std::string_view::npos)
        return {};
    std::size_t second = line.find("::", first + 2);
    return second == std::string_view::npos ? std::string_view() : line.substr(0, second + 2);
}

int rebuild_whole(const zv_context *ctx)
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
    if (!index_dir || !zv::index::free_name(index_dir.get(), name))
        return -1;
    int dir = index_dir.get();

    // A name of its own, created exclusively: in a stage an older file is
    // the live index file by hard link, and must not be written through.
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
    lines.reset();
    return publish(ctx, dir, std::move(temp), temp_name, name);
}

} // namespace

int rebuild_index(const zv_context *ctx) { return rebuild_whole(ctx); }

int rebuild_index_from(const zv_context *ctx, const std::string &base_digest,
                       const std::vector<std::pair<std::string, std::string>> &touched,
                       std::string &digest)
{
    zv::UniqueFd store(::open(ctx->store, kDirFlags));
    zv::UniqueFd index_dir(::open(ctx->index, kDirFlags));
    char name[zv::index::kNameSize];
    if (!store || !index_dir || !zv::index::free_name(index_dir.get(), name))
        return -1;
    const int dir = index_dir.get();
    std::string base;
    if (!read_current(dir, base) || base_digest.empty() || zv::sha256_hex(base) != base_digest)
        return 1;

    // The header as the rebuild writes it, then one line a package.
    std::string_view text(base);
    for (int i = 0; i < 3; ++i) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return 1;
        text.remove_prefix(end + 1);
    }
    struct Change {
        std::string line; // empty: no longer listed
        bool placed = false;
    };
    std::map<std::string, Change, std::less<>> changes;
    for (const auto &[repo, pkg] : touched)
        changes[repo + "::" + pkg + "::"].line = package_line(store.get(), repo, pkg);

    // The lines kept are copied from the base as runs of bytes, so that
    // the rebuild costs a scan of the base, not a line-by-line copy. An
    // edit ends a run: it skips a touched line of the base (putting its
    // new line, if any, in its place), or puts a new package's line after
    // the last line of its repository.
    struct Edit {
        std::size_t at;        // offset in `body`
        std::size_t skip;      // bytes of `body` it replaces
        std::string_view line; // what goes there
        // Among edits at one offset: the new packages of the repository
        // that ends there (0), the line that starts there (1), packages of
        // repositories new to the index (2, at the end).
        int rank;
    };
    const std::string_view body = text;
    std::vector<Edit> edits;
    std::size_t listed = 0;
    // Where each repository's lines end, for a package new to the index.
    // The lines of a repository come together, so the line is looked at
    // closely only where its repository holds a touched package.
    std::map<std::string_view, std::size_t, std::less<>> repo_end;
    std::string_view repo;
    bool repo_touched = false;
    for (std::size_t pos = 0; pos < body.size();) {
        std::size_t end = body.find('\n', pos);
        if (end == std::string_view::npos)
            return 1;
        std::string_view line = body.substr(pos, end + 1 - pos);
        std::size_t sep = line.find("::");
        std::string_view line_repo = sep == std::string_view::npos ? line : line.substr(0, sep + 2);
        if (line_repo != repo) {
            repo = line_repo;
            auto at = changes.lower_bound(repo);
            repo_touched = at != changes.end() && at->first.compare(0, repo.size(), repo) == 0;
        }
        auto it = repo_touched ? changes.find(line_prefix(line)) : changes.end();
        if (it != changes.end()) {
            std::string_view placed;
            if (!it->second.placed && !it->second.line.empty()) {
                placed = it->second.line;
                ++listed;
            }
            edits.push_back(Edit{pos, line.size(), placed, 1});
            it->second.placed = true;
        } else {
            ++listed;
        }
        pos = end + 1;
        if (sep != std::string_view::npos)
            repo_end[repo] = pos;
    }
    for (auto &[prefix, change] : changes) {
        if (change.placed || change.line.empty())
            continue;
        std::string_view its_repo(prefix.data(), prefix.find("::") + 2);
        auto at = repo_end.find(its_repo);
        if (at == repo_end.end())
            edits.push_back(Edit{body.size(), 0, change.line, 2});
        else
            edits.push_back(Edit{at->second, 0, change.line, 0});
        ++listed;
    }
    // In the order of the body, so that a repository's lines stay
    // together.
    std::stable_sort(edits.begin(), edits.end(), [](const Edit &a, const Edit &b) {
        return a.at != b.at ? a.at < b.at : a.rank < b.rank;
    });

    char header[64];
    std::snprintf(header, sizeof header, "uid = %d\nlisted = %zu\n\n",
                  static_cast<int32_t>(ctx->uid), listed);
    std::string out(header);
    out.reserve(out.size() + body.size() + 256 * changes.size());
    std::size_t copied = 0;
    for (const Edit &edit : edits) {
        out.append(body.substr(copied, edit.at - copied));
        out.append(edit.line);
        copied = edit.at + edit.skip;
    }
    out.append(body.substr(copied));
    digest = zv::sha256_hex(out);

    char temp_name[32];
    zv::UniqueFd temp = create_temp(dir, temp_name);
    if (!temp)
        return -1;
    if (!zv::write_all(temp.get(), out.data(), out.size())) {
        (void)::unlinkat(dir, temp_name, 0);
        return -1;
    }
    return publish(ctx, dir, std::move(temp), temp_name, name);
}

std::string current_index_digest(const char *index_dir)
{
    zv::UniqueFd dir(::open(index_dir, kDirFlags));
    std::string text;
    if (!dir || !read_current(dir.get(), text))
        return {};
    return zv::sha256_hex(text);
}

namespace {

int rebuild_index_of(const zv_context *ctx)
{
    if (!ctx)
        return -1;
    // The live index is no longer what the spare's journal vouches for; a
    // stage's store may hold changes that no operation of the library
    // noted.
    zv::txn::LiveChange change(ctx);
    if (ctx->staged == 1)
        (void)zv::txn::note_rescanned(ctx);
    return rebuild_whole(ctx);
}

} // namespace

extern "C" ZV_API int zv_rebuild_index(const zv_context *ctx)
{
    return zv::at_c_boundary(-1, [&] { return rebuild_index_of(ctx); });
}
