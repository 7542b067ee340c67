/*
 * Tells which members of a package archive belong to the package, by comparing their paths with
 * the payload prefix "NAME-X.Y.Z/files/". A MemberSorter holds that prefix and must see the
 * members in archive order, because it remembers whether the manifest has passed. Members that fit
 * nowhere are gathered in a MemberList, whose text the message functions build into a sentence.
 */
#include "domain/package_members.h"

#include <archive_entry.h>
#include <cstring>

#include "base/path_buffer.h"
#include "domain/package_archive.h"
#include "domain/version_dir.h"

namespace zv {

namespace {

const char *without_dot_slash(const char *path)
{
    return path[0] == '.' && path[1] == '/' ? path + 2 : path;
}

// `path` without its trailing slashes names exactly `name` (whose length
// is `len`).
bool names(const char *path, const char *name, std::size_t len)
{
    if (std::strncmp(path, name, len) != 0)
        return false;
    for (const char *p = path + len; *p; ++p)
        if (*p != '/')
            return false;
    return true;
}

} // namespace

std::string payload_prefix(const char *name, const zv_semver &version)
{
    Path dir;
    format_version_dir(dir, name, version);
    return std::string(dir.c_str()) + "/" + kPayloadDir + "/";
}

const char *below_prefix(const char *path, const std::string &prefix)
{
    if (!path)
        return nullptr;
    path = without_dot_slash(path);
    // A path equal to the prefix gives the empty text, not null, so callers must test for both.
    return std::strncmp(path, prefix.c_str(), prefix.size()) == 0 ? path + prefix.size() : nullptr;
}

std::size_t payload_room(std::size_t version_dir_len)
{
    // The comparison keeps the unsigned subtraction from wrapping. With kPathMax at 4096, a
    // directory of 100 bytes leaves 4095 - 101 = 3994.
    return version_dir_len + 1 < kPathMax - 1 ? kPathMax - 1 - (version_dir_len + 1) : 0;
}

MemberSorter::Place MemberSorter::place(const char *path, bool directory, const char **below)
{
    *below = nullptr;
    if (!path)
        return Place::Outside;
    // Only the first manifest counts; a later one falls through to the tests below.
    if (!manifest_seen_ && is_manifest_member(path)) {
        manifest_seen_ = true;
        return Place::Manifest;
    }
    // The files directory itself leaves an empty rest and goes on to the directory test.
    if (const char *rest = below_prefix(path, prefix_); rest && *rest) {
        *below = rest;
        return Place::Payload;
    }
    if (directory) {
        const char *p = without_dot_slash(path);
        // The prefix without its slash, and without "/files/".
        const std::size_t files_len = prefix_.size() - 1;
        // For "a-1.0.0/files/" (14 bytes) files_len is 13 and version_len is 13 - 5 - 1 = 7, which
        // is "a-1.0.0".
        const std::size_t version_len = files_len - std::strlen(kPayloadDir) - 1;
        if (std::strcmp(p, ".") == 0 || names(p, "", 0) || names(p, prefix_.c_str(), files_len) ||
            names(p, prefix_.c_str(), version_len))
            return Place::Leading;
    }
    return Place::Outside;
}

void MemberList::add(const char *path)
{
    // Names beyond kNamed are counted but not kept, which bounds the message however many members
    // are added.
    if (named_.size() < kNamed)
        named_.emplace_back(path ? path : "");
    ++count_;
}

std::string MemberList::text() const
{
    std::string out;
    for (std::size_t i = 0; i < named_.size(); ++i) {
        // The last name gets " and " only when no count follows: "a, b and c", but "a, b, c and 2
        // more".
        if (i > 0)
            out += i + 1 == named_.size() && count_ == named_.size() ? " and " : ", ";
        out += named_[i];
    }
    if (count_ > named_.size())
        out += " and " + std::to_string(count_ - named_.size()) + " more";
    return out;
}

bool find_outside_members(const char *path, const std::string &prefix, MemberList &outside)
{
    ArchiveReader reader = open_package_archive(path);
    if (!reader)
        return false;
    MemberSorter members(prefix);
    archive_entry *entry = nullptr;
    for (;;) {
        int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            return true;
        // A warning still leaves a usable header. On any other failure `outside` keeps what was
        // added so far.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return false;
        const char *name = archive_entry_pathname(entry);
        const bool directory =
            archive_entry_filetype(entry) == AE_IFDIR && !archive_entry_hardlink(entry);
        const char *below = nullptr;
        if (members.place(name, directory, &below) == MemberSorter::Place::Outside)
            outside.add(name);
    }
}

std::string outside_members_text(const MemberList &outside, const std::string &prefix)
{
    const bool one = outside.count() == 1;
    return std::string(one ? "member " : "members ") + outside.text() +
           (one ? " lies" : " lie") + " outside " + prefix +
           ", where its manifest puts the package's files";
}

std::string overlong_members_text(const MemberList &too_long)
{
    const bool one = too_long.count() == 1;
    return std::string("the path") + (one ? " of member " : "s of members ") + too_long.text() +
           (one ? " is" : " are") + " too long for the store (a path has at most " +
           std::to_string(kPathMax - 1) + " bytes)";
}

} // namespace zv
