// Entry point of every test binary: check that we are root, enter a private
// mount namespace, and give each test fresh tmpfs mounts on /zarvane, /tmp
// and the repository client's system directories. A binary that cannot
// build its sandbox fails; it never runs a test against the host's.
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/sandbox.h"

namespace {

[[noreturn]] void refuse(const char *what)
{
    std::fprintf(stderr, "zarvane tests: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void mount_fresh(const char *path)
{
    if (::mount("zvtest", path, "tmpfs", 0, "mode=0755") != 0)
        refuse("cannot mount a tmpfs for the test");
}

// The repository client's system configuration, cache and state: a test
// that runs zvget as root without --config (or zvd, for a user) reads and
// writes these, never the host's.
constexpr const char *kClientDirs[] = {"/etc/zarvane", "/var/cache/zarvane", "/var/lib/zarvane"};

// Each test starts on fresh file systems, and whatever the test mounted
// on top goes away with them.
class FreshMounts : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override
    {
        if (::chdir("/") != 0)
            refuse("chdir /");
        mount_fresh("/zarvane");
        mount_fresh("/tmp");
        for (const char *dir : kClientDirs) {
            // A mount point made empty on the host when missing, as
            // /zarvane is.
            if (::mkdir(dir, 0755) != 0 && errno != EEXIST)
                refuse("cannot make a mount point for the test");
            mount_fresh(dir);
        }
    }
    void OnTestEnd(const testing::TestInfo &) override
    {
        if (::chdir("/") != 0)
            refuse("chdir /");
        for (const char *dir : kClientDirs)
            ::umount2(dir, MNT_DETACH);
        ::umount2("/tmp", MNT_DETACH);
        ::umount2("/zarvane", MNT_DETACH);
    }
};

// A checkout below /tmp puts the build directory under the tmpfs that each
// test mounts on /tmp. A detached copy of its mount is taken before the
// first test, and keep_build_dir_visible() attaches a clone of it at the
// same path inside a test's fresh /tmp.
int g_build_tree = -1;
std::string g_build_dir;

void take_build_dir()
{
    const char *build = std::getenv("ZV_BUILD_DIR");
    char real[PATH_MAX];
    if (!build || !::realpath(build, real) || std::strncmp(real, "/tmp/", 5) != 0)
        return;
    g_build_tree = static_cast<int>(::syscall(SYS_open_tree, AT_FDCWD, real,
                                              OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
    if (g_build_tree < 0)
        refuse("cannot keep the build directory below /tmp visible to the tests");
    g_build_dir = real;
}

bool listing_only(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (listing_only(argc, argv))
        return RUN_ALL_TESTS();

    if (::geteuid() != 0) {
        std::fprintf(stderr,
                     "zarvane tests must run as root: they work on /zarvane inside a private "
                     "mount namespace (run them with sudo). No test was run.\n");
        return 1;
    }
    // The expected output of the tests is the plain one: a developer's own
    // NO_COLOR would change the library's marks.
    ::unsetenv("NO_COLOR");
    // A tool run without root talks to zvd: in a test, only to the one the
    // test starts in its own /tmp, never to the host's.
    ::setenv("ZV_SOCKET", "/tmp/zvd.socket", 1);
    if (::unshare(CLONE_NEWNS) != 0)
        refuse("cannot enter a private mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        refuse("cannot make the mounts private");
    // The mount point itself has to exist on the host; it stays empty there.
    if (::mkdir("/zarvane", 0755) != 0 && errno != EEXIST)
        refuse("cannot create the /zarvane mount point");

    take_build_dir();
    testing::UnitTest::GetInstance()->listeners().Append(new FreshMounts);
    return RUN_ALL_TESTS();
}

void zvtest::keep_build_dir_visible()
{
    if (g_build_tree < 0)
        return;
    zvtest::mkdirs(g_build_dir);
    int clone = static_cast<int>(::syscall(SYS_open_tree, g_build_tree, "",
                                           OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH |
                                               AT_RECURSIVE));
    if (clone < 0 || ::syscall(SYS_move_mount, clone, "", AT_FDCWD, g_build_dir.c_str(),
                               MOVE_MOUNT_F_EMPTY_PATH) != 0)
        refuse("cannot attach the build directory inside the test's /tmp");
    ::close(clone);
}
