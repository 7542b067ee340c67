#include "check/restore_place.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/dir_walk.h"
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "check/private_dir.h"
#include "check/text.h"
#include "domain/layout.h"
#include "transaction/generation.h"
#include "transaction/holds.h"
#include "transaction/spare.h"

namespace zv::check {

namespace {

using zv::layout::kIndex;
using zv::layout::kLinks;
using zv::layout::kStore;
using zv::layout::kTreeCount;
constexpr const auto &kTrees = zv::layout::kTreeNames;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags;
// The index last: its rename is the one that makes the istore exist.
constexpr zv::layout::Tree kOrder[kTreeCount] = {kLinks, kStore, kIndex};
constexpr const char *kParents[kTreeCount] = {zv::layout::kUsrIndex, zv::layout::kUsrStore,
                                              zv::layout::kUsrLinks};

// Where each tree stands on disk.
struct TreeIds {
    unsigned long long dev[kTreeCount] = {}, ino[kTreeCount] = {};
};

// The directories that hold the live trees, open; false with errno.
bool open_parents(zv::UniqueFd (&parents)[kTreeCount])
{
    for (int t = 0; t < kTreeCount; ++t) {
        parents[t].reset(::open(kParents[t], kDirFlags));
        if (!parents[t])
            return false;
    }
    return true;
}

void sync_parents(const zv::UniqueFd (&parents)[kTreeCount])
{
    for (const zv::UniqueFd &parent : parents)
        (void)::fsync(parent.get());
}

// Writes the marker whole under another name, then gives it its own, so
// that a marker is never read half written; durable on return.
bool write_marker(int dir_fd, const TreeIds &ids)
{
    char text[256];
    int n = std::snprintf(text, sizeof text, "index %llu %llu\nstore %llu %llu\nlinks %llu %llu\n",
                          ids.dev[kIndex], ids.ino[kIndex], ids.dev[kStore], ids.ino[kStore],
                          ids.dev[kLinks], ids.ino[kLinks]);
    const std::string temp = std::string(kPlacingMarker) + ".new";
    zv::UniqueFd file(::openat(dir_fd, temp.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | zv::kOpenBaseFlags,
                               0600));
    if (!file || !zv::write_all(file.get(), text, static_cast<std::size_t>(n)) ||
        ::fsync(file.get()) != 0 || file.close() != 0)
        return false;
    return ::renameat(dir_fd, temp.c_str(), dir_fd, kPlacingMarker) == 0 &&
           ::fsync(dir_fd) == 0;
}

// Reads the marker of the private directory open at `dir_fd`: 1 when it
// is there and read into `ids`, 0 when there is none, -1 when it cannot
// be read.
int read_marker(int dir_fd, TreeIds &ids)
{
    zv::UniqueFd file(
        ::openat(dir_fd, kPlacingMarker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | zv::kOpenBaseFlags));
    if (!file)
        return errno == ENOENT ? 0 : -1;
    char text[256];
    ssize_t n = ::pread(file.get(), text, sizeof text - 1, 0);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    return std::sscanf(text, "index %llu %llu\nstore %llu %llu\nlinks %llu %llu\n",
                       &ids.dev[kIndex], &ids.ino[kIndex], &ids.dev[kStore], &ids.ino[kStore],
                       &ids.dev[kLinks], &ids.ino[kLinks]) == 6
               ? 1
               : -1;
}

bool is_tree(int parent, const char *name, const TreeIds &ids, int t)
{
    struct stat st;
    return ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
           st.st_dev == ids.dev[t] && st.st_ino == ids.ino[t];
}

// A leftover of a restore that began moving its trees: before its index
// went into place, the trees it moved come back into it; after, the
// restore took effect and only its finish may be owed. Empty, or why the
// directory must stay.
std::string settle_placing(int dir_fd, uint32_t uid, bool &took_back)
{
    TreeIds ids;
    int marker = read_marker(dir_fd, ids);
    if (marker == 0)
        return "";
    if (marker < 0)
        return "its marker cannot be read";
    const std::string uid_text = std::to_string(uid);
    zv::UniqueFd unpacked(
        ::openat(dir_fd, (std::string(kUnpackedName) + "/" + uid_text).c_str(), kDirFlags));
    struct stat st;
    if (!unpacked || ::fstatat(unpacked.get(), kTrees[kIndex], &st, AT_SYMLINK_NOFOLLOW) != 0) {
        restore_finished(uid);
        return "";
    }
    zv::UniqueFd parents[kTreeCount];
    if (!open_parents(parents))
        return format("the trees cannot be reached (%s)", std::strerror(errno));
    for (int t : {kStore, kLinks}) {
        if (!is_tree(parents[t].get(), uid_text.c_str(), ids, t))
            continue;
        if (::renameat(parents[t].get(), uid_text.c_str(), unpacked.get(), kTrees[t]) != 0)
            return format("%s/%s cannot be taken back (%s)", kParents[t], uid_text.c_str(),
                          std::strerror(errno));
        took_back = true;
    }
    sync_parents(parents);
    return "";
}

// The names of the private directories of `uid` in the directory open
// at `usr`, listed first so that their removal does not change the
// listing under it.
std::vector<std::string> leftover_names(int usr, uint32_t uid)
{
    std::vector<std::string> names;
    zv::DirStream listing(zv::UniqueFd(::fcntl(usr, F_DUPFD_CLOEXEC, 0)));
    zv::for_each_entry(listing, zv::Hidden::Keep, [&](const dirent &entry) {
        if (is_private_dir_name(entry.d_name, uid))
            names.emplace_back(entry.d_name);
        return true;
    });
    return names;
}

} // namespace

void restore_finished(uint32_t uid)
{
    // Nothing yet follows every restore.
    (void)uid;
}

std::string place_trees(PrivateDir &dir, uint32_t uid)
{
    const std::string uid_text = std::to_string(uid);
    zv::UniqueFd unpacked(
        ::openat(dir.fd(), (std::string(kUnpackedName) + "/" + uid_text).c_str(), kDirFlags));
    zv::UniqueFd parents[kTreeCount];
    if (!unpacked || !open_parents(parents))
        return format("the trees cannot be reached (%s)", std::strerror(errno));
    TreeIds ids;
    for (int t = 0; t < kTreeCount; ++t) {
        struct stat st;
        if (::fstatat(unpacked.get(), kTrees[t], &st, AT_SYMLINK_NOFOLLOW) != 0)
            return format("the unpacked %s tree is gone (%s)", kTrees[t], std::strerror(errno));
        ids.dev[t] = st.st_dev;
        ids.ino[t] = st.st_ino;
    }
    // The trees' contents are durable before any of them appears, and the
    // marker before the first rename. This flush begins after the last
    // change to the trees and is the one that counts; the early flush
    // (early_flush.h) has only left it less to write.
    if (::syncfs(dir.fd()) != 0 || !write_marker(dir.fd(), ids))
        return format("the restore cannot be made durable (%s)", std::strerror(errno));
    // The trees come into place by other means than a transaction: no
    // spare of a former istore of this uid may serve as a stage of this
    // one, and none of its holds.
    (void)zv::txn::drop_spare(ZV_SCOPE_USR, uid);
    (void)zv::txn::drop_generations(ZV_SCOPE_USR, uid);
    (void)zv::txn::drop_holds(ZV_SCOPE_USR, uid);

    int done = 0;
    for (; done < kTreeCount; ++done) {
        const int t = kOrder[done];
        if (::renameat(unpacked.get(), kTrees[t], parents[t].get(), uid_text.c_str()) != 0)
            break;
    }
    if (done < kTreeCount) {
        const int saved = errno;
        const int t = kOrder[done];
        bool undone = true;
        for (int i = done - 1; i >= 0; --i) {
            const int back = kOrder[i];
            if (::renameat(parents[back].get(), uid_text.c_str(), unpacked.get(), kTrees[back]) != 0)
                undone = false;
        }
        sync_parents(parents);
        if (!undone)
            dir.keep();
        return format("moving %s/%s into place failed (%s)", kParents[t], uid_text.c_str(),
                      std::strerror(saved));
    }
    sync_parents(parents);
    restore_finished(uid);
    return "";
}

bool has_leftovers(uint32_t uid)
{
    zv::UniqueFd usr(::open(zv::layout::kUsr, kDirFlags));
    // One that cannot be read is for the sweep to report.
    if (!usr)
        return errno != ENOENT;
    return !leftover_names(usr.get(), uid).empty();
}

Swept sweep_restores(uint32_t uid)
{
    Swept out;
    zv::UniqueFd usr(::open(zv::layout::kUsr, kDirFlags));
    if (!usr) {
        if (errno != ENOENT)
            out.failure = format("%s cannot be read (%s)", zv::layout::kUsr, std::strerror(errno));
        return out;
    }
    const std::vector<std::string> names = leftover_names(usr.get(), uid);
    for (const std::string &name : names) {
        std::string why;
        zv::UniqueFd dir(::openat(usr.get(), name.c_str(), kDirFlags));
        if (dir)
            why = settle_placing(dir.get(), uid, out.took_back);
        dir.reset();
        if (why.empty()) {
            if (remove_private_dir_at(usr.get(), name.c_str()) == 0)
                ++out.removed;
            else
                why = format("it cannot be removed (%s)", std::strerror(errno));
        }
        if (!why.empty() && out.failure.empty())
            out.failure = format("%s/%s: %s", zv::layout::kUsr, name.c_str(), why.c_str());
    }
    return out;
}

} // namespace zv::check
