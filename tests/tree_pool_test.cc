// The mirror and the removal on several cores give exactly what they give
// on one: the same trees, names, owners, modes and link targets, the same
// entries left behind, the same failures.
#include <gtest/gtest.h>
#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/one_core.h"
#include "support/sandbox.h"
#include "base/tree.h"
#include "base/worker_threads.h"

namespace {

std::atomic<int> g_threads_started{0};
// Set: no thread can be started.
std::atomic<bool> g_refuse_threads{false};

} // namespace

// Interposed for this binary (the library is linked in statically): the
// threads the walks start are counted, so that a run meant to be threaded
// is known to be.
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                              void *(*start)(void *), void *arg)
{
    using Fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "pthread_create"));
    g_threads_started.fetch_add(1);
    if (g_refuse_threads)
        return EAGAIN;
    return real(thread, attr, start, arg);
}

using namespace zvtest;

namespace {

namespace fs = std::filesystem;

// Runs fn in a child, on one core or on all this process has. Returns
// fn's result, or 200 + the number of threads started when `threaded`
// does not match whether any was.
int run_on(bool threaded, const std::function<int()> &fn)
{
    return run_in_child([&] {
        if (!threaded && !pin_to_one_core())
            return 100;
        g_threads_started = 0;
        int rc = fn();
        if ((g_threads_started > 0) != threaded)
            return 200 + std::min(g_threads_started.load(), 50);
        return rc;
    });
}

// Many directories side by side with files, hidden entries, links (one
// dangling, one to a directory), varied modes and owners, and a chain
// deeper than a walk keeps descriptors for, with work beside it at every
// level.
void make_sample(const std::string &top)
{
    mkdirs(top);
    for (int p = 0; p < 24; ++p) {
        std::string pkg = top + "/p" + std::to_string(p);
        mkdirs(pkg);
        ::chmod(pkg.c_str(), 0700 | ((p % 8) << 3));
        for (int s = 0; s < 4; ++s) {
            std::string sub = pkg + "/s" + std::to_string(s);
            mkdirs(sub + "/.hd");
            for (int f = 0; f < 4; ++f)
                write_file(sub + "/f" + std::to_string(f), "data", 0600 | (f << 6));
            write_file(sub + "/.hidden", "h");
            write_file(sub + "/.hd/inner", "i");
            ASSERT_EQ(::symlink("f0", (sub + "/link").c_str()), 0);
            ASSERT_EQ(::symlink("../gone", (sub + "/dangling").c_str()), 0);
            ASSERT_EQ(::symlink(".hd", (sub + "/dirlink").c_str()), 0);
            ASSERT_EQ(::lchown((sub + "/f1").c_str(), 1000, 1000), 0);
            ASSERT_EQ(::lchown((sub + "/link").c_str(), 1000, 1000), 0);
        }
    }
    std::string level = top + "/chain";
    for (int d = 0; d < 40; ++d) {
        mkdirs(level + "/side");
        write_file(level + "/side/f", "s");
        write_file(level + "/f", "c");
        level += "/d";
    }
    mkdirs(level);
    write_file(level + "/leaf", "leaf");
}

// Every entry below `top`: path, type and mode bits, owner, link target,
// and for everything but directories the inode (a mirror shares them).
std::vector<std::string> signature(const std::string &top, bool with_inodes)
{
    std::vector<std::string> out;
    for (const auto &entry : fs::recursive_directory_iterator(top)) {
        struct stat st;
        EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
        std::string line = fs::relative(entry.path(), top).string() + " " +
                           std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                           std::to_string(st.st_gid);
        if (S_ISLNK(st.st_mode))
            line += " -> " + fs::read_symlink(entry.path()).string();
        if (with_inodes && !S_ISDIR(st.st_mode))
            line += " #" + std::to_string(st.st_ino);
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class TreePool : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (zv::usable_cores() < 2)
            GTEST_SKIP() << "one core: every walk runs alone";
    }
};

} // namespace

TEST_F(TreePool, MirrorGivesTheSerialResult)
{
    make_sample("/zarvane/src");
    const std::vector<std::string> source = signature("/zarvane/src", true);
    for (bool threaded : {false, true}) {
        std::string dst = threaded ? "/zarvane/threaded" : "/zarvane/serial";
        mkdirs(dst);
        EXPECT_EQ(run_on(threaded, [&] { return hardlink_tree("/zarvane/src", dst.c_str()); }), 0)
            << dst;
    }
    // With no thread to be had, the caller does the work.
    mkdirs("/zarvane/refused");
    EXPECT_EQ(run_on(true, [] {
                  g_refuse_threads = true;
                  return hardlink_tree("/zarvane/src", "/zarvane/refused");
              }),
              0);
    // Files and links are the source's own; directories are made alike.
    EXPECT_EQ(signature("/zarvane/threaded", true), source);
    EXPECT_EQ(signature("/zarvane/refused", true), source);
    EXPECT_EQ(signature("/zarvane/threaded", false), signature("/zarvane/serial", false));
}

// The descriptors a caller holds are not there for the workers: one that
// holds most of its limit gets fewer workers, not EMFILE.
TEST_F(TreePool, ACallerHoldingMostOfItsDescriptorsStillMirrors)
{
    make_sample("/zarvane/src");
    mkdirs("/zarvane/crowded");
    EXPECT_EQ(run_in_child([] {
                  struct rlimit fds;
                  if (::getrlimit(RLIMIT_NOFILE, &fds) != 0)
                      return 100;
                  fds.rlim_cur = 300;
                  if (::setrlimit(RLIMIT_NOFILE, &fds) != 0)
                      return 101;
                  // Descriptors up to 250 held: room for one walk of the
                  // deep chain, not for several.
                  for (int fd = 0; fd < 250;)
                      if ((fd = ::open("/dev/null", O_RDONLY)) < 0)
                          return 103;
                  return hardlink_tree("/zarvane/src", "/zarvane/crowded") == 0 ? 0 : 102;
              }),
              0);
    EXPECT_EQ(signature("/zarvane/crowded", true), signature("/zarvane/src", true));
}

// Every entry goes but those that cannot (a mount point), which keep
// their directories, and a directory of the tree left behind is the same
// whichever walk met it.
TEST_F(TreePool, RemovalLeavesWhatTheSerialOneLeaves)
{
    for (bool threaded : {false, true}) {
        std::string top = threaded ? "/zarvane/threaded" : "/zarvane/serial";
        make_sample(top);
        mount_tmpfs(top + "/p7/s2/.hd/busy");
        mount_tmpfs(top + "/chain/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/side/busy");
        EXPECT_EQ(run_on(threaded, [&] { return zv_rmdir_recursive(top.c_str()) == -1 ? 0 : 1; }), 0)
            << top;
    }
    const std::vector<std::string> left = signature("/zarvane/serial", false);
    EXPECT_EQ(left.size(), 4u + 23u) << ::testing::PrintToString(left);
    EXPECT_EQ(signature("/zarvane/threaded", false), left);

    for (const char *top : {"/zarvane/serial", "/zarvane/threaded"}) {
        ::umount2((std::string(top) + "/p7/s2/.hd/busy").c_str(), 0);
        ::umount2((std::string(top) + "/chain/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/side/busy").c_str(), 0);
    }
    make_sample("/zarvane/threaded/p7/again");
    EXPECT_EQ(run_on(true, [] { return zv_rmdir_recursive("/zarvane/threaded"); }), 0);
    EXPECT_FALSE(exists("/zarvane/threaded"));
}

// A link that cannot be made deep in a subtree another worker took ends
// the whole mirror, with that failure's errno.
TEST_F(TreePool, FailureInAnyWorkerEndsTheMirror)
{
    make_sample("/zarvane/src");
    mkdirs("/zarvane/dst/p19/s3");
    mount_tmpfs("/zarvane/dst/p19/s3");
    EXPECT_EQ(run_on(true, [] {
                  errno = 0;
                  return hardlink_tree("/zarvane/src", "/zarvane/dst") == -1 && errno == EXDEV ? 0 : 1;
              }),
              0);
    ::umount2("/zarvane/dst/p19/s3", 0);
}
