// A commit is durable before its first rename: after a power loss at any
// moment the live istore is the old or the new, never a new tree whose
// files or entries the disk does not hold yet. A killed process leaves
// its writes in the page cache for the next one, so the crash tests
// cannot show this; here every call that changes the disk or flushes it
// is recorded, by the inode it changes (a written file, a directory whose
// entries change, an inode given another owner or mode), and the order is
// checked at the commit's first rename: every inode of the trees the
// commit makes live (and of the generation it keeps) that changed since
// the recording began must be durable by then.
//
// Durable means: fsynced after its last change; or a flush of the whole
// file system after its last change; or, where one journal keeps all
// metadata of the file system in the order made, for a file its data
// written and waited for after its last write (its metadata, as every
// directory's entries, is durable with whatever is flushed after it:
// the marker's removal that ends the swap is flushed, and checked too). A change of the change
// layer from the spare flushes only what it wrote; the stage it takes is
// the spare that the previous commit or abort left durable, which the
// recording, begun before them, covers too.
//
// The sandbox's tmpfs keeps nothing over a power loss, and there nothing
// is flushed at all; the checks of the order see it as a file system
// that keeps its data (fstatfs interposed), with one ordered journal or
// without.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include <dlfcn.h>

#include "support/interpose.h"
#include "support/package_helpers.h"
#include "support/sandbox.h"
#include "support/txn_helpers.h"
#include "transaction/commit_flush.h"
#include "zarvane.h"
#include "zarvane_change.h"

using namespace zvtest;

namespace {

struct Inode {
    dev_t dev = 0;
    ino_t ino = 0;
    auto operator<=>(const Inode &) const = default;
};

enum class Kind {
    Change,     // metadata of `inode` (an entry, the owner or mode)
    Write,      // the data of the regular file `inode`
    Fsync,      // `inode` flushed, data and metadata
    DataSynced, // the data of `inode` written and waited for
    SyncfsBegin,
    SyncfsEnd,
    Rename, // `path` to `to`, for finding the swap
    Mark,   // set by the test
};

struct Call {
    Kind kind;
    Inode inode;
    std::string path, to;
};

struct Recorder {
    std::mutex mutex;
    std::vector<Call> calls;
    bool on = false;
    // What fstatfs says in place of tmpfs: 0 for tmpfs itself.
    long pretend = 0;
    // Every flush call made while recording, of any kind.
    std::atomic<unsigned> flushes{0};
    // The inodes the swap makes live, as they stand at its first rename.
    std::map<Inode, std::string> at_swap;
};

// A file system that keeps its data, with one ordered journal or without.
constexpr long kJournaled = XFS_SUPER_MAGIC;
constexpr long kEachInode = BTRFS_SUPER_MAGIC;

Recorder g_rec;
const std::string kOldIndex = "/zarvane/usr/old/1000/index";
void take_swap_snapshot();
thread_local int g_depth = 0; // calls made by the recorder itself pass

using zvtest::real;

bool recording()
{
    return g_rec.on && g_depth == 0;
}

void record(Call call)
{
    std::lock_guard lock(g_rec.mutex);
    g_rec.calls.push_back(std::move(call));
}

void flushed()
{
    if (recording())
        ++g_rec.flushes;
}

struct Quiet {
    Quiet() { ++g_depth; }
    ~Quiet() { --g_depth; }
};

std::optional<Inode> inode_of_fd(int fd)
{
    Quiet q;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return Inode{st.st_dev, st.st_ino};
}

std::optional<Inode> inode_at(int dirfd, const std::string &name, bool follow = false)
{
    Quiet q;
    struct stat st;
    if (::fstatat(dirfd, name.empty() ? "." : name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) !=
        0)
        return std::nullopt;
    return Inode{st.st_dev, st.st_ino};
}

// The directory that holds `name` below `dirfd`.
std::optional<Inode> parent_of(int dirfd, const char *name)
{
    std::string text(name);
    std::size_t slash = text.rfind('/');
    if (slash == std::string::npos)
        return inode_at(dirfd, ".", true);
    return inode_at(dirfd, slash == 0 ? "/" : text.substr(0, slash), true);
}

std::string path_of_fd(int fd)
{
    Quiet q;
    char link[64], text[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, text, sizeof text - 1);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "?";
}

std::string path_at(int dirfd, const char *name)
{
    if (name[0] == '/' || dirfd == AT_FDCWD)
        return name;
    return path_of_fd(dirfd) + "/" + name;
}

void changed(std::optional<Inode> inode, Kind kind = Kind::Change)
{
    if (inode)
        record(Call{kind, *inode, "", ""});
}

// An entry made or removed in the directory that holds it.
template <class R>
R entry_changed(R rc, int dirfd, const char *name)
{
    if (recording() && rc >= 0)
        changed(parent_of(dirfd, name));
    return rc;
}

template <class R>
R fd_changed(R rc, int fd, Kind kind = Kind::Change)
{
    if (recording() && rc >= 0)
        changed(inode_of_fd(fd), kind);
    return rc;
}

} // namespace

extern "C" {

ssize_t write(int fd, const void *buf, size_t count)
{
    static auto fn = real<ssize_t (*)(int, const void *, size_t)>("write");
    return fd_changed(fn(fd, buf, count), fd, Kind::Write);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    static auto fn = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    return fd_changed(fn(fd, buf, count, offset), fd, Kind::Write);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset)
{
    static auto fn = real<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    return fd_changed(fn(fd, buf, count, offset), fd, Kind::Write);
}

int ftruncate(int fd, off_t length) noexcept
{
    static auto fn = real<int (*)(int, off_t)>("ftruncate");
    return fd_changed(fn(fd, length), fd, Kind::Write);
}

int fchown(int fd, uid_t uid, gid_t gid) noexcept
{
    static auto fn = real<int (*)(int, uid_t, gid_t)>("fchown");
    return fd_changed(fn(fd, uid, gid), fd);
}

int fchmod(int fd, mode_t mode) noexcept
{
    static auto fn = real<int (*)(int, mode_t)>("fchmod");
    return fd_changed(fn(fd, mode), fd);
}

int fchownat(int dirfd, const char *name, uid_t uid, gid_t gid, int flags) noexcept
{
    static auto fn = real<int (*)(int, const char *, uid_t, gid_t, int)>("fchownat");
    int rc = fn(dirfd, name, uid, gid, flags);
    if (recording() && rc == 0) {
        struct stat st;
        bool link;
        {
            Quiet q;
            link = ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        }
        // A link's owner is durable with the directory that holds it.
        changed(link ? parent_of(dirfd, name) : inode_at(dirfd, name));
    }
    return rc;
}

int mkdirat(int dirfd, const char *name, mode_t mode) noexcept
{
    static auto fn = real<int (*)(int, const char *, mode_t)>("mkdirat");
    return entry_changed(fn(dirfd, name, mode), dirfd, name);
}

int mkdir(const char *name, mode_t mode) noexcept
{
    static auto fn = real<int (*)(const char *, mode_t)>("mkdir");
    return entry_changed(fn(name, mode), AT_FDCWD, name);
}

int symlinkat(const char *target, int dirfd, const char *name) noexcept
{
    static auto fn = real<int (*)(const char *, int, const char *)>("symlinkat");
    return entry_changed(fn(target, dirfd, name), dirfd, name);
}

int linkat(int fd1, const char *from, int fd2, const char *to, int flags) noexcept
{
    static auto fn = real<int (*)(int, const char *, int, const char *, int)>("linkat");
    return entry_changed(fn(fd1, from, fd2, to, flags), fd2, to);
}

int unlinkat(int dirfd, const char *name, int flags) noexcept
{
    static auto fn = real<int (*)(int, const char *, int)>("unlinkat");
    return entry_changed(fn(dirfd, name, flags), dirfd, name);
}

int unlink(const char *name) noexcept
{
    static auto fn = real<int (*)(const char *)>("unlink");
    return entry_changed(fn(name), AT_FDCWD, name);
}

int rmdir(const char *name) noexcept
{
    static auto fn = real<int (*)(const char *)>("rmdir");
    return entry_changed(fn(name), AT_FDCWD, name);
}

int openat(int dirfd, const char *name, int flags, ...)
{
    ZVTEST_OPEN_MODE(mode, flags)
    static auto fn = real<int (*)(int, const char *, int, ...)>("openat");
    int fd = fn(dirfd, name, flags, mode);
    return (flags & O_CREAT) ? entry_changed(fd, dirfd, name) : fd;
}

int open(const char *name, int flags, ...)
{
    ZVTEST_OPEN_MODE(mode, flags)
    static auto fn = real<int (*)(const char *, int, ...)>("open");
    int fd = fn(name, flags, mode);
    return (flags & O_CREAT) ? entry_changed(fd, AT_FDCWD, name) : fd;
}

static int renamed(int rc, int fd1, const char *from, int fd2, const char *to,
                   const std::string &from_path, const std::optional<Inode> &from_parent)
{
    if (recording() && rc == 0) {
        // The rename first: the changes it makes come after the point
        // checked. Its inode is the directory it moved into.
        std::optional<Inode> to_parent = parent_of(fd2, to);
        const std::string to_path = path_at(fd2, to);
        if (to_path == kOldIndex)
            take_swap_snapshot();
        record(Call{Kind::Rename, to_parent.value_or(Inode{}), from_path, to_path});
        changed(from_parent);
        changed(to_parent);
    }
    (void)fd1;
    (void)from;
    return rc;
}

int renameat(int fd1, const char *from, int fd2, const char *to) noexcept
{
    static auto fn = real<int (*)(int, const char *, int, const char *)>("renameat");
    std::string from_path = recording() ? path_at(fd1, from) : "";
    auto from_parent = recording() ? parent_of(fd1, from) : std::nullopt;
    return renamed(fn(fd1, from, fd2, to), fd1, from, fd2, to, from_path, from_parent);
}

int renameat2(int fd1, const char *from, int fd2, const char *to, unsigned flags) noexcept
{
    static auto fn = real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
    std::string from_path = recording() ? path_at(fd1, from) : "";
    auto from_parent = recording() ? parent_of(fd1, from) : std::nullopt;
    return renamed(fn(fd1, from, fd2, to, flags), fd1, from, fd2, to, from_path, from_parent);
}

int rename(const char *from, const char *to) noexcept
{
    static auto fn = real<int (*)(const char *, const char *)>("rename");
    std::string from_path = recording() ? std::string(from) : "";
    auto from_parent = recording() ? parent_of(AT_FDCWD, from) : std::nullopt;
    return renamed(fn(from, to), AT_FDCWD, from, AT_FDCWD, to, from_path, from_parent);
}

int fsync(int fd)
{
    static auto fn = real<int (*)(int)>("fsync");
    flushed();
    return fd_changed(fn(fd), fd, Kind::Fsync);
}

int fdatasync(int fd)
{
    static auto fn = real<int (*)(int)>("fdatasync");
    flushed();
    return fd_changed(fn(fd), fd, Kind::Fsync);
}

int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags)
{
    static auto fn = real<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    flushed();
    int rc = fn(fd, offset, count, flags);
    if (offset == 0 && count == 0 && (flags & SYNC_FILE_RANGE_WAIT_AFTER) &&
        (flags & SYNC_FILE_RANGE_WRITE))
        return fd_changed(rc, fd, Kind::DataSynced);
    return rc;
}

int syncfs(int fd) noexcept
{
    static auto fn = real<int (*)(int)>("syncfs");
    flushed();
    if (!recording())
        return fn(fd);
    record(Call{Kind::SyncfsBegin, {}, "", ""});
    int rc = fn(fd);
    if (rc == 0)
        record(Call{Kind::SyncfsEnd, {}, "", ""});
    return rc;
}

int fstatfs(int fd, struct statfs *buf) noexcept
{
    static auto fn = real<int (*)(int, struct statfs *)>("fstatfs");
    int rc = fn(fd, buf);
    if (rc == 0 && g_rec.pretend)
        buf->f_type = g_rec.pretend;
    return rc;
}

} // extern "C"

namespace {

std::string package(const std::string &name, const std::string &version,
                    const std::vector<std::string> &files)
{
    std::string path = "/tmp/" + name + "-" + version + ".tar.gz";
    std::vector<Member> members{manifest_member(name, version, "core")};
    for (const std::string &f : files)
        members.push_back(file_member(name + "-" + version + "/files/" + f, name + " " + f));
    write_package(path, members);
    return path;
}

// One change through the change layer: merges (`archives`) or removals.
int change(const std::vector<std::string> &archives, const std::vector<std::string> &removals = {})
{
    zv_change *handle = zv_change_open(ZV_SCOPE_USR, 1000, 0);
    if (!handle)
        return -1;
    int rc = ZV_CHANGE_OK;
    for (const std::string &archive : archives) {
        int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        rc = rc == ZV_CHANGE_OK ? zv_change_add_package(handle, false, fd, nullptr, nullptr) : rc;
        ::close(fd);
    }
    for (const std::string &name : removals)
        rc = rc == ZV_CHANGE_OK ? zv_change_add_removal(handle, name.c_str(), nullptr) : rc;
    rc = rc == ZV_CHANGE_OK ? zv_change_plan(handle, nullptr) : rc;
    rc = rc == ZV_CHANGE_OK ? zv_change_commit(handle, nullptr) : rc;
    zv_change_close(handle);
    return rc;
}

void mark()
{
    record(Call{Kind::Mark, {}, "", ""});
}

// Every directory and regular file below (and with) `root`.
void inodes_below(const std::string &root, std::map<Inode, std::string> &out)
{
    Quiet q;
    if (auto self = inode_at(AT_FDCWD, root))
        out[*self] = root;
    if (!is_dir(root))
        return;
    for (const std::string &entry : tree(root)) {
        if (entry.find(" -> ") != std::string::npos)
            continue;
        std::string path = root + "/" + entry;
        if (path.back() == '/')
            path.pop_back();
        if (auto inode = inode_at(AT_FDCWD, path))
            out[*inode] = path;
    }
}

// What the stage trees and the prepared generation hold at the swap's
// first rename: they become the live trees and the kept generation. (A
// file the commit replaces later, such as the history, is found only
// here.)
void take_swap_snapshot()
{
    Quiet q;
    g_rec.at_swap.clear();
    for (const char *tree :
         {"/zarvane/usr/stage/1000/index", "/zarvane/usr/stage/1000/store",
          "/zarvane/usr/stage/1000/links", "/zarvane/usr/spare/1000/generation.pending"})
        inodes_below(tree, g_rec.at_swap);
}

class CommitDurability : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        make_user_istore();
        g_rec.pretend = GetParam() ? kJournaled : kEachInode;
        base_ = package("base", "1.0.0", {"usr/bin/base", "usr/share/base/a", "usr/share/base/b"});
        tool_ = package("tool", "2.0.0", {"usr/bin/tool", "etc/tool/tool.conf"});
        extra_ = package("extra", "1.0.0", {"usr/lib/extra/x.so", "usr/bin/extra"});
        // A first change mirrors the live trees and leaves the spare.
        ASSERT_EQ(change({base_}), ZV_CHANGE_OK);
        ::sync();
        g_rec.calls.clear();
        g_rec.on = true;
    }

    void TearDown() override
    {
        g_rec.on = false;
        g_rec.pretend = 0;
    }

    // The calls from the last mark up to the first rename of the swap that
    // follows it; the index of that rename in `cutoff`.
    static std::vector<Call> stop(std::size_t &begin, std::size_t &cutoff)
    {
        g_rec.on = false;
        std::lock_guard lock(g_rec.mutex);
        begin = 0;
        for (std::size_t i = 0; i < g_rec.calls.size(); ++i)
            if (g_rec.calls[i].kind == Kind::Mark)
                begin = i;
        cutoff = g_rec.calls.size();
        for (std::size_t i = begin; i < g_rec.calls.size(); ++i)
            if (g_rec.calls[i].kind == Kind::Rename && g_rec.calls[i].to == kOldIndex) {
                cutoff = i;
                break;
            }
        return g_rec.calls;
    }

    // Whether `inode`, last changed at `last`, is durable at `cutoff`.
    static bool durable(const std::vector<Call> &calls, const Inode &inode, std::size_t last,
                        bool data, std::size_t cutoff, bool journaled)
    {
        for (std::size_t i = last + 1; i < cutoff; ++i) {
            if (calls[i].kind == Kind::Fsync && calls[i].inode == inode)
                return true;
            if (calls[i].kind == Kind::SyncfsBegin)
                for (std::size_t j = i + 1; j < cutoff; ++j)
                    if (calls[j].kind == Kind::SyncfsEnd)
                        return true;
        }
        if (!journaled)
            return false;
        // The data waited for; the metadata goes in order with the rest.
        bool waited = !data;
        for (std::size_t i = last + 1; i < cutoff && !waited; ++i)
            waited = calls[i].kind == Kind::DataSynced && calls[i].inode == inode;
        return waited;
    }

    // Checks the order at the swap of the change after the last mark,
    // which flushes the whole file system once when `whole`, else never.
    static void expect_durable_at_swap(bool whole = false)
    {
        std::size_t begin, cutoff;
        std::vector<Call> calls = stop(begin, cutoff);
        ASSERT_LT(cutoff, calls.size()) << "no swap after the mark";
        std::size_t whole_flushes = 0, waits = 0;
        for (std::size_t i = begin; i < cutoff; ++i) {
            whole_flushes += calls[i].kind == Kind::SyncfsBegin;
            waits += calls[i].kind == Kind::Fsync || calls[i].kind == Kind::DataSynced;
        }
        EXPECT_EQ(whole_flushes, whole ? 1u : 0u) << "flushes of the whole file system";
        if (whole) {
            EXPECT_EQ(waits, 0u) << "members flushed besides the whole file system";
        }

        std::map<Inode, std::string> needed = g_rec.at_swap;
        // The old directory, gone after the commit: the marker went into
        // it, to be found after a power loss.
        needed[calls[cutoff].inode] = "the old directory";
        std::map<Inode, std::pair<std::size_t, bool>> last; // index, data written
        for (std::size_t i = 0; i < cutoff; ++i)
            if (calls[i].kind == Kind::Change || calls[i].kind == Kind::Write) {
                auto &entry = last[calls[i].inode];
                entry.first = i;
                entry.second = entry.second || calls[i].kind == Kind::Write;
            }
        const bool journaled = g_rec.pretend == kJournaled;
        std::size_t checked = 0;
        for (const auto &[inode, at] : last) {
            auto name = needed.find(inode);
            if (name == needed.end())
                continue;
            ++checked;
            EXPECT_TRUE(durable(calls, inode, at.first, at.second, cutoff, journaled))
                << name->second << (at.second ? " (written)" : "") << " not durable at the swap";
        }
        EXPECT_GT(checked, 10u);
        // The swap's end: the marker's removal flushed after the last
        // rename.
        std::size_t last_rename = cutoff;
        for (std::size_t i = cutoff; i < calls.size(); ++i)
            if (calls[i].kind == Kind::Rename && calls[i].to == "/zarvane/usr/links/1000")
                last_rename = i;
        // The next change of the old directory is the marker's removal;
        // the trees leave it (renames) only once that is flushed.
        const Inode old_inode = calls[cutoff].inode;
        std::size_t removal = calls.size();
        for (std::size_t i = last_rename + 1; i < calls.size() && removal == calls.size(); ++i)
            if (calls[i].kind == Kind::Change && calls[i].inode == old_inode)
                removal = i;
        bool ended = false;
        for (std::size_t i = removal + 1; i < calls.size() && calls[i].kind != Kind::Rename; ++i)
            ended = ended || (calls[i].kind == Kind::Fsync && calls[i].inode == old_inode);
        EXPECT_TRUE(ended) << "the marker's removal is not flushed before the trees leave";
    }

    std::string base_, tool_, extra_;
};

} // namespace

TEST_P(CommitDurability, AChangeFromTheSpareFlushesWhatItAndTheSpareWrote)
{
    // The spare the last commit left, then a merge and an update from it.
    mark();
    ASSERT_EQ(change({tool_}), ZV_CHANGE_OK);
    expect_durable_at_swap();

    // The spare that change left, brought up to date while recorded.
    g_rec.on = true;
    mark();
    ASSERT_EQ(change({}, {"base"}), ZV_CHANGE_OK);
    expect_durable_at_swap();
}

TEST_P(CommitDurability, AStageAbortedBackIntoTheSpareIsDurableForTheNextChange)
{
    zv_context stage;
    ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), 0);
    ASSERT_EQ(zv_defer_index_rebuild(&stage), 0);
    ASSERT_EQ(zv_install_pkg(&stage, extra_.c_str()), 0);
    ASSERT_EQ(zv_remove_pkg(&stage, "base", "core"), 0);
    ASSERT_EQ(zv_abort_transaction(&stage), 0);
    mark();
    ASSERT_EQ(change({tool_}), ZV_CHANGE_OK);
    expect_durable_at_swap();
}

TEST_P(CommitDurability, AChangeOfManyFilesIsDurableAtTheSwap)
{
    // One file more than the ordered journal flushes file by file.
    std::vector<std::string> files;
    for (unsigned long i = 0; i <= zv::txn::kWholeFsAbove; ++i)
        files.push_back("usr/share/many/" + std::to_string(i % 16) + "/f" + std::to_string(i));
    const std::string many = package("many", "1.0.0", files);
    mark();
    ASSERT_EQ(change({many}), ZV_CHANGE_OK);
    expect_durable_at_swap(g_rec.pretend == kJournaled);
}

INSTANTIATE_TEST_SUITE_P(Ways, CommitDurability, ::testing::Bool(),
                         [](const auto &way) { return way.param ? "OneJournal" : "EachInode"; });

TEST(CommitDurabilityOfTheWrittenApi, ACommitThatCannotNameWhatItWroteFlushesTheFileSystem)
{
    make_user_istore();
    zv_context stage;
    ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), 0);
    add_version(stage.store, "core", "hand", "1.0.0", {{"usr/bin/hand", "hand"}});
    ASSERT_EQ(zv_rebuild_index(&stage), 0);
    g_rec.pretend = kEachInode;
    g_rec.calls.clear();
    g_rec.on = true;
    ASSERT_EQ(zv_commit_transaction(&stage), 0);
    g_rec.on = false;
    g_rec.pretend = 0;
    bool begun = false, synced = false;
    for (const Call &c : g_rec.calls) {
        if (c.kind == Kind::Rename && c.to == kOldIndex)
            break;
        begun = begun || c.kind == Kind::SyncfsBegin;
        synced = synced || (begun && c.kind == Kind::SyncfsEnd);
    }
    EXPECT_TRUE(synced);
}

TEST(CommitDurabilityOnTmpfs, NothingIsFlushedWhereNothingSurvivesAPowerLoss)
{
    make_user_istore();
    const std::string base = package("base", "1.0.0", {"usr/bin/base", "usr/share/base/a"});
    const std::string tool = package("tool", "2.0.0", {"usr/bin/tool", "etc/tool/tool.conf"});
    g_rec.calls.clear();
    g_rec.flushes = 0;
    g_rec.on = true;
    // Every way a commit flushes elsewhere: a first change, which mirrors
    // the live trees and leaves the spare; changes from the spare; a
    // stage aborted back into it; a commit of the written API, which
    // cannot name what it wrote.
    EXPECT_EQ(change({base}), ZV_CHANGE_OK);
    EXPECT_EQ(change({tool}), ZV_CHANGE_OK);
    zv_context stage;
    ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), 0);
    ASSERT_EQ(zv_remove_pkg(&stage, "base", "core"), 0);
    ASSERT_EQ(zv_abort_transaction(&stage), 0);
    EXPECT_EQ(change({}, {"base"}), ZV_CHANGE_OK);
    EXPECT_TRUE(is_dir("/zarvane/usr/spare/1000/store")) << "no spare: its flush was not reached";
    ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), 0);
    add_version(stage.store, "core", "hand", "1.0.0", {{"usr/bin/hand", "hand"}});
    ASSERT_EQ(zv_rebuild_index(&stage), 0);
    EXPECT_EQ(zv_commit_transaction(&stage), 0);
    g_rec.on = false;
    EXPECT_EQ(g_rec.flushes, 0u);
}
