// Whether a package's entries can share the links tree with the packages
// merged beside it. Every path is mapped as the link farm maps it, from a
// version directory of the store or from a package archive before it is
// installed, so that a plan made without installing sees what
// installation would make.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zarvane.h"

namespace zvtools {

// What one version puts in the links tree: each links-tree path with the
// kind of entry it comes from, 'd' for a directory (which the links tree
// holds as a directory), 'f' for a file and 'l' for a symbolic link (which
// it publishes as a link). Names that the link farm skips (beginning with
// "." at any level) are not in it.
struct PathShape {
    std::map<std::string, char> entries;
};

// A links-tree path that two versions cannot both have: both publish it,
// or one publishes it and the other holds it as a directory.
struct PathClash {
    std::string path;
    char mine;    // kind of the entry in the first shape
    char theirs;  // kind of the entry in the second
};

// Every clash between two shapes, in path order.
std::vector<PathClash> path_clashes(const PathShape &mine, const PathShape &theirs);

// The shape of the payload below `prefix` ("NAME-X.Y.Z/files/") of a
// package archive, as installation unpacks it. False when the archive
// cannot be read to its end.
bool read_archive_shape(const char *archive_path, const std::string &prefix, PathShape &out);

// Calls fn(repo, name, shape) for every version directory of the store
// of `ctx`. No symbolic link in the store is followed.
template <class Fn>
void for_each_version_shape(const zv_context &ctx, Fn &&fn);

// The same, as a callback through a function pointer (the template above
// is defined through it).
using VersionShapeFn = void (*)(void *data, const char *repo, const char *name,
                                const PathShape &shape);
void visit_version_shapes(const zv_context &ctx, VersionShapeFn fn, void *data);

template <class Fn>
void for_each_version_shape(const zv_context &ctx, Fn &&fn)
{
    visit_version_shapes(
        ctx,
        [](void *data, const char *repo, const char *name, const PathShape &shape) {
            (*static_cast<Fn *>(data))(repo, name, shape);
        },
        &fn);
}

} // namespace zvtools
