// Linking of one version directory into the links tree of a context.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "zarvane.h"

// Links every regular file and symbolic link below `version_dir` (a
// version directory of the context's store; its path is the links' target
// prefix, so it must be absolute) at its mapped path in ctx->links, owned
// by ctx->uid: a symbolic link's entry points at the stored link, so that
// a relative target resolves inside the version directory. An existing
// file or link at a link path is replaced; directories of the links tree
// are made 0755, exactly, and keep the process's owner. Symbolic links in
// the version directory are never entered. At most 4096
// directories wait to be walked at any time; further ones are reproduced
// empty. A version directory that cannot be opened links nothing.
// Nothing on the links side is reached through a symbolic link: a links
// root that is one, or a link standing in a directory chain, makes the
// links below it fail.
// Error policy: go on past everything but a failing link creation.
// Returns 0, or -1 when a symbolic link could not be created (or memory
// ran out); what was linked before stays.
int zv_link_pkg(const zv_context *ctx, const char *version_dir);

// zv_link_pkg into the links root `links_fd`, a directory of ctx->links
// the caller holds open (not through a symbolic link), for a caller that
// links many versions into one tree. The link paths are still formed from
// ctx->links, so they are cut where zv_link_pkg cuts them. `version_fd`,
// when not -1, is the version directory at `version_dir` as the caller's
// walk opened it (without following a link): it is listed from there, so
// that a link put on the path since cannot lead the walk elsewhere.
int zv_link_pkg_at(const zv_context *ctx, int links_fd, const char *version_dir,
                   int version_fd = -1);

namespace zv {
class LinkChanges;
class LinkPlan;
class LinkRecorder;
struct LinkFacts;
}

// How a version is linked: every link made anew (Replace), a link already
// right left as it is (KeepRight), nothing made and every path the
// linking would make told to a recorder (Plan), every link made anew but
// for the ones a plan of the same store makes a directory at
// (DirectoriesFirst), or every link made anew into a new tree where a
// directory that cannot be made fails the linking as a link does
// (NoClash): a linking that succeeds so met no directory and file or link
// at one path, and made what DirectoriesFirst makes, without its plan.
// Fresh links into paths that must be free and stops at the first that is
// not: an entry at a link path, a file or link where a directory goes.
enum class LinkWay { Replace, KeepRight, Plan, DirectoriesFirst, NoClash, Fresh };

// For DirectoriesFirst: the sealed plan of the whole store, and the files
// and links of the store it passed over because their link path is a
// directory of that plan. Whichever the listing order, the directory
// wins and the entry is left unlinked, where a plain relink fails on
// whichever of the two comes second.
struct DirectoriesFirst {
    explicit DirectoriesFirst(const zv::LinkPlan &sealed) : plan(sealed) {}

    const zv::LinkPlan &plan;
    // The first passed over: its path (as the walk forms it, from the
    // version directory's path) and its link path below the links root.
    std::string first_entry, first_link;
    std::size_t count = 0;
};

// zv_link_pkg_at in one of those ways; `plan` for Plan, which needs no
// links root (`links_fd` may be -1), and for Fresh, which tells it what
// it links as Plan would; `first` only for DirectoriesFirst. Every
// directory and link made is told to `changes`, when given. Returns as
// zv_link_pkg_at, and 1 when Fresh met a path that is taken (what was
// linked before stays).
int link_pkg_way(const zv_context *ctx, int links_fd, const char *version_dir, LinkWay way,
                 zv::LinkRecorder *plan, int version_fd = -1, DirectoriesFirst *first = nullptr,
                 zv::LinkChanges *changes = nullptr);

// Rebuilds the links tree of `ctx` from its store as zv_relink_store does,
// into the tree that stands there: links already right stay, everything
// the rebuild would not make (other entries, directories not of the
// owner and mode a rebuild gives them) goes first. The result on disk is
// the rebuild's; the work is a read of each link that is right.
// Error policy: an entry that cannot be removed fails the relink, after
// the others are done; then as zv_relink_store. Returns 0 or -1.
// Every entry removed and every directory and link made is told to
// `changes`, and what the tree is like afterwards to `facts`, when given.
int relink_keeping_right_links(const zv_context *ctx, zv::LinkChanges *changes = nullptr,
                               zv::LinkFacts *facts = nullptr);

// The store walk of the relinks: every version directory of ctx->store
// linked into the tree at ctx->links in the way `way` (each version's
// paths ended in `plan`, for Plan). For Replace the links tree is removed
// whole first; for Plan the disk is not changed.
int relink_store_way(const zv_context *ctx, LinkWay way, zv::LinkPlan *plan,
                     zv::LinkChanges *changes = nullptr);

// The same store walk over the store open at `store_fd` into the links
// root open at `links_fd` (-1 for Plan), both as if they stood at
// ctx->store and ctx->links: the links' targets and paths are formed from
// those paths. For a tree made elsewhere and moved there afterwards.
// `first` only for DirectoriesFirst. Nothing is removed first, and the
// links root keeps its owner and mode. Error policy as relink_store_way.
int link_store_at(const zv_context *ctx, int store_fd, int links_fd, LinkWay way,
                  zv::LinkPlan *plan, DirectoriesFirst *first = nullptr);

// A version a commit added or removed, by its path below the store
// (REPO/NAME/VERSION).
struct VersionChange {
    std::string rel;
    bool added;
};

// The relink after a commit that changes only what `versions` changed:
// the links tree of `ctx` is what a relink of the store before the change
// left, and `facts` what that relink learnt of it. A removed version is
// walked in `old_store_fd` (the store it was in, as it was), an added one
// in ctx->store; the links of removed versions go, with the directories
// that only they filled, and the added versions are linked. Every change
// is told to `changes`, and `facts` becomes what holds afterwards.
// Returns 0; 1 when only a whole relink can do it (the facts do not say
// the tree is exclusive, a removed link is not the version's own, or an
// added version's path is taken), where some changes may have been made
// and told already; -1 on failure. `old_store_read`, when given, is
// called once the removed versions have been read, before anything
// changes: from then on `old_store_fd`'s tree is no longer needed.
int relink_versions(const zv_context *ctx, int old_store_fd,
                    const std::vector<VersionChange> &versions, zv::LinkFacts &facts,
                    zv::LinkChanges &changes,
                    const std::function<void()> &old_store_read = {});
