// The second pass over a package archive: unpack the payload into the new
// version directory.
//
// Everything is created relative to the descriptor of the version
// directory that its creation opened, so that each entry costs
// one lookup below it rather than a walk from "/" and nothing above the
// version directory is looked up again while the payload is written.
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "istoreutils/install.h"
#include "base/path_buffer.h"
#include "base/path_rules.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

namespace zv {

namespace {

constexpr size_t kChunk = 8192;
constexpr mode_t kParentMode = 0700;
// Only permission bits reach the disk: an archive never makes a
// set-user-ID, set-group-ID or sticky entry.
constexpr mode_t kPermissionBits = 0777;

// make_path below `dir`: the directories along `parent` with 0700,
// stopping quietly at the first failure other than EEXIST (the opening of
// the file then decides).
void make_parents_at(int dir, const char *parent)
{
    Path work;
    work.copy(parent);
    char *text = work.data();
    for (char *p = text + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        int rc = ::mkdirat(dir, text, kParentMode);
        *p = '/';
        if (rc != 0 && errno != EEXIST)
            return;
    }
    ::mkdirat(dir, text, kParentMode);
}

UniqueFd open_payload_file(int dir, const char *rel, mode_t mode)
{
    constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | kOpenBaseFlags;
    UniqueFd fd(::openat(dir, rel, flags, mode));
    if (fd || errno != ENOENT)
        return fd;
    // Parents that the archive does not list come first. Trying the open
    // before making them spares every file whose directory is there.
    Path parent;
    parent.copy(rel);
    if (parent.cut_at_last_slash() && !parent.empty()) {
        make_parents_at(dir, parent.c_str());
        fd.reset(::openat(dir, rel, flags, mode));
    }
    return fd;
}

// Copies the current entry's data into `fd`. A warning is passed over;
// a failed read (a truncated or damaged archive) or a failed or short
// write is a failure.
bool write_entry_data(archive *reader, int fd, char (&buf)[kChunk])
{
    for (;;) {
        la_ssize_t n = archive_read_data(reader, buf, sizeof buf);
        if (n == 0)
            return true;
        if (n == ARCHIVE_WARN)
            continue;
        if (n < 0)
            return false;
        if (!zv::write_whole_once(fd, buf, static_cast<size_t>(n)))
            return false;
    }
}

} // namespace

int unpack_payload(const char *archive_path, const char *prefix, int version_fd,
                   const char *version_dir)
{
    ArchiveReader reader = open_package_archive(archive_path);
    if (!reader)
        return kInstallStoreFailed;

    const size_t prefix_len = std::strlen(prefix);
    // A destination is "%s/%s" of the version directory and the path below
    // the prefix, cut at 4096 bytes; `rel` is the part after the version
    // directory, cut at the same place.
    const size_t dir_len = std::strlen(version_dir);
    const size_t room = dir_len + 1 < kPathMax - 1 ? kPathMax - 1 - (dir_len + 1) : 0;

    char buf[kChunk];
    Path rel;
    archive_entry *entry = nullptr;
    for (;;) {
        int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            return 0;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return kInstallStoreFailed;

        const char *path = archive_entry_pathname(entry);
        if (!path || std::strncmp(path, prefix, prefix_len) != 0 || path[prefix_len] == '\0')
            continue;
        const char *below = path + prefix_len;
        if (zv::has_dotdot_component(below))
            continue;
        rel.copy(below, room);
        // "%s/%s" keeps a leading "/" of the path inside the version
        // directory; relative to its descriptor the same place is reached
        // by dropping it (a leading "/" would make the path absolute).
        const char *name = rel.c_str();
        while (*name == '/')
            ++name;
        // The cut may have left a ".." at the end.
        if (zv::has_dotdot_component(name))
            continue;

        const mode_t mode = archive_entry_perm(entry) & kPermissionBits;
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            // Nothing but slashes names the version directory itself.
            if (*name == '\0')
                continue;
            if (::mkdirat(version_fd, name, mode) != 0 && errno != EEXIST)
                return kInstallStoreFailed;
        } else if (type == AE_IFREG && !archive_entry_hardlink(entry)) {
            if (*name == '\0')
                return kInstallStoreFailed;
            UniqueFd file = open_payload_file(version_fd, name, mode);
            if (!file || !write_entry_data(reader.get(), file.get(), buf))
                return kInstallStoreFailed;
        }
        // Symbolic links, hard links, devices and FIFOs create nothing.
    }
}

} // namespace zv
