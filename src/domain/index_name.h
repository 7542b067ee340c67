// The naming scheme of index files and the `current` link, shared by the
// index writer, the creation of a user istore and zvquery's reader.
#pragma once

#include <cstddef>
#include <cstring>
#include <sys/types.h>

namespace zv::index {

inline constexpr std::size_t kNameSize = 64;
inline constexpr const char *kCurrentLink = "current";
inline constexpr const char *kNamePrefix = "index-";
// The mode of a user's index files, and of the system istore's, which
// every user reads.
inline constexpr mode_t kUserFileMode = 0600;
inline constexpr mode_t kSystemFileMode = 0644;

// Whether `name` can be an index file of the index directory: "index-"
// and more, in one component.
inline bool is_file_name(const char *name)
{
    const std::size_t prefix = std::strlen(kNamePrefix);
    return std::strncmp(name, kNamePrefix, prefix) == 0 && name[prefix] != '\0' &&
           std::strchr(name, '/') == nullptr;
}

// Formats the current local time with "index-%m_%d_%Y@%H:%M". The name has
// a resolution of one minute: every write within a minute names the same
// file. Returns false when the time cannot be read or formatted.
bool format_name(char (&name)[kNameSize]);

// The name a new index file of the directory `dir_fd` gets now:
// format_name's, or, when an entry of that name stands there already (a
// write earlier in the same minute), the same with ".2", ".3", ... the
// first that is free, so that no write replaces an earlier index file.
// False when the time cannot be formatted or no name is free.
bool free_name(int dir_fd, char (&name)[kNameSize]);

// Removes whatever stands at `current` in the directory `dir_fd` (a
// directory there is left, and the creation then fails) and creates
// `current` as a link to the bare file name `target`, so that it resolves
// inside the index directory. Returns 0, or -1 when the link could not be
// created.
int replace_current_link(int dir_fd, const char *target);

// Gives the symbolic link `name` in `dir_fd` itself to `uid`, group
// unchanged. The link is opened without following it and checked to be a
// link before its owner changes, so an entry swapped in its place is never
// handed over. Returns 0 or -1.
int give_link_to(int dir_fd, const char *name, uid_t uid);

} // namespace zv::index
