// Where the members of a package archive belong. A package is its
// manifest and its payload below "NAME-X.Y.Z/files/", the directory its
// manifest names: installation, the early checks of a change and the
// repository's publication sort every member by this one rule, so that a
// member outside the payload is refused by all of them rather than left
// out by one (an archive whose payload lies under another name would
// otherwise install as an empty package).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "zarvane.h"

namespace zv {

// "NAME-X.Y.Z/files/", the payload prefix of a package.
std::string payload_prefix(const char *name, const zv_semver &version);

// The text of `path` below `prefix` when `path` begins with it, after one
// leading "./" (as tar names the contents of a directory given as ".");
// null otherwise. Hard-link targets are matched by the same rule.
const char *below_prefix(const char *path, const std::string &prefix);

// How many bytes a member's path below the version directory may have
// when the version directory's path has `version_dir_len`: its place is
// formed as "%s/%s" of the two and must fit a 4096-byte path.
std::size_t payload_room(std::size_t version_dir_len);

// Sorts the members of one archive, met in archive order.
class MemberSorter {
public:
    enum class Place {
        Manifest,  // the first member that is_manifest_member() takes
        Leading,   // a directory on the way to the payload: the archive's
                   // top ("./"), "NAME-X.Y.Z" or "NAME-X.Y.Z/files"
        Payload,   // below the prefix, with `below` set to the rest
        Outside,   // anything else: the archive is not this package
    };

    explicit MemberSorter(std::string prefix) : prefix_(std::move(prefix)) {}

    // Where the member `path` belongs; `directory` tells whether it is a
    // directory member (not a hard link).
    Place place(const char *path, bool directory, const char **below);

    const std::string &prefix() const { return prefix_; }

private:
    std::string prefix_;
    bool manifest_seen_ = false;
};

// Members of an archive gathered for one refusal: the first few by
// name, the others counted.
class MemberList {
public:
    void add(const char *path);
    bool empty() const { return count_ == 0; }
    std::size_t count() const { return count_; }
    // The first member added, as the archive names it.
    const std::string &first() const { return named_.front(); }
    // The members named, as the archive names them (line_safe shows them
    // on a line): "A", "A and B", "A, B, C and 4 more".
    std::string text() const;

private:
    static constexpr std::size_t kNamed = 3;
    std::vector<std::string> named_;
    std::size_t count_ = 0;
};

// Reads every member header of the package archive at `path` and adds to
// `outside` those that lie outside the payload below `prefix`. False when
// the archive cannot be read to its end.
bool find_outside_members(const char *path, const std::string &prefix, MemberList &outside);

// The refusal of `outside`: "member M lies outside P, where its manifest
// puts the package's files" (P the prefix), or "members ... lie ...".
std::string outside_members_text(const MemberList &outside, const std::string &prefix);

// The refusal of `too_long`: its path below the version directory does
// not fit a path of the store.
std::string overlong_members_text(const MemberList &too_long);

} // namespace zv
