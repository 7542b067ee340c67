/*
 * Saves the parts of the store that a commit is about to replace, beside a sealed text record, and
 * later puts them back into a stage. prepare_generation builds a pending directory from the live
 * store, and promote_generation then moves it into the place that read_generation, kept_store and
 * the functions built on them look at. The calls share their state on disk, through the locations
 * in TxnPaths. apply_generation does not itself compare the live trees with the recorded ones, so
 * that question belongs to generation_is_live and has to be asked before it.
 */
#include "transaction/generation.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/beneath.h"
#include "base/tree.h"
#include "base/tree_walk.h"
#include "base/unique_fd.h"
#include "domain/layout.h"
#include "domain/make_path.h"
#include "base/dir_walk.h"
#include "istoreutils/record_format.h"
#include "transaction/change_set.h"
#include "transaction/history_file.h"
#include "transaction/spare.h"
#include "transaction/text_fields.h"
#include "transaction/tree_sync.h"
#include "zarvane.h"

namespace zv::txn {
namespace {

constexpr std::string_view kMagic = "zarvane-generation 1";
constexpr const char *kRecordName = kGenerationRecord;
constexpr const char *kStoreName = "store";
// 16 << 20 is 16,777,216 bytes, the limit read_generation hands to read_small_file.
constexpr std::size_t kMaxRecord = 16u << 20;
// O_DIRECTORY and O_NOFOLLOW together make an open fail when the last component is a link or
// anything but a directory.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags;

Path child(const Path &dir, const char *name)
{
    Path out;
    out.format("%s/%s", dir.c_str(), name);
    return out;
}

// A store path as the generation may hold it: components that are
// neither empty nor "." nor "..".
bool plain_relative(const std::string &rel)
{
    // The loop runs while i <= size, so that a trailing slash still yields a last, empty part.
    // "a/" has size 2: after "a", i is 2, the part is empty and the path is refused. "a/b" ends
    // with i at 4 and passes. An empty string and a leading slash fail on their first part.
    std::size_t i = 0;
    while (i <= rel.size()) {
        std::size_t end = rel.find('/', i);
        if (end == std::string::npos)
            end = rel.size();
        std::string_view part(rel.data() + i, end - i);
        if (part.empty() || part == "." || part == "..")
            return false;
        i = end + 1;
    }
    return true;
}

// Writes one fact a line, in the form parse_record takes apart again. An empty string stands for a
// text that could not be sealed, which write_record treats as a failure.
std::string format_record(const Generation &g)
{
    std::string text(kMagic);
    text += '\n';
    text += "sequence " + std::to_string(g.sequence) + '\n';
    text += "time " + std::to_string(g.time) + '\n';
    text += "undoes " + std::to_string(g.undoes) + '\n';
    for (int t = 0; t < kTreeCount; ++t) {
        text += "made " + std::to_string(t);
        append_root_fields(text, g.made[t]);
        text += '\n';
    }
    for (const Generation::Kept &kept : g.paths) {
        // The digit says whether a tree is kept for the path. The path is escaped so that it stays
        // a single field: the reader accepts exactly three.
        text += kept.stood ? "path 1 " : "path 0 ";
        append_escaped(text, kept.path);
        text += '\n';
    }
    return seal_text(text) ? text : std::string();
}

// The record of `g` into the generation directory `dir` (not flushed:
// the commit's flush before its swap takes a prepared one along).
bool write_record(const Path &dir, const Generation &g)
{
    std::string text = format_record(g);
    return !text.empty() && write_file_atomically(child(dir, kRecordName).c_str(), text, false);
}

// Checks the seal before it looks at any line. `g` is reset first and filled as lines are read, so
// its contents mean nothing when the result is false.
bool parse_record(std::string_view text, Generation &g)
{
    g = Generation{};
    std::string_view body;
    if (!sealed_body(text, body))
        return false;
    bool magic = false;
    // One bit for each tree number seen in a "made" line. With three trees the full set is 1 | 2 |
    // 4 = 7, which is what the last test compares with.
    unsigned made = 0;
    bool ok = for_each_line(body, [&](std::string_view line) {
        // The first line has to be the magic; the assignment both remembers and returns the
        // outcome. `magic` is tested again at the end because a body without lines never gets
        // here.
        if (!magic)
            return magic = line == kMagic;
        std::vector<std::string_view> f = split_fields(line);
        if (f.size() == 2 && f[0] == "sequence")
            return parse_unsigned(f[1], g.sequence);
        if (f.size() == 2 && f[0] == "time")
            return parse_signed(f[1], g.time);
        if (f.size() == 2 && f[0] == "undoes")
            return parse_unsigned(f[1], g.undoes);
        std::uint64_t n = 0;
        // The bound on n is tested before n is used as a shift count and as an index into g.made.
        if (f.size() == 2 + kRootFields && f[0] == "made" && parse_unsigned(f[1], n) &&
            n < kTreeCount) {
            made |= 1u << n;
            return parse_root_fields(f, 2, g.made[n]);
        }
        if (f.size() == 3 && f[0] == "path" && (f[1] == "0" || f[1] == "1")) {
            Generation::Kept kept;
            kept.stood = f[1] == "1";
            // These paths are later handed to remove_path and carry_path, so one with an empty,
            // "." or ".." component makes the whole record invalid.
            if (!unescape(f[2], kept.path) || !plain_relative(kept.path))
                return false;
            g.paths.push_back(std::move(kept));
            return true;
        }
        return false;
    });
    // A missing "sequence" line leaves 0, which is refused like a written 0. Missing "time" or
    // "undoes" lines are accepted and leave 0.
    return ok && magic && made == (1u << kTreeCount) - 1 && g.sequence != 0;
}

// Whether anything stands at `rel` below the open store `store`, reached
// without following a link.
bool stands(int store, const std::string &rel)
{
    // Only the parent directory is opened; the last component is looked at with
    // AT_SYMLINK_NOFOLLOW, so a link standing there counts as itself, whatever it points to.
    std::size_t slash = rel.rfind('/');
    UniqueFd parent;
    // A path of one component has the store as its parent. The descriptor is duplicated because
    // `parent` closes what it holds, and `store` stays the caller's.
    if (slash == std::string::npos)
        parent.reset(::fcntl(store, F_DUPFD_CLOEXEC, 0));
    else
        parent.reset(open_beneath(store, rel.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY, 0,
                                  BeneathMode::Components));
    struct stat st;
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    return parent && ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The package of a record's name: "NAME-X.Y.Z::record" (or ".new") as
// NAME; empty for any other name.
std::string package_of_record(const std::string &file)
{
    std::size_t mark = file.find("::");
    if (mark == std::string::npos)
        return {};
    // Searching backwards from the mark keeps dashes within the name: in "a-b-1.2.3::record" the
    // mark is at 9, the last dash before it at 3, and the result is "a-b".
    std::size_t dash = file.rfind('-', mark);
    return dash == std::string::npos || dash == 0 ? std::string() : file.substr(0, dash);
}

// The packages of the repository directory `repo` of the open store
// `store`, hidden names left out.
void packages_in(int store, const std::string &repo, std::vector<std::string> &out)
{
    // Appends to `out` without clearing it, so generation_packages can gather two stores in one
    // list. A repository that cannot be opened adds nothing and is no error.
    DirStream listing(UniqueFd(::openat(store, repo.c_str(), kDirFlags)));
    if (!listing)
        return;
    for_each_entry(listing, Hidden::Skip, [&](const dirent &entry) {
        if (entry_type_nofollow(listing.fd(), entry) == S_IFDIR)
            out.emplace_back(entry.d_name);
        return true;
    });
}

// Compares what identifies a directory over its life. An inode number can be used again after a
// deletion, which the birth time tells apart where the file system has one. The change time and
// mode are left out, since ordinary work in the tree may alter them.
bool same_root(const RootStat &a, const RootStat &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.has_birth == b.has_birth &&
           (!a.has_birth || a.birth == b.birth) && a.uid == b.uid;
}

} // namespace

bool read_generation(const TxnPaths &paths, Generation &out)
{
    std::string text;
    return read_small_file(child(paths.generation, kRecordName).c_str(), kMaxRecord, text) &&
           parse_record(text, out);
}

// Takes sequence, time and undoes from `head`, the roots from the stage, whose trees are to become
// live, and the old contents from the live store. It must therefore run before the swap.
bool prepare_generation(const TxnPaths &paths, const zv_context *stage, const ChangeSet &change,
                        const Generation &head)
{
    // Clears what an earlier, unfinished commit may have left, so that its trees do not mix with
    // the new ones.
    discard_pending_generation(paths);
    Generation g = head;
    // The order has to match the numbering of paths.live, because restamp_generation and
    // generation_is_live use the same index for both.
    const char *staged[kTreeCount] = {stage->index, stage->store, stage->links};
    for (int t = 0; t < kTreeCount; ++t)
        if (!stat_root(staged[t], g.made[t]))
            return false;
    if (make_path(paths.spare.c_str(), layout::kPrivateMode) != 0)
        return false;
    UniqueFd spare(::open(paths.spare.c_str(), kDirFlags));
    UniqueFd live(::open(paths.live[kStore].c_str(), kDirFlags));
    if (!spare || !live)
        return false;
    // The directory is made through the descriptor of the spare directory, but the record is
    // written through paths.generation_pending; both must lead to the same place.
    const char *pending_name = "generation.pending";
    UniqueFd pending(make_dir_open_at(spare.get(), pending_name, layout::kPrivateMode));
    if (!pending)
        return false;
    // Made even if nothing will be carried into it, since apply_generation fails without a kept
    // store directory.
    UniqueFd store(make_dir_open_at(pending.get(), kStoreName, layout::kPrivateMode));
    // From here on a failure goes through `ok`, so that the half-filled pending directory is
    // removed at the end.
    bool ok = static_cast<bool>(store);
    for (const std::string &rel : change.store_paths) {
        if (!ok)
            break;
        // A path the change adds is recorded with stood false and nothing is carried, giving a
        // line like "path 0 repo/new"; the rollback then only removes it.
        Generation::Kept kept{rel, stands(live.get(), rel)};
        ok = !kept.stood || carry_path(live.get(), store.get(), rel);
        g.paths.push_back(std::move(kept));
    }
    // The record comes last, after each path has been carried, because it lists them.
    ok = ok && write_record(paths.generation_pending, g);
    if (!ok)
        discard_pending_generation(paths);
    return ok;
}

bool promote_generation(const TxnPaths &paths)
{
    struct stat st;
    if (::lstat(paths.generation_pending.c_str(), &st) != 0)
        return false;
    if (::lstat(paths.generation.c_str(), &st) == 0) {
        // The exchange needs both names to exist, hence the lstat before it. It leaves no moment
        // without a generation in place, which removing the old one first would. The first
        // generation has nothing to exchange with and is simply renamed.
        if (::renameat2(AT_FDCWD, paths.generation_pending.c_str(), AT_FDCWD,
                        paths.generation.c_str(), RENAME_EXCHANGE) != 0)
            return false;
    } else if (::rename(paths.generation_pending.c_str(), paths.generation.c_str()) != 0) {
        return false;
    }
    // After an exchange the pending name holds the former generation, and this removes it. The
    // result is ignored because the new one is already in place; prepare_generation clears the
    // name again.
    discard_pending_generation(paths);
    return true;
}

void discard_pending_generation(const TxnPaths &paths)
{
    (void)zv_rmdir_recursive(paths.generation_pending.c_str());
}

bool restamp_generation(const TxnPaths &paths)
{
    Generation g;
    if (!read_generation(paths, g))
        return false;
    // A root that cannot be read ends the call before anything is written, so the old record
    // stands. Sequence and paths are kept as they were read.
    for (int t = 0; t < kTreeCount; ++t)
        if (!stat_root(paths.live[t].c_str(), g.made[t]))
            return false;
    return write_record(paths.generation, g);
}

int drop_generations(int scope, uint32_t uid)
{
    TxnPaths paths;
    return txn_paths(scope, uid, paths) ? drop_generations_at(paths) : -1;
}

int drop_generations_at(const TxnPaths &paths)
{
    int rc = 0;
    // Both directories are tried even if the first cannot be removed; one that does not exist
    // counts as removed.
    for (const Path *p : {&paths.generation, &paths.generation_pending})
        if (zv_rmdir_recursive(p->c_str()) != 0 && errno != ENOENT)
            rc = -1;
    return rc;
}

int forget_generations(int scope, uint32_t uid)
{
    TxnPaths paths;
    if (!txn_paths(scope, uid, paths))
        return -1;
    // A history that cannot be written (its directory is the user's) does
    // not keep the generation: the space is what --forget is for.
    zv_context live;
    // ENOENT from set_history_kept passes as told: without an index directory there is no history
    // to correct.
    const bool told = zv_init_live_context(&live, scope, uid) != 0 ||
                      set_history_kept(&live, nullptr) || errno == ENOENT;
    // The drop stands left of the &&, so it runs even when the history could not be told; the
    // result is then still -1.
    return drop_generations_at(paths) == 0 && told ? 0 : -1;
}

bool generation_is_live(const TxnPaths &paths, const Generation &generation)
{
    for (int t = 0; t < kTreeCount; ++t) {
        RootStat now;
        if (!stat_root(paths.live[t].c_str(), now) || !same_root(now, generation.made[t]))
            return false;
    }
    return true;
}

Path kept_store(const TxnPaths &paths)
{
    return child(paths.generation, kStoreName);
}

bool kept_summary(const TxnPaths &paths, history::Kept &out)
{
    Generation g;
    if (!read_generation(paths, g))
        return false;
    out = history::Kept{};
    out.sequence = g.sequence;
    out.device = g.made[kIndex].dev;
    out.inode = g.made[kIndex].ino;
    // Without a birth time the two fields keep the defaults they got from the reset above.
    if (g.made[kIndex].has_birth) {
        out.birth_seconds = g.made[kIndex].birth.sec;
        out.birth_nanoseconds = g.made[kIndex].birth.nsec;
    }
    UniqueFd top(::open(kept_store(paths).c_str(), kDirFlags));
    if (!top)
        return errno == ENOENT; // a change that only added keeps no tree
    TreeWalk walk;
    if (!walk.start(std::move(top)))
        return false;
    for (;;) {
        switch (walk.next()) {
        case TreeWalk::Step::Entry:
            if (S_ISDIR(walk.type())) {
                (void)walk.descend(UniqueFd(::openat(walk.fd(), walk.name(), kDirFlags)));
            } else if (S_ISREG(walk.type())) {
                struct stat st;
                // Sizes are file lengths, added once for each name, so two names of one inode
                // count twice. Links and other special files are left out.
                if (::fstatat(walk.fd(), walk.name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    ++out.files;
                    out.bytes += static_cast<std::uint64_t>(st.st_size);
                }
            }
            break;
        case TreeWalk::Step::Leave:
            break;
        case TreeWalk::Step::Done:
            return true;
        case TreeWalk::Step::Error:
            return false;
        }
    }
}

// For a kept path "core" this lists the packages of that repository; "core/foo/1.0" and
// "core/foo-1.0.0::record" both give ("core", "foo").
std::vector<std::pair<std::string, std::string>> generation_packages(const TxnPaths &paths,
                                                                     const Generation &generation,
                                                                     int store_fd)
{
    std::vector<std::pair<std::string, std::string>> out;
    UniqueFd kept(::open(kept_store(paths).c_str(), kDirFlags));
    for (const Generation::Kept &k : generation.paths) {
        std::size_t slash = k.path.find('/');
        const std::string repo = k.path.substr(0, slash);
        if (slash == std::string::npos) {
            std::vector<std::string> names;
            // Both stores are listed: a package the change removed may be only in the kept one,
            // and a package it added only in the other.
            if (kept)
                packages_in(kept.get(), repo, names);
            packages_in(store_fd, repo, names);
            for (std::string &name : names)
                out.emplace_back(repo, std::move(name));
            continue;
        }
        std::size_t next = k.path.find('/', slash + 1);
        // In "core/foo/1.0" the slashes are at 4 and 8, so 8 - 4 - 1 = 3 characters, "foo", are
        // taken.
        std::string second = k.path.substr(slash + 1, next == std::string::npos
                                                           ? std::string::npos
                                                           : next - slash - 1);
        if (next == std::string::npos && second.find("::") != std::string::npos)
            second = package_of_record(second);
        if (!second.empty())
            out.emplace_back(repo, std::move(second));
    }
    // std::unique drops only neighbouring duplicates, so the sort has to come first. Duplicates
    // are normal: both stores may list a package, and several of its versions may have changed.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool apply_generation(const zv_context *stage, const TxnPaths &paths,
                      const Generation &generation)
{
    UniqueFd store(::open(stage->store, kDirFlags));
    UniqueFd kept(::open(kept_store(paths).c_str(), kDirFlags));
    if (!store || !kept)
        return false;
    // Noted before anything changes, as an installation notes it, so that
    // a failure half way is covered as well.
    for (const auto &[repo, name] : generation_packages(paths, generation, store.get()))
        if (note_touched(stage, repo.c_str(), name.c_str()) == kNoteFailed)
            return false;
    if (note_rollback(stage, generation.sequence) == kNoteFailed ||
        note_index_deferred(stage) == kNoteFailed)
        return false;
    // What the change left at a path is removed before the kept tree is carried there, so the two
    // are not merged. A path that did not stand before is finished after the removal.
    for (const Generation::Kept &k : generation.paths) {
        if (!remove_path(store.get(), k.path))
            return false;
        if (k.stood && !carry_path(kept.get(), store.get(), k.path))
            return false;
    }
    return true;
}

} // namespace zv::txn
