/*
 * Runs test code with its output caught or in a forked child, sets up mounts, and writes and
 * inspects files. Steps a test cannot go on without end in die(), while the predicates built on
 * lstat answer false instead. The inspection helpers build on one another: tree() walks through
 * list_dir(), and file contents and captured output are both read by slurp_fd().
 */
#include "support/sandbox.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace zvtest {
std::string slurp_fd(int fd)
{
    // Writing leaves the offset at the end of the file, so without the rewind a descriptor just
    // written to would read as empty. A read error ends the loop as end of file does, and what was
    // read so far is returned.
    std::string out;
    ::lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

namespace {

// Aborting raises a signal, so a failure inside run_in_child() reaches the parent as -1.
[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "test helper failed: %s: %s\n", what.c_str(), std::strerror(errno));
    std::abort();
}

} // namespace

Captured capture(const std::function<void()> &fn)
{
    // Text still buffered from before would otherwise land in the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    int out = ::memfd_create("zv-stdout", MFD_CLOEXEC);
    int err = ::memfd_create("zv-stderr", MFD_CLOEXEC);
    int saved_out = ::dup(1), saved_err = ::dup(2);
    if (out < 0 || err < 0 || saved_out < 0 || saved_err < 0)
        die("capture");
    ::dup2(out, 1);
    ::dup2(err, 2);
    fn();
    // fn's buffered text has to go out while 1 and 2 still point at the memory files.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    Captured c{slurp_fd(out), slurp_fd(err)};
    ::close(out);
    ::close(err);
    return c;
}

void exec_silenced(const char *path, char *const argv[], char *const envp[])
{
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execve(path, argv, envp);
    ::_exit(127);
}

int run_in_child(const std::function<int()> &fn)
{
    // The child inherits a copy of unflushed stdio buffers and flushes them itself, so pending
    // text would appear twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        int rc = fn();
        // _exit runs no exit handlers and flushes nothing, so fn's output is pushed out by hand.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(rc);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Only the low 8 bits of fn's result survive: 256 comes back as 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_as(uid_t uid, gid_t gid, const std::function<int()> &fn)
{
    return run_in_child([&] {
        // setuid comes last because dropping root first would take away the right to change
        // groups. A failure gives 126, which looks the same as fn returning 126.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            return 126;
        return fn();
    });
}

void mount_tmpfs(const std::string &path, const std::string &options)
{
    ::mkdir(path.c_str(), 0755);
    if (::mount("zvtest", path.c_str(), "tmpfs", 0, options.empty() ? nullptr : options.c_str()) != 0)
        die("mount tmpfs " + path);
}

void make_read_only(const std::string &path)
{
    if (::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0)
        return;
    // A bind mount ignores MS_RDONLY when it is created, so read-only takes a second, remounting
    // call.
    if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        die("read-only mount " + path);
}

void write_file(const std::string &path, const std::string &contents, mode_t mode)
{
    // The umask trims the mode given here and an existing file keeps its old one, hence the fchmod
    // after writing.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        die("open " + path);
    if (::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()))
        die("write " + path);
    ::fchmod(fd, mode);
    ::close(fd);
}

std::string read_file(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die("open " + path);
    std::string s = slurp_fd(fd);
    ::close(fd);
    return s;
}

bool exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

static struct stat lstat_or_die(const std::string &path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        die("lstat " + path);
    return st;
}

bool is_dir(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_symlink(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string link_target(const std::string &path)
{
    char buf[4096];
    // readlink adds no terminator, so the length comes from n; a target over 4095 bytes is cut.
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0)
        die("readlink " + path);
    return std::string(buf, static_cast<size_t>(n));
}

// The mask drops the file type but keeps setuid, setgid and sticky: 041777 gives 01777.
mode_t mode_of(const std::string &path) { return lstat_or_die(path).st_mode & 07777; }
uid_t owner_of(const std::string &path) { return lstat_or_die(path).st_uid; }
ino_t inode_of(const std::string &path) { return lstat_or_die(path).st_ino; }
nlink_t links_of(const std::string &path) { return lstat_or_die(path).st_nlink; }

std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(path.c_str());
    if (!dir)
        die("opendir " + path);
    while (struct dirent *e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Names are sorted within each directory, and a directory's contents directly follow it: "a/",
// "a/x", then "a-b". Links are listed but not entered, so a link cycle cannot cause endless
// recursion.
static void tree_into(const std::string &root, const std::string &rel, std::vector<std::string> &out)
{
    for (const std::string &name : list_dir(rel.empty() ? root : root + "/" + rel)) {
        std::string r = rel.empty() ? name : rel + "/" + name;
        std::string full = root + "/" + r;
        if (is_symlink(full)) {
            out.push_back(r + " -> " + link_target(full));
        } else if (is_dir(full)) {
            out.push_back(r + "/");
            tree_into(root, r, out);
        } else {
            out.push_back(r);
        }
    }
}

std::vector<std::string> tree(const std::string &root)
{
    std::vector<std::string> out;
    tree_into(root, "", out);
    return out;
}

void mkdirs(const std::string &path, mode_t mode)
{
    // Starting at 1 skips the leading slash: "/a/b" makes "/a", then "/a/b". Existing directories
    // keep their mode.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
                die("mkdir " + part);
        }
    }
}

} // namespace zvtest
