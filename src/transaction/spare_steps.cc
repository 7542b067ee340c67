/*
 * Moves an istore's three trees into and out of the spare directory, with the journal saying
 * whether the spare may be used. take_spare uses up the journal and turns the spare into a stage,
 * while park fills the spare directory again and seal writes a new journal for it. StageStart
 * carries the roots and top listings of the live trees from the start to later checks such as
 * live_unchanged. A false result can come after some steps are done, so the order of steps decides
 * what is left behind.
 */
#include "transaction/spare_steps.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sha256.h"
#include "base/tree.h"
#include "base/unique_fd.h"
#include "domain/layout.h"
#include "domain/make_path.h"
#include "transaction/text_fields.h"

namespace zv::txn {

namespace {

// O_NOFOLLOW fails the open when the last path component is a symbolic link, so the fchown and
// fchmod act on the directory named, not on a link's target.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags;

// lstat, so that a dangling link counts as present too. Any lstat error, not only a missing name,
// reads as absent.
bool exists(const char *path)
{
    struct stat st;
    return ::lstat(path, &st) == 0;
}

// Gives the tree at `path` to root with mode 0700, then checks its top.
bool make_root_only(const char *path, const TopListing *expected)
{
    UniqueFd fd(::open(path, kDirFlags));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (::fchown(fd.get(), 0, static_cast<gid_t>(-1)) != 0 ||
        ::fchmod(fd.get(), layout::kPrivateMode) != 0)
        return false;
    // Listed after the change of owner and mode: a listing taken earlier could miss a name the
    // user added before access was closed.
    TopListing top;
    if (!list_top_at(fd.get(), top) || (expected && !(top == *expected)))
        return false;
    for (const TopEntry &entry : top) {
        if (entry.type != 'd')
            continue;
        if (::fstatat(fd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            st.st_uid != 0)
            return false;
    }
    return true;
}

} // namespace

bool give_to_uid(const char *dir, uint32_t uid)
{
    UniqueFd fd(::open(dir, kDirFlags));
    return fd && ::fchown(fd.get(), uid, static_cast<gid_t>(-1)) == 0;
}

bool take_spare(const TxnPaths &paths, uint32_t uid, StageStart &start)
{
    Journal journal;
    if (!read_journal(paths.journal.c_str(), journal))
        return false;
    // A journal that no longer holds is of no use to anyone.
    bool holds = roots_as_recorded(paths, journal);
    // The journal goes before any tree moves, since left in place it would vouch for a spare whose
    // trees are already in the stage. When it cannot be removed, the trees stay untouched.
    if (::unlink(paths.journal.c_str()) != 0 || !holds)
        return false;
    for (int t = 0; t < kTreeCount; ++t)
        if (!list_top(paths.live[t].c_str(), start.tops[t]))
            return false;
    if (make_path(paths.stage.c_str(), layout::kPrivateMode) != 0 ||
        !give_to_uid(paths.stage.c_str(), uid))
        return false;
    int moved = 0;
    // `moved` counts the trees renamed so far. If the third rename fails it is 2, and trees 1 and
    // 0 go back in that order; one that cannot go back is deleted, so that the mirror does not
    // meet it in the stage.
    while (moved < kTreeCount &&
           move_entry(paths.spare_trees[moved].c_str(), paths.staged[moved].c_str()))
        ++moved;
    if (moved < kTreeCount) {
        for (int t = moved - 1; t >= 0; --t)
            if (!move_entry(paths.staged[t].c_str(), paths.spare_trees[t].c_str()))
                (void)zv_rmdir_recursive(paths.staged[t].c_str());
        return false;
    }
    // Set only once all three trees have moved: init_stage_context decides by the origin, not by
    // the result, whether it still has to mirror.
    start.origin = Origin::Spare;
    start.index_digest = journal.index_digest;
    start.installed_digest = journal.installed_digest;
    start.links = journal.links;
    for (int t = 0; t < kTreeCount; ++t)
        start.live[t] = journal.live[t];
    (void)stat_root(paths.staged[kLinks].c_str(), start.stage_links);
    return true;
}

bool read_live_start(const TxnPaths &paths, StageStart &start)
{
    Stamp at;
    bool fine;
    // The roots are read before the tops, so live_unchanged later compares with the state from
    // before the listing.
    if (!stat_settled(paths.live, kTreeCount, start.live, at, fine))
        return false;
    for (int t = 0; t < kTreeCount; ++t)
        if (!list_top(paths.live[t].c_str(), start.tops[t]))
            return false;
    return true;
}

bool live_unchanged(const TxnPaths &paths, const StageStart &start)
{
    for (int t = 0; t < kTreeCount; ++t) {
        RootStat now;
        if (!stat_root(paths.live[t].c_str(), now) || !(now == start.live[t]))
            return false;
    }
    return true;
}

bool tops_match(const char *a, const char *b)
{
    TopListing la, lb;
    if (!list_top(a, la) || !list_top(b, lb) || la.size() != lb.size())
        return false;
    // Both listings are sorted by name, so comparing by position is enough. A hard-linked file
    // shares its inode with the original, but a directory in a copy has an inode of its own.
    for (std::size_t i = 0; i < la.size(); ++i)
        if (la[i].name != lb[i].name || la[i].type != lb[i].type ||
            (la[i].type != 'd' && la[i].ino != lb[i].ino))
            return false;
    return true;
}

bool park(const TxnPaths &paths, const Path (&from)[kTreeCount], const TopListing *tops)
{
    // All three trees are checked before the first rename, so an unfit one leaves each in its
    // place, though perhaps already owned by root.
    for (int t = 0; t < kTreeCount; ++t)
        if (!make_root_only(from[t].c_str(), tops ? &tops[t] : nullptr))
            return false;
    if (make_path(paths.spare.c_str(), layout::kPrivateMode) != 0)
        return false;
    for (int t = 0; t < kTreeCount; ++t) {
        // rename silently replaces an empty directory, so a spare tree already there is looked for
        // first and ends the move.
        if (exists(paths.spare_trees[t].c_str()) ||
            !move_entry(from[t].c_str(), paths.spare_trees[t].c_str()))
            return false;
    }
    return true;
}

bool remove_spare_trees(const TxnPaths &paths)
{
    // A failure does not stop the loop: the other trees are still removed, and a missing one
    // counts as done.
    bool all = true;
    for (int t = 0; t < kTreeCount; ++t)
        if (exists(paths.spare_trees[t].c_str()) &&
            zv_rmdir_recursive(paths.spare_trees[t].c_str()) != 0)
            all = false;
    return all;
}

std::string promote_installed(const TxnPaths &paths, const std::string &digest)
{
    std::string text;
    // The digest is taken from the bytes now in the file, and only a match is renamed over the old
    // set. Otherwise both files go, so that no older set stays behind for a store it may not
    // describe.
    if (!digest.empty() && read_small_file(paths.installed_next.c_str(), 64u << 20, text) &&
        sha256_hex(text) == digest && ::rename(paths.installed_next.c_str(), paths.installed.c_str()) == 0)
        return digest;
    drop_installed(paths);
    return {};
}

void drop_installed(const TxnPaths &paths)
{
    (void)::unlink(paths.installed_next.c_str());
    (void)::unlink(paths.installed.c_str());
}

bool seal(const TxnPaths &paths, Journal &journal)
{
    // Nothing is flushed: a journal is trusted only in the boot that wrote
    // it, where what it vouches for is what the kernel shows.
    if (!record_roots(paths, journal) || !write_journal(paths.journal.c_str(), journal))
        return false;
    // Looked for after the journal is written. Were it checked before, a change that removed the
    // record in between, and found no journal yet to remove, would leave this one standing.
    if (!exists(paths.record.c_str())) {
        (void)::unlink(paths.journal.c_str());
        return false;
    }
    return true;
}

} // namespace zv::txn
