// The sandbox of the fuzz targets that write files (installation and
// restore). A target calls enter_sandbox() from LLVMFuzzerInitialize:
//
// - it must be root, and enters a private mount namespace whose mounts
//   never propagate back to the host;
// - every mount of the namespace is made read-only, so that an input that
//   got a write out of its destination meets EROFS instead of the host's
//   files; only the fuzzer's own output directories (the working
//   directory, the corpus directories and the artifact prefix's
//   directory) stay writable;
// - fresh size-limited tmpfs mounts go on /zarvane and /tmp, so a bomb in
//   an input fills a small file system and not the machine's memory.
//
// Anything going wrong here ends the process before the first input: a
// target never runs against the host's /zarvane or /tmp.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <linux/mount.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace zvfuzz {

[[noreturn]] inline void refuse(const char *what)
{
    std::fprintf(stderr, "zarvane fuzz sandbox: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

inline int set_mount_attr(const char *path, bool read_only)
{
    struct mount_attr attr;
    std::memset(&attr, 0, sizeof attr);
    if (read_only)
        attr.attr_set = MOUNT_ATTR_RDONLY;
    else
        attr.attr_clr = MOUNT_ATTR_RDONLY;
    return static_cast<int>(::syscall(SYS_mount_setattr, AT_FDCWD, path, AT_RECURSIVE, &attr,
                                      sizeof attr));
}

// The directories libFuzzer may write into: the working directory, every
// argument that names a directory (corpora), and the artifact prefix's
// directory.
inline std::vector<std::string> fuzzer_output_dirs(int argc, char **argv)
{
    namespace fs = std::filesystem;
    std::vector<std::string> dirs;
    std::error_code ec;
    auto add = [&](const fs::path &p) {
        fs::path canon = fs::canonical(p, ec);
        if (!ec && fs::is_directory(canon, ec))
            dirs.push_back(canon.string());
    };
    add(fs::current_path(ec));
    const std::string prefix_flag = "-artifact_prefix=";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind(prefix_flag, 0) == 0) {
            fs::path prefix = arg.substr(prefix_flag.size());
            add(prefix.has_filename() ? prefix.parent_path() : prefix);
        } else if (!arg.empty() && arg[0] != '-') {
            add(arg);
        }
    }
    return dirs;
}

inline void mount_small_tmpfs(const char *path, const char *size)
{
    if (::mkdir(path, 0755) != 0 && errno != EEXIST)
        refuse(path);
    std::string options = std::string("mode=0755,size=") + size;
    if (::mount("zvfuzz", path, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        refuse(path);
}

inline void enter_sandbox(int argc, char **argv)
{
    if (::geteuid() != 0) {
        errno = EPERM;
        refuse("this target writes files below /zarvane and must run as root (it works in a "
               "private mount namespace)");
    }
    std::vector<std::string> writable = fuzzer_output_dirs(argc, argv);
    for (const std::string &dir : writable)
        if (dir == "/tmp" || dir.rfind("/tmp/", 0) == 0 || dir == "/zarvane" ||
            dir.rfind("/zarvane/", 0) == 0) {
            errno = EINVAL;
            refuse("corpus and artifact directories must lie outside /tmp and /zarvane");
        }

    if (::unshare(CLONE_NEWNS) != 0)
        refuse("cannot enter a private mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        refuse("cannot make the mounts private");
    // The mount point has to exist on the host; it stays empty there.
    if (::mkdir("/zarvane", 0755) != 0 && errno != EEXIST)
        refuse("cannot create the /zarvane mount point");

    // Each output directory becomes a mount of its own, so that it can be
    // left writable when everything else is made read-only.
    for (const std::string &dir : writable)
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            refuse("cannot bind the fuzzer's output directory");
    if (set_mount_attr("/", true) != 0)
        refuse("cannot make the host's mounts read-only");
    for (const std::string &dir : writable)
        if (set_mount_attr(dir.c_str(), false) != 0)
            refuse("cannot keep the fuzzer's output directory writable");
    // The working directory still refers to the mount below the new bind.
    std::error_code ec;
    std::filesystem::current_path(std::filesystem::current_path(ec), ec);

    mount_small_tmpfs("/zarvane", "96m");
    mount_small_tmpfs("/tmp", "96m");
}

// Every path below `root` (relative, sorted), directories with a trailing
// "/"; `skip` lists relative directories whose contents are not listed.
inline std::vector<std::string> listing(const std::string &root,
                                        const std::vector<std::string> &skip = {})
{
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string rel = fs::relative(it->path(), root, ec).string();
        bool dir = it->is_directory(ec) && !it->is_symlink(ec);
        out.push_back(dir ? rel + "/" : rel);
        for (const std::string &s : skip)
            if (rel == s)
                it.disable_recursion_pending();
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Empties a directory, hidden entries and links included (links are
// removed, never followed).
inline void clear_dir(const std::string &dir)
{
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
        std::filesystem::remove_all(entry.path(), ec);
}

[[noreturn]] inline void escape(const char *what, const std::vector<std::string> &before,
                                const std::vector<std::string> &after)
{
    std::fprintf(stderr, "zarvane fuzz: %s\nbefore:\n", what);
    for (const auto &p : before)
        std::fprintf(stderr, "  %s\n", p.c_str());
    std::fprintf(stderr, "after:\n");
    for (const auto &p : after)
        std::fprintf(stderr, "  %s\n", p.c_str());
    std::abort();
}

} // namespace zvfuzz
