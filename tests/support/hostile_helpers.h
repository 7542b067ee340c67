// Helpers for the hostile-input and fault tests: a guard that keeps the
// host's files out of reach, snapshots of /zarvane and /tmp compared
// outside the places an operation may write, raw archives shaped freely
// (long names, special types, huge or countless members), and a measure
// of the time and memory one operation takes in a child process.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <linux/mount.h>
#include <map>
#include <algorithm>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/sandbox.h"

namespace zvtest {

// Makes every mount of the test's namespace read-only except the fresh
// /zarvane and /tmp of the running test, so that a write led outside them
// by a hostile input meets EROFS instead of the host's files (/etc/passwd
// among them). The change stays within the test binary's private mount
// namespace; later tests get fresh writable /zarvane and /tmp mounts.
inline void keep_host_read_only()
{
    auto set = [](const char *path, bool read_only) {
        struct mount_attr attr;
        std::memset(&attr, 0, sizeof attr);
        (read_only ? attr.attr_set : attr.attr_clr) = MOUNT_ATTR_RDONLY;
        return ::syscall(SYS_mount_setattr, AT_FDCWD, path, AT_RECURSIVE, &attr, sizeof attr);
    };
    ASSERT_EQ(set("/", true), 0) << std::strerror(errno);
    ASSERT_EQ(set("/zarvane", false), 0) << std::strerror(errno);
    ASSERT_EQ(set("/tmp", false), 0) << std::strerror(errno);
}

// What a tree holds: per path, its type and permission bits, and for a
// regular file its size and contents (a link: its target). A directory's
// size only follows the number of its entries, which show on their own.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot(const std::vector<std::string> &roots)
{
    namespace fs = std::filesystem;
    Snapshot out;
    for (const std::string &root : roots) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
             it.increment(ec)) {
            std::string path = it->path().string();
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0)
                continue;
            char head[64];
            std::snprintf(head, sizeof head, "%07o %lld ", static_cast<unsigned>(st.st_mode),
                          S_ISDIR(st.st_mode) ? 0LL : static_cast<long long>(st.st_size));
            std::string what = head;
            if (S_ISLNK(st.st_mode))
                what += link_target(path);
            else if (S_ISREG(st.st_mode) && st.st_size < (1 << 20))
                what += read_file(path);
            out[path] = what;
        }
    }
    return out;
}

// Where an operation may write: whole trees, and single entries (the
// package directory chain above a version directory, say).
struct Allowed {
    std::vector<std::string> trees;
    std::vector<std::string> entries;

    bool covers(const std::string &path) const
    {
        for (const std::string &e : entries)
            if (path == e)
                return true;
        for (const std::string &t : trees)
            if (path == t || path.rfind(t + "/", 0) == 0)
                return true;
        return false;
    }
};

// Every path added, changed or removed between the two snapshots that the
// allowed places do not cover.
inline std::vector<std::string> escapes(const Snapshot &before, const Snapshot &after,
                                        const Allowed &allowed)
{
    std::vector<std::string> out;
    for (const auto &[path, what] : after) {
        auto it = before.find(path);
        if ((it == before.end() || it->second != what) && !allowed.covers(path))
            out.push_back(path + (it == before.end() ? " (added)" : " (changed)"));
    }
    for (const auto &[path, what] : before)
        if (!after.count(path) && !allowed.covers(path))
            out.push_back(path + " (removed)");
    return out;
}

// A member of a raw archive: any type, any name, a hard-link or symbolic
// link target, and a size that need not match the data given (`zeros`
// more bytes of zeros follow the data).
struct RawMember {
    std::string name;
    unsigned type = AE_IFREG;
    mode_t perm = 0644;
    std::string data = {};
    std::string symlink = {};
    std::string hardlink = {};
    long long zeros = 0;
    dev_t rdev = 0;
    // A sparse file of this size: `data` at its start, a hole after it.
    long long sparse_size = 0;
};

// A relative path of `length` bytes made of components of up to 200
// bytes.
inline std::string long_path(std::size_t length)
{
    std::string out;
    while (out.size() < length) {
        if (!out.empty())
            out += '/';
        out += std::string(std::min<std::size_t>(200, length - out.size()), 'n');
    }
    return out;
}

// Writes the members as a gzip-compressed (or with `zstd`, a
// zstd-compressed) restricted-pax tar (pax headers carry names that ustar
// cannot). Zeros are written in 1 MiB pieces.
inline void write_raw_archive(const std::string &path, const std::vector<RawMember> &members,
                              bool zstd = false)
{
    struct archive *a = archive_write_new();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(zstd ? archive_write_add_filter_zstd(a) : archive_write_add_filter_gzip(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
    std::string zeros(1 << 20, '\0');
    for (const RawMember &m : members) {
        struct archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, m.perm);
        bool has_data = m.type == AE_IFREG && m.hardlink.empty();
        archive_entry_set_size(e, has_data ? static_cast<la_int64_t>(m.data.size()) + m.zeros : 0);
        if (m.sparse_size) {
            archive_entry_set_size(e, m.sparse_size);
            archive_entry_sparse_add_entry(e, 0, static_cast<la_int64_t>(m.data.size()));
        }
        if (!m.symlink.empty())
            archive_entry_set_symlink(e, m.symlink.c_str());
        if (!m.hardlink.empty())
            archive_entry_set_hardlink(e, m.hardlink.c_str());
        if (m.rdev)
            archive_entry_set_rdev(e, m.rdev);
        EXPECT_GE(archive_write_header(a, e), ARCHIVE_WARN) << archive_error_string(a);
        if (has_data && !m.data.empty())
            archive_write_data(a, m.data.data(), m.data.size());
        for (long long left = has_data ? m.zeros : 0; left > 0;) {
            std::size_t n = left < static_cast<long long>(zeros.size())
                                ? static_cast<std::size_t>(left) : zeros.size();
            ASSERT_EQ(archive_write_data(a, zeros.data(), n), static_cast<la_ssize_t>(n));
            left -= static_cast<long long>(n);
        }
        archive_entry_free(e);
    }
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
}

// An archive of `count` empty regular files named `prefix` + a number,
// `per_dir` to a directory; `first` is written before them (a manifest).
inline void write_many_files(const std::string &path, const std::vector<RawMember> &first,
                             const std::string &prefix, long count, long per_dir)
{
    struct archive *a = archive_write_new();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    struct archive_entry *e = archive_entry_new();
    for (const RawMember &m : first) {
        archive_entry_clear(e);
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, m.perm);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
        archive_write_data(a, m.data.data(), m.data.size());
    }
    char name[512];
    for (long i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "%sd%ld/f%ld", prefix.c_str(), i / per_dir, i);
        archive_entry_clear(e);
        archive_entry_set_pathname(e, name);
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, 0);
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    }
    archive_entry_free(e);
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
}

// Whether libarchive opens `path` as a gzip-compressed tar at all (the
// opening already reads ahead, so a file cut early can fail here).
inline bool opens_as_archive(const std::string &path)
{
    struct archive *a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    bool opened = archive_read_open_filename(a, path.c_str(), 10240) == ARCHIVE_OK;
    archive_read_free(a);
    return opened;
}

// What one operation cost, run in a forked child so that its peak memory
// is its own: its result, wall seconds, CPU seconds and peak resident set.
struct Cost {
    int result = -1;
    double seconds = 0;
    double cpu_seconds = 0;
    long max_rss_kib = 0;
};

// The peak resident set an operation of bounded memory stays below. Under
// AddressSanitizer freed memory is held in quarantine (256 MiB by default)
// and shadow memory comes on top, so the bound there is wider; the plain
// build checks the real one.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kBoundedRssKib = 768 * 1024;
#else
inline constexpr long kBoundedRssKib = 256 * 1024;
#endif

inline Cost measure(const std::function<int()> &fn)
{
    Cost cost;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int rc = fn();
        ::_exit(rc & 0xff);
    }
    int status = 0;
    struct rusage usage {};
    EXPECT_EQ(::wait4(pid, &status, 0, &usage), pid);
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cost.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    cost.max_rss_kib = usage.ru_maxrss;
    cost.result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return cost;
}

// Every symbolic link below `links` whose target lies outside `inside`.
inline std::vector<std::string> links_leading_outside(const std::string &links,
                                                      const std::string &inside)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(links, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->is_symlink(ec))
            continue;
        std::string target = link_target(it->path().string());
        if (target.rfind(inside + "/", 0) != 0 || target.find("/../") != std::string::npos)
            out.push_back(it->path().string() + " -> " + target);
    }
    return out;
}

} // namespace zvtest
