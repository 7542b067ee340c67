// A checked restore is durable before any of its trees appears: after a
// power loss at any moment the istore is absent or whole, never a tree in
// place whose files the disk does not hold yet. A killed process leaves
// its writes in the page cache for the next one, so the crash tests
// cannot show this; here the calls of a restore are recorded in order
// instead (every change to the unpacked trees and to the marker, every
// flush from its start to its end, the renames), and the order is what a
// power loss needs: a flush of the file system that begins after the
// last change to the trees and ends before the first of them moves, and
// the marker flushed, file and name, before that too.
//
// The flushes that run ahead while the trees are made whole are a head
// start only: when they fail, the restore is as durable and as whole; when
// the last one fails, nothing moves.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <dlfcn.h>

#include "base/unique_fd.h"
#include "support/restore_helpers.h"
#include "support/sandbox.h"
#include "zarvane_check.h"

using namespace zvtest;

namespace {

enum class Kind { Change, Rename, SyncfsBegin, SyncfsEnd, Fsync };

struct Call {
    Kind kind;
    std::string path;     // the entry changed, renamed from, or flushed
    std::string new_path; // a rename's destination
    dev_t dev = 0;        // the file system it is on
};

// Which flushes of the whole file system fail.
enum class FailSyncfs { None, OffTheCallersThread, OnTheCallersThread };

struct Recorder {
    std::mutex mutex;
    std::vector<Call> calls;
    std::atomic<bool> on{false};
    FailSyncfs fail = FailSyncfs::None;
    std::atomic<int> failed{0};
};

Recorder g_rec;

template <class Fn>
Fn real(const char *name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

std::string path_of_fd(int fd)
{
    if (fd == AT_FDCWD)
        return "";
    char link[64], text[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, text, sizeof text - 1);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "?";
}

std::string path_at(int dirfd, const char *name)
{
    if (!name || !*name)
        return path_of_fd(dirfd);
    if (name[0] == '/' || dirfd == AT_FDCWD)
        return name;
    return path_of_fd(dirfd) + "/" + name;
}

dev_t dev_of_fd(int fd)
{
    struct stat st;
    return fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_dev : 0;
}

void record(Call call)
{
    std::lock_guard lock(g_rec.mutex);
    g_rec.calls.push_back(std::move(call));
}

// Records the change of `path` (on the file system of `fd`) once made.
template <class R>
R changed(R result, int fd, std::string path)
{
    if (g_rec.on && result >= 0)
        record(Call{Kind::Change, std::move(path), "", dev_of_fd(fd)});
    return result;
}

bool on_callers_thread()
{
    return ::gettid() == ::getpid();
}

} // namespace

extern "C" {

ssize_t write(int fd, const void *buf, size_t count)
{
    static auto fn = real<ssize_t (*)(int, const void *, size_t)>("write");
    ssize_t n = fn(fd, buf, count);
    return g_rec.on ? changed(n, fd, path_of_fd(fd)) : n;
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    static auto fn = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    ssize_t n = fn(fd, buf, count, offset);
    return g_rec.on ? changed(n, fd, path_of_fd(fd)) : n;
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset)
{
    static auto fn = real<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    ssize_t n = fn(fd, buf, count, offset);
    return g_rec.on ? changed(n, fd, path_of_fd(fd)) : n;
}

int ftruncate(int fd, off_t length) noexcept
{
    static auto fn = real<int (*)(int, off_t)>("ftruncate");
    int rc = fn(fd, length);
    return g_rec.on ? changed(rc, fd, path_of_fd(fd)) : rc;
}

int fchown(int fd, uid_t uid, gid_t gid) noexcept
{
    static auto fn = real<int (*)(int, uid_t, gid_t)>("fchown");
    int rc = fn(fd, uid, gid);
    return g_rec.on ? changed(rc, fd, path_of_fd(fd)) : rc;
}

int fchownat(int dirfd, const char *name, uid_t uid, gid_t gid, int flags) noexcept
{
    static auto fn = real<int (*)(int, const char *, uid_t, gid_t, int)>("fchownat");
    int rc = fn(dirfd, name, uid, gid, flags);
    return g_rec.on ? changed(rc, dirfd, path_at(dirfd, name)) : rc;
}

int fchmod(int fd, mode_t mode) noexcept
{
    static auto fn = real<int (*)(int, mode_t)>("fchmod");
    int rc = fn(fd, mode);
    return g_rec.on ? changed(rc, fd, path_of_fd(fd)) : rc;
}

int mkdirat(int dirfd, const char *name, mode_t mode) noexcept
{
    static auto fn = real<int (*)(int, const char *, mode_t)>("mkdirat");
    int rc = fn(dirfd, name, mode);
    return g_rec.on ? changed(rc, dirfd, path_at(dirfd, name)) : rc;
}

int symlinkat(const char *target, int dirfd, const char *name) noexcept
{
    static auto fn = real<int (*)(const char *, int, const char *)>("symlinkat");
    int rc = fn(target, dirfd, name);
    return g_rec.on ? changed(rc, dirfd, path_at(dirfd, name)) : rc;
}

int unlinkat(int dirfd, const char *name, int flags) noexcept
{
    static auto fn = real<int (*)(int, const char *, int)>("unlinkat");
    // Named before it goes.
    std::string path = g_rec.on ? path_at(dirfd, name) : "";
    int rc = fn(dirfd, name, flags);
    return g_rec.on ? changed(rc, dirfd, std::move(path)) : rc;
}

int renameat(int fd1, const char *from, int fd2, const char *to) noexcept
{
    static auto fn = real<int (*)(int, const char *, int, const char *)>("renameat");
    std::string old_path = g_rec.on ? path_at(fd1, from) : "";
    std::string new_path = g_rec.on ? path_at(fd2, to) : "";
    int rc = fn(fd1, from, fd2, to);
    if (g_rec.on && rc == 0)
        record(Call{Kind::Rename, std::move(old_path), std::move(new_path), dev_of_fd(fd2)});
    return rc;
}

int syncfs(int fd) noexcept
{
    static auto fn = real<int (*)(int)>("syncfs");
    if (!g_rec.on)
        return fn(fd);
    const bool fails = (g_rec.fail == FailSyncfs::OnTheCallersThread && on_callers_thread()) ||
                       (g_rec.fail == FailSyncfs::OffTheCallersThread && !on_callers_thread());
    if (fails) {
        ++g_rec.failed;
        errno = EIO;
        return -1;
    }
    record(Call{Kind::SyncfsBegin, path_of_fd(fd), "", dev_of_fd(fd)});
    int rc = fn(fd);
    if (rc == 0)
        record(Call{Kind::SyncfsEnd, path_of_fd(fd), "", dev_of_fd(fd)});
    return rc;
}

int fsync(int fd)
{
    static auto fn = real<int (*)(int)>("fsync");
    int rc = fn(fd);
    if (g_rec.on && rc == 0)
        record(Call{Kind::Fsync, path_of_fd(fd), "", dev_of_fd(fd)});
    return rc;
}

} // extern "C"

namespace {

bool in_private_dir(const std::string &path)
{
    return path.rfind("/zarvane/usr/.restore-1000-", 0) == 0;
}

// The unpacked trees: "<private directory>/t/...".
bool in_unpacked_trees(const std::string &path)
{
    return in_private_dir(path) && path.find("/t/") != std::string::npos;
}

bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool is_live_tree(const std::string &path)
{
    for (const char *tree : {"index", "store", "links"})
        if (path == std::string("/zarvane/usr/") + tree + "/1000")
            return true;
    return false;
}

class RestoreDurability : public testing::Test {
protected:
    void SetUp() override
    {
        back_up_an_istore(4, 6);
        ASSERT_EQ(restore(), ZV_CHECKED_RESTORE_OK);
        whole_ = restored_state();
        remove_istore();
    }

    void TearDown() override
    {
        g_rec.on = false;
        g_rec.fail = FailSyncfs::None;
    }

    static void remove_istore()
    {
        ASSERT_EQ(std::system("rm -rf /zarvane/usr/index/1000 /zarvane/usr/store/1000 "
                              "/zarvane/usr/links/1000 /zarvane/usr/.restore-1000-*"),
                  0);
    }

    static int restore(std::string *message = nullptr)
    {
        zv::UniqueFd fd(::open(kRestoreBackup.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd)
            return 100;
        char *text = nullptr;
        int rc = zv_restore_checked(1000, fd.get(), nullptr, nullptr, nullptr, &text);
        if (message)
            *message = text ? text : "";
        std::free(text);
        return rc;
    }

    // The restore with its calls recorded.
    static std::vector<Call> recorded_restore(FailSyncfs fail, int &result, std::string &message)
    {
        {
            std::lock_guard lock(g_rec.mutex);
            g_rec.calls.clear();
        }
        g_rec.fail = fail;
        g_rec.failed = 0;
        g_rec.on = true;
        result = restore(&message);
        g_rec.on = false;
        std::lock_guard lock(g_rec.mutex);
        return g_rec.calls;
    }

    // Checks the order a power loss needs, up to the first tree that moves.
    static void expect_durable_before_placing(const std::vector<Call> &calls)
    {
        std::size_t first_move = calls.size();
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (calls[i].kind == Kind::Rename && is_live_tree(calls[i].new_path)) {
                first_move = i;
                break;
            }
        ASSERT_LT(first_move, calls.size()) << "no tree moved into place";

        std::size_t last_change = 0, changes = 0;
        dev_t dev = 0;
        for (std::size_t i = 0; i < first_move; ++i)
            if ((calls[i].kind == Kind::Change || calls[i].kind == Kind::Rename) &&
                in_unpacked_trees(calls[i].path)) {
                last_change = i;
                dev = calls[i].dev;
                ++changes;
            }
        // Each file written, each directory and link made.
        EXPECT_GT(changes, 50u);
        bool flushed = false;
        for (std::size_t begin = last_change + 1; begin < first_move && !flushed; ++begin) {
            if (calls[begin].kind != Kind::SyncfsBegin || calls[begin].dev != dev)
                continue;
            for (std::size_t end = begin + 1; end < first_move && !flushed; ++end)
                flushed = calls[end].kind == Kind::SyncfsEnd && calls[end].dev == dev &&
                          calls[end].path == calls[begin].path;
        }
        EXPECT_TRUE(flushed) << "no flush of the trees' file system after their last change ("
                             << calls[last_change].path << ") and before the first tree moved";

        // The marker: written, flushed, named, and its name flushed.
        std::size_t written = 0, file_flushed = 0, named = 0, name_flushed = 0;
        for (std::size_t i = 0; i < first_move; ++i) {
            const Call &c = calls[i];
            if (c.kind == Kind::Change && ends_with(c.path, "/placing.new"))
                written = i;
            else if (c.kind == Kind::Fsync && ends_with(c.path, "/placing.new") && written)
                file_flushed = i;
            else if (c.kind == Kind::Rename && ends_with(c.new_path, "/placing") && file_flushed)
                named = i;
            else if (c.kind == Kind::Fsync && named && in_private_dir(c.path) &&
                     c.path.find('/', std::string("/zarvane/usr/").size()) == std::string::npos)
                name_flushed = i;
        }
        EXPECT_GT(written, last_change);
        EXPECT_GT(file_flushed, written);
        EXPECT_GT(named, file_flushed);
        EXPECT_GT(name_flushed, named);
    }

    Restored whole_;
};

} // namespace

TEST_F(RestoreDurability, EveryChangeIsFlushedBeforeTheFirstTreeMoves)
{
    int result = 0;
    std::string message;
    std::vector<Call> calls = recorded_restore(FailSyncfs::None, result, message);
    ASSERT_EQ(result, ZV_CHECKED_RESTORE_OK) << message;
    expect_durable_before_placing(calls);
    EXPECT_EQ(restored_state(), whole_);
}

TEST_F(RestoreDurability, AFailedEarlyFlushChangesNothingAFailedLastOneMovesNothing)
{
    int result = 0;
    std::string message;
    std::vector<Call> calls = recorded_restore(FailSyncfs::OffTheCallersThread, result, message);
    ASSERT_EQ(result, ZV_CHECKED_RESTORE_OK) << message;
    std::printf("early flushes failed: %d\n", g_rec.failed.load());
    expect_durable_before_placing(calls);
    EXPECT_EQ(restored_state(), whole_);
    EXPECT_TRUE(restore_leftovers().empty());
    remove_istore();

    calls = recorded_restore(FailSyncfs::OnTheCallersThread, result, message);
    EXPECT_EQ(result, ZV_CHECKED_RESTORE_FAILED);
    EXPECT_EQ(message, "Cannot restore the istore of uid 1000: the restore cannot be made durable "
                       "(Input/output error)");
    EXPECT_GE(g_rec.failed.load(), 1);
    for (const Call &c : calls)
        EXPECT_FALSE(c.kind == Kind::Rename && is_live_tree(c.new_path)) << c.new_path;
    EXPECT_TRUE(istore_absent());
    EXPECT_TRUE(restore_leftovers().empty());
}
