// What a package puts in the links tree, so that a plan made without
// installing sees what installation and linking would make: from a
// package archive before it is installed (its members as installation
// unpacks them, each path mapped by the link farm's own mapping), and from
// a version directory of a store (walked by the link farm itself, in the
// way that plans and makes nothing).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/read_budget.h"
#include "base/unique_fd.h"
#include "domain/package_members.h"
#include "zarvane.h"

struct archive;
struct archive_entry;

namespace zv::change {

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

// What a read of a package archive's members found besides its shape.
struct ArchiveMembers {
    bool readable = true;  // false: the archive cannot be read to its end
    bool no_memory = false; // ... because memory ran out
    MemberList outside;    // members outside the payload (MemberSorter)
    MemberList too_long;   // payload members whose path exceeds `room`
};

// What else a read of the archive's shape does with its members.
class MemberHook {
public:
    // Before the first member: the reader, and its count of the file's
    // bytes read so far.
    virtual void begin(archive *reader, const std::atomic<uint64_t> *file_bytes) = 0;
    // Every member in archive order, once the shape has taken it: the
    // reader has just read its header `entry`, and its data may be read.
    virtual void member(archive *reader, archive_entry *entry) = 0;

protected:
    ~MemberHook() = default;
};

// The shape of the payload below `prefix` ("NAME-X.Y.Z/files/") of the
// package archive open at `archive_fd` (read from its start through that
// descriptor), and the members that do not belong to it or whose path
// below the version directory is longer than `room` (payload_room).
// Every member goes to `also` as well, when given.
ArchiveMembers read_archive_shape(int archive_fd, const std::string &prefix, std::size_t room,
                                  PathShape &out, MemberHook *also = nullptr);

// The shape of the version directory open at `version_fd`, as the link
// farm would link it from `version_path` (a path below ctx.store, which
// forms the links' paths).
PathShape version_shape(const zv_context &ctx, const std::string &version_path, int version_fd);

// Calls fn(data, repo, name, shape) for every version directory of the
// store of `ctx`. No symbolic link in the store is followed. The walk
// takes an entry of `budget` for each name it looks at, down to the
// version directories, and stops once it is spent.
using VersionShapeFn = void (*)(void *data, const char *repo, const char *name,
                                const PathShape &shape);
void visit_version_shapes(const zv_context &ctx, ReadBudget &budget, VersionShapeFn fn,
                          void *data);

// The same for the one package directory open at `pkg_fd` (taken over),
// store/REPO/NAME of `ctx`.
void visit_package_shapes(const zv_context &ctx, ReadBudget &budget, const char *repo,
                          const char *name, UniqueFd &pkg_fd, VersionShapeFn fn, void *data);

// The same with any callable fn(repo, name, shape).
template <class Fn>
void for_each_version_shape(const zv_context &ctx, ReadBudget &budget, Fn &&fn)
{
    visit_version_shapes(
        ctx, budget,
        [](void *data, const char *repo, const char *name, const PathShape &shape) {
            (*static_cast<Fn *>(data))(repo, name, shape);
        },
        &fn);
}

} // namespace zv::change
