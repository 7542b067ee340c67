#include "transaction/tree_sync.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "base/beneath.h"
#include "base/dir_chain.h"
#include "base/path_buffer.h"
#include "base/tree.h"
#include "base/unique_fd.h"
#include "domain/layout.h"
#include "istoreutils/record_format.h"
#include "transaction/stage_record.h"

namespace zv::txn {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags;

// "a/b/c" as "a/b" and "c"; "c" as "" and "c".
std::pair<std::string_view, std::string> split(std::string_view rel)
{
    std::size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos)
        return {std::string_view(), std::string(rel)};
    return {rel.substr(0, slash), std::string(rel.substr(slash + 1))};
}

// Removes whatever stands at `name` in `dir`: a directory whole, anything
// else by unlink. Nothing there is no failure. Most entries are links or
// files, and most directories that go are empty: each costs one call.
bool remove_entry(int dir, const char *name)
{
    if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR)
        return false;
    if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT)
        return true;
    return (errno == ENOTEMPTY || errno == EEXIST) && remove_tree_at(dir, name) == 0;
}

// A symbolic link made again with the target text of `name` in `from`,
// given to `uid`: for a file system that will not hard-link links.
bool copy_link(int from, int to, const char *name, uid_t uid)
{
    char target[kPathMax];
    ssize_t n = ::readlinkat(from, name, target, sizeof target - 1);
    if (n < 0)
        return false;
    target[n] = '\0';
    if (::symlinkat(target, to, name) != 0)
        return false;
    // Only root can hand the link over; any other caller owns it already.
    if (::fchownat(to, name, uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0) {
    }
    return true;
}

// Carries the entry `name` of `from` into `to`, where nothing stands: a
// directory is made with its mode and mirrored, anything else
// hard-linked. Nothing in `from` carries nothing.
bool carry_entry(int from, int to, const char *name)
{
    struct stat st;
    if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        UniqueFd src(::openat(from, name, kDirFlags));
        UniqueFd dst(make_dir_open_at(to, name, st.st_mode & 0777));
        return src && dst && hardlink_tree_at(src.get(), dst.get()) == 0;
    }
    if (::linkat(from, name, to, name, 0) == 0)
        return true;
    return S_ISLNK(st.st_mode) && copy_link(from, to, name, st.st_uid);
}

// The listing of the directory `name` of `parent` into `out`; `present`
// tells whether it is a directory there at all.
bool list_dir_at(int parent, const char *name, TopListing &out, bool &present)
{
    out.clear();
    UniqueFd fd(::openat(parent, name, kDirFlags));
    present = static_cast<bool>(fd);
    if (!fd)
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    return list_top_at(fd.get(), out);
}

bool differ(const TopEntry *a, const TopEntry *b)
{
    return !a || !b || a->type != b->type || (a->type != 'd' && a->ino != b->ino);
}

// Calls fn(name, a_entry, b_entry) for every name of either sorted
// listing, in order; an entry is null where its listing lacks the name.
template <class Fn>
void merge_listings(const TopListing &a, const TopListing &b, Fn &&fn)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i].name < b[j].name)) {
            fn(a[i].name, &a[i], nullptr);
            ++i;
        } else if (i == a.size() || b[j].name < a[i].name) {
            fn(b[j].name, nullptr, &b[j]);
            ++j;
        } else {
            fn(a[i].name, &a[i], &b[j]);
            ++i;
            ++j;
        }
    }
}

// Whether the files `name` of the two directories are the same file, or
// both missing.
bool same_file_at(int a, int b, const char *name)
{
    struct stat sa, sb;
    bool ha = ::fstatat(a, name, &sa, AT_SYMLINK_NOFOLLOW) == 0;
    bool hb = ::fstatat(b, name, &sb, AT_SYMLINK_NOFOLLOW) == 0;
    if (ha != hb)
        return false;
    return !ha || (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino);
}

class StoreDiff {
public:
    StoreDiff(int a, int b, std::vector<std::string> &out) : a_(a), b_(b), out_(out) {}

    bool run(const std::vector<std::pair<std::string, std::string>> &touched, bool whole)
    {
        TopListing ta, tb;
        if (!list_top_at(a_, ta) || !list_top_at(b_, tb))
            return false;
        std::vector<std::string> repos_in_both;
        merge_listings(ta, tb, [&](const std::string &name, const TopEntry *ea, const TopEntry *eb) {
            if (differ(ea, eb))
                out_.push_back(name);
            else if (ea->type == 'd')
                repos_in_both.push_back(name);
        });
        if (whole) {
            for (const std::string &repo : repos_in_both)
                if (!whole_repo(repo))
                    return false;
            return true;
        }
        std::vector<std::pair<std::string, std::string>> packages(touched);
        std::sort(packages.begin(), packages.end());
        packages.erase(std::unique(packages.begin(), packages.end()), packages.end());
        for (const auto &[repo, name] : packages) {
            if (!std::binary_search(repos_in_both.begin(), repos_in_both.end(), repo))
                continue; // the whole repository differs, or neither has it
            if (!touched_package(repo, name))
                return false;
        }
        std::sort(out_.begin(), out_.end());
        out_.erase(std::unique(out_.begin(), out_.end()), out_.end());
        return true;
    }

private:
    struct Repo {
        UniqueFd a, b;
        bool open(int ra, int rb, const std::string &repo)
        {
            a.reset(::openat(ra, repo.c_str(), kDirFlags));
            b.reset(::openat(rb, repo.c_str(), kDirFlags));
            return a && b;
        }
    };

    // The versions of a package present in both stores as directories.
    bool versions(Repo &repo, const std::string &repo_name, const std::string &name,
                  const TopListing &va, const TopListing &vb, bool check_records)
    {
        merge_listings(va, vb, [&](const std::string &ver, const TopEntry *ea, const TopEntry *eb) {
            std::string rel = repo_name + "/" + name + "/" + ver;
            if (differ(ea, eb))
                out_.push_back(rel);
            else if (ea->type == 'd' &&
                     !same_file_at(repo.a.get(), repo.b.get(), record::file_name(ver.c_str()).c_str()))
                out_.push_back(rel); // installed again
        });
        if (!check_records)
            return true;
        // The files beside every version either store has: its record,
        // what an interrupted writing of one leaves, its dependency mark.
        std::vector<std::string> names;
        for (const TopListing *list : {&va, &vb})
            for (const TopEntry &e : *list)
                names.push_back(e.name);
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        for (const std::string &ver : names) {
            for (const std::string &file : record::files_beside(ver.c_str()))
                if (!same_file_at(repo.a.get(), repo.b.get(), file.c_str()))
                    out_.push_back(repo_name + "/" + file);
        }
        return true;
    }

    bool touched_package(const std::string &repo_name, const std::string &name)
    {
        Repo repo;
        if (!repo.open(a_, b_, repo_name))
            return false;
        struct stat sa, sb;
        bool ha = ::fstatat(repo.a.get(), name.c_str(), &sa, AT_SYMLINK_NOFOLLOW) == 0;
        bool hb = ::fstatat(repo.b.get(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0;
        TopListing va, vb;
        bool da = false, db = false;
        if ((ha && S_ISDIR(sa.st_mode) && !list_dir_at(repo.a.get(), name.c_str(), va, da)) ||
            (hb && S_ISDIR(sb.st_mode) && !list_dir_at(repo.b.get(), name.c_str(), vb, db)))
            return false;
        if (!da || !db) {
            bool same = ha == hb && (!ha || ((sa.st_mode & S_IFMT) == (sb.st_mode & S_IFMT) &&
                                              sa.st_ino == sb.st_ino));
            if (!same)
                out_.push_back(repo_name + "/" + name);
            // The files beside the versions either side has.
            return versions_records_only(repo, repo_name, va, vb);
        }
        return versions(repo, repo_name, name, va, vb, true);
    }

    bool versions_records_only(Repo &repo, const std::string &repo_name, const TopListing &va,
                               const TopListing &vb)
    {
        for (const TopListing *list : {&va, &vb})
            for (const TopEntry &e : *list) {
                for (const std::string &file : record::files_beside(e.name.c_str()))
                    if (!same_file_at(repo.a.get(), repo.b.get(), file.c_str()))
                        out_.push_back(repo_name + "/" + file);
            }
        return true;
    }

    bool whole_repo(const std::string &repo_name)
    {
        Repo repo;
        if (!repo.open(a_, b_, repo_name))
            return false;
        TopListing la, lb;
        if (!list_top_at(repo.a.get(), la) || !list_top_at(repo.b.get(), lb))
            return false;
        std::vector<std::string> packages;
        merge_listings(la, lb, [&](const std::string &name, const TopEntry *ea, const TopEntry *eb) {
            if (differ(ea, eb))
                out_.push_back(repo_name + "/" + name);
            else if (ea->type == 'd')
                packages.push_back(name);
        });
        for (const std::string &name : packages) {
            TopListing va, vb;
            bool da, db;
            if (!list_dir_at(repo.a.get(), name.c_str(), va, da) ||
                !list_dir_at(repo.b.get(), name.c_str(), vb, db))
                return false;
            // The records were compared with the repository's listing.
            if (!versions(repo, repo_name, name, va, vb, false))
                return false;
        }
        return true;
    }

    int a_, b_;
    std::vector<std::string> &out_;
};

} // namespace

bool diff_stores(int a, int b, const std::vector<std::pair<std::string, std::string>> &touched,
                 bool whole, std::vector<std::string> &out)
{
    return StoreDiff(a, b, out).run(touched, whole);
}

bool sync_paths(int from, int to, const std::vector<std::string> &paths)
{
    DirChain src(from), dst(to);
    for (const std::string &rel : paths) {
        auto [parent, name] = split(rel);
        int to_dir = dst.dir(parent);
        int from_dir = src.dir(parent);
        if (to_dir < 0 || from_dir < 0)
            return false;
        if (!remove_entry(to_dir, name.c_str()) || !carry_entry(from_dir, to_dir, name.c_str()))
            return false;
    }
    return true;
}

bool carry_path(int from, int to, const std::string &rel)
{
    auto [parent, name] = split(rel);
    if (name.empty())
        return false;
    UniqueFd src_dir, dst_dir;
    if (parent.empty()) {
        src_dir.reset(::fcntl(from, F_DUPFD_CLOEXEC, 0));
        dst_dir.reset(::fcntl(to, F_DUPFD_CLOEXEC, 0));
    } else {
        const std::string p(parent);
        src_dir.reset(open_beneath(from, p.c_str(), O_RDONLY | O_DIRECTORY, 0,
                                   BeneathMode::Components));
        if (!src_dir)
            return errno == ENOENT;
        dst_dir.reset(make_dirs_beneath(to, p.c_str(), layout::kOpenMode));
    }
    return src_dir && dst_dir && carry_entry(src_dir.get(), dst_dir.get(), name.c_str());
}

bool remove_path(int root, const std::string &rel)
{
    auto [parent, name] = split(rel);
    if (name.empty())
        return false;
    if (parent.empty())
        return remove_entry(root, name.c_str());
    const std::string p(parent);
    UniqueFd dir(open_beneath(root, p.c_str(), O_RDONLY | O_DIRECTORY, 0, BeneathMode::Components));
    if (!dir)
        return errno == ENOENT;
    return remove_entry(dir.get(), name.c_str());
}

bool sync_top(int from, int to)
{
    TopListing lf, lt;
    if (!list_top_at(from, lf) || !list_top_at(to, lt))
        return false;
    bool ok = true;
    merge_listings(lf, lt, [&](const std::string &name, const TopEntry *ef, const TopEntry *et) {
        if (!differ(ef, et))
            return;
        if (ef && et && ef->type == 'd' && et->type == 'd')
            return;
        if (et && !remove_entry(to, name.c_str()))
            ok = false;
        if (ef && ok && !carry_entry(from, to, name.c_str()))
            ok = false;
    });
    return ok;
}

LinkChangeFollower::LinkChangeFollower(int from, int to, bool live)
    : src_(std::make_unique<DirChain>(from)), dst_(std::make_unique<DirChain>(to)), live_(live)
{
}

LinkChangeFollower::~LinkChangeFollower() = default;

bool LinkChangeFollower::apply(const LinkChange &change)
{
    auto [parent, name] = split(change.rel);
    if (name.empty())
        return false;
    int to_dir = dst_->dir(parent);
    switch (change.kind) {
    case LinkChange::Kind::Removed: {
        if (to_dir >= 0 && ::unlinkat(to_dir, name.c_str(), 0) == 0)
            return true;
        // A parent already gone took the entry with it; a directory goes
        // whole. A chain through what went is left on either side: the
        // relink removes a directory before it makes one of that name
        // again, so the chains opened after the removal is told are the
        // new directory's.
        const bool removed = to_dir < 0 || errno == ENOENT ||
                             (errno == EISDIR && remove_entry(to_dir, name.c_str()));
        src_->forget();
        dst_->forget();
        return removed;
    }
    case LinkChange::Kind::Dir:
        if (to_dir < 0)
            return false;
        if (make_dir_at(to_dir, name.c_str(), layout::kOpenMode) != 0) {
            struct stat st;
            if (errno != EEXIST || ::fstatat(to_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(st.st_mode))
                return false;
        }
        return true;
    case LinkChange::Kind::Link: {
        if (to_dir < 0)
            return false;
        int from_dir = src_->dir(parent);
        // While the relink goes on, the link's directory may have gone
        // again since: a later change removes it here too.
        if (from_dir < 0)
            return live_ && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP ||
                             errno == ESTALE);
        // Usually the name is new on this side too: one link carries
        // it, which is what the removal and the carry would come to.
        if (::linkat(from_dir, name.c_str(), to_dir, name.c_str(), 0) == 0)
            return true;
        if (::unlinkat(to_dir, name.c_str(), 0) != 0 && errno != ENOENT)
            return false;
        return carry_entry(from_dir, to_dir, name.c_str());
    }
    }
    return false;
}

bool apply_link_changes(int from, int to, const std::vector<LinkChange> &changes)
{
    LinkChangeFollower follower(from, to, false);
    for (const LinkChange &change : changes)
        if (!follower.apply(change))
            return false;
    return true;
}

} // namespace zv::txn
