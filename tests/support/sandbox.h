// Test sandbox and helpers. Every test binary runs as root in a private
// mount namespace; each test gets a fresh tmpfs on /zarvane and on /tmp,
// so nothing a test does reaches the host's /zarvane or /tmp.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zvtest {

// What a piece of code wrote to standard output and standard error
// (descriptors 1 and 2; stdio is flushed before and after).
struct Captured {
    std::string out;
    std::string err;
};
Captured capture(const std::function<void()> &fn);

// Everything a descriptor holds, read from its start (a memfd or a file).
std::string slurp_fd(int fd);

// Runs fn in a forked child and returns its exit status (fn's result), or
// -1 when the child died by a signal. The child never returns to gtest.
int run_in_child(const std::function<int()> &fn);

// In a forked child: standard output and error to /dev/null, then exec of
// `path`; exit 127 when it cannot run. Allocates nothing, so that a child
// forked beside other threads may call it.
[[noreturn]] void exec_silenced(const char *path, char *const argv[], char *const envp[]);

// Runs fn in a child with the given uid and gid (groups dropped).
int run_as(uid_t uid, gid_t gid, const std::function<int()> &fn);

// Mounts a fresh tmpfs at `path` (created if missing); `options` such as
// "size=64k". Unmounted with the rest of the test's mounts.
void mount_tmpfs(const std::string &path, const std::string &options = "");
// Makes the mount at `path` read-only (remount) or bind-mounts `path` onto
// itself read-only when it is not a mount point.
void make_read_only(const std::string &path);

// Makes the build directory ($ZV_BUILD_DIR) visible again inside this
// test's fresh /tmp when the checkout lies below /tmp, so that tests can
// run the built tools. Does nothing otherwise.
void keep_build_dir_visible();

// Small file helpers; they abort the test on failure.
void write_file(const std::string &path, const std::string &contents, mode_t mode = 0644);
std::string read_file(const std::string &path);
bool exists(const std::string &path);         // lstat succeeds
bool is_dir(const std::string &path);          // lstat: a directory
bool is_symlink(const std::string &path);
std::string link_target(const std::string &path);
mode_t mode_of(const std::string &path);       // permission bits, lstat
uid_t owner_of(const std::string &path);       // lstat
ino_t inode_of(const std::string &path);
nlink_t links_of(const std::string &path);
// Every entry name of a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string &path);
// Every path below `root` (relative, sorted), directories with a trailing
// "/", symbolic links as "name -> target".
std::vector<std::string> tree(const std::string &root);
void mkdirs(const std::string &path, mode_t mode = 0755);

} // namespace zvtest
