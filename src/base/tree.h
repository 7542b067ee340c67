// Whole-tree operations on paths: directory chains, tree removal and the
// hard-link mirror. None prints anything; the result is the whole report.
#pragma once

#include <sys/types.h>

// mkdirat that gives the new directory exactly `mode`, whatever the
// umask: sudo may run the tools with umask 077. The new directory is
// opened without following a link and changed through its descriptor.
// Returns 0, or -1 with errno (EEXIST when an entry stands there, which
// is left as it is).
int make_dir_at(int dirfd, const char *name, mode_t mode);

// make_dir_at that keeps the new directory open: returns its descriptor
// (read-only, close-on-exec), or -1 with errno as make_dir_at.
int make_dir_open_at(int dirfd, const char *name, mode_t mode);

// Removes the tree at `path`, whole: hidden entries too. Symbolic links
// are removed, never followed. Error policy: go on past every failure inside the tree.
// Returns 0 when the directory itself is gone, -1 otherwise (errno from
// the opening or the final removal).
int zv_rmdir_recursive(const char *path);

// The same removal for the directory `name` of the open directory
// `parent` (AT_FDCWD for a path), so that a walk that already holds a
// directory never looks a path up again. `name` itself is not followed
// either when it is a symbolic link.
int remove_tree_at(int parent, const char *name);

// Mirrors the tree `src` into the existing directory `dst`: directories
// are created with exactly (mode & 0777), everything else hard-linked,
// symbolic links too (where the file system refuses that, they are copied
// with their target text). Every entry, hidden ones included. Existing
// destination entries are accepted. A missing `src` is an empty one.
// Error policy: stop at the first failing directory creation, hard link or
// recursion. Returns 0 or -1.
int hardlink_tree(const char *src, const char *dst);

// hardlink_tree between two open directories (neither descriptor is
// taken over): the tree of `src_fd` into `dst_fd`. Returns 0 or -1.
int hardlink_tree_at(int src_fd, int dst_fd);
