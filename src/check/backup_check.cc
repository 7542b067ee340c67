/*
 * Judges backup members one at a time, in the order they are read, from their headers alone.
 * member_problem answers with the words of a refusal or with an empty string, and leaves its
 * findings in the caller's TreesSeen: the unpacking reads `last` right after each call to choose
 * what to do with the member, and missing_tree reads `seen` once the archive has ended. One
 * TreesSeen must therefore serve a whole archive.
 */
#include "check/backup_check.h"

#include <archive_entry.h>

#include "check/text.h"
#include "domain/layout.h"
#include "base/path_rules.h"
#include "istoreutils/backup_limits.h"

namespace zv::check {

namespace {

constexpr const auto &kTrees = zv::layout::kTreeNames;
// TreesSeen::seen has three places and is indexed by the tree's number, and the last refusal of
// member_problem names three trees.
static_assert(zv::layout::kTreeCount == 3);
static_assert(zv::kLargestBackupFile == off_t{16} << 40, "the refusal names 16 TiB");

} // namespace

std::string shown_member(const char *name)
{
    // Built by appending: g++ 12 at -O3 warns (-Wrestrict) about the
    // inlined copy of "'" + std::string.
    std::string shown = "'";
    shown += line_safe(name);
    shown += '\'';
    return shown;
}

std::string member_problem(struct archive_entry *entry, const std::string &uid_text,
                           TreesSeen &trees)
{
    const char *name_text = archive_entry_pathname(entry);
    if (!name_text)
        return "a member has no name";
    std::string name = name_text;
    // A directory's name may end in a slash; without it "1000/" and "1000" compare alike below.
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    // Cleared for each member, so that the uid's own directory does not inherit the tree of the
    // member before it.
    trees.last = -1;
    const std::string shown = shown_member(name.c_str());
    if (!zv::plain_relative_path(name, zv::SlashAtEnd::Allowed))
        return "member " + shown + " is not a plain relative path";
    const std::string top = name.substr(0, name.find('/'));
    const bool digits = !top.empty() && top.find_first_not_of("0123456789") == std::string::npos;
    // The part from the tree's name on: a user's trees lie below their
    // uid, the system's at the top.
    std::string rest = name;
    if (uid_text.empty()) {
        if (digits)
            return "it is a backup of uid " + top + ", not of the system istore";
    } else {
        if (top != uid_text) {
            if (digits)
                return "it is a backup of uid " + top + ", not of uid " + uid_text;
            for (const char *tree : kTrees)
                if (top == tree)
                    return "it is a backup of the system istore, not of uid " + uid_text;
            return "member " + shown + " lies outside the istore of uid " + uid_text;
        }
        // For uid 1000, "1000/store/a" leaves "store/a" and "1000" leaves nothing.
        rest = top.size() == name.size() ? "" : name.substr(top.size() + 1);
    }
    const mode_t type = archive_entry_filetype(entry);
    // A hard link is asked about separately, since its entry can carry a regular file's type.
    if (archive_entry_hardlink(entry) || (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK))
        return "member " + shown + " is neither a directory, a regular file nor a symbolic link";
    // Past this size the backup would not have written the file.
    if (type == AE_IFREG && archive_entry_size(entry) > zv::kLargestBackupFile)
        return "member " + shown + " is larger than 16 TiB, the largest file a backup holds";
    if (rest.empty())
        return type == AE_IFDIR ? "" : "member " + shown + " is not a directory";
    std::string tree = rest.substr(0, rest.find('/'));
    for (int i = 0; i < zv::layout::kTreeCount; ++i) {
        if (tree == kTrees[i]) {
            if (rest == tree) {
                if (type != AE_IFDIR)
                    return "member " + shown + " is not a directory";
                // Only the tree's own directory marks it as seen: "store/a" sets `last` alone, so
                // an archive without an entry for "store" itself is refused by missing_tree.
                trees.seen[i] = true;
            }
            trees.last = i;
            return "";
        }
    }
    return "member " + shown + " is none of the index, store and links trees";
}

std::string missing_tree(const TreesSeen &trees, const std::string &uid_text)
{
    const std::string of = uid_text.empty() ? "the system istore" : "uid " + uid_text;
    for (int i = 0; i < zv::layout::kTreeCount; ++i)
        if (!trees.seen[i])
            return std::string("it holds no ") + kTrees[i] + " tree of " + of;
    return "";
}

} // namespace zv::check
