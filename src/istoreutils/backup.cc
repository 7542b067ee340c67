// zv_backup_istore: write an istore's index, store and links trees into
// one gzip-compressed restricted-pax tar archive.
//
// The walk goes through directory descriptors: each entry is opened
// relative to its parent with O_NOFOLLOW and examined with fstat on the
// open descriptor, so an entry swapped for a symbolic link while the walk
// runs is never followed, no full path is looked up again, and a regular
// file costs one open, one fstat, its reads and one close. File data moves
// through one 8192-byte buffer for the whole tree; no memory is allocated
// per file.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/results.h"
#include "base/archive_handle.h"
#include "base/dir_walk.h"
#include "base/path_buffer.h"
#include "base/unique_fd.h"
#include "zarvane.h"

namespace {

// O_NONBLOCK: an entry that turned into a FIFO after it was listed must not
// hang the backup; fstat then shows it is not a regular file and it is left
// out like every FIFO. Regular files and directories ignore the flag.
constexpr int kEntryFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | zv::kOpenBaseFlags;

constexpr std::size_t kTopSourceMax = 1024;
constexpr std::size_t kTopMemberMax = 512;
constexpr std::size_t kDataPiece = 8192;

// State shared by every level of one tree's walk. `member` holds the
// current member name and grows and shrinks with push/pop; the source path
// is never needed as text (everything is opened relative to its parent),
// only its length, to keep the 4096-byte bound of a source path.
struct TreeWriter {
    struct archive *writer;
    struct archive_entry *entry;
    zv::Path member;
    char data[kDataPiece];
};

bool write_header(TreeWriter &w, mode_t type, const struct stat &st)
{
    // One entry is reused for every member: only name, type, permission
    // bits and size are ever set, so nothing else reaches the archive.
    archive_entry_set_pathname(w.entry, w.member.c_str());
    archive_entry_set_filetype(w.entry, type == S_IFDIR ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(w.entry, st.st_mode & 0777);
    archive_entry_set_size(w.entry, type == S_IFDIR ? 0 : st.st_size);
    return !zv::archive_step_failed(archive_write_header(w.writer, w.entry));
}

int add_entry(TreeWriter &w, int dirfd, const char *name, mode_t type, std::size_t source_len);

// Writes the directory's member, then each child's, depth first in listing
// order. Error policy: stop at the first failure.
int add_directory(TreeWriter &w, zv::UniqueFd fd, const struct stat &st, std::size_t source_len)
{
    if (!write_header(w, S_IFDIR, st))
        return -1;
    zv::UniqueDir dir = zv::UniqueDir::adopt(fd);
    if (!dir)
        return -1;
    int result = 0;
    zv::for_each_entry(dir.get(), zv::Hidden::Keep, [&](const dirent &child) {
        // The child's source path is "%s/%s" of this one and the name; one
        // that does not fit its 4096-byte buffer cannot be examined.
        std::size_t child_len = source_len + 1 + std::strlen(child.d_name);
        if (child_len > zv::kPathMax - 1) {
            result = -1;
            return false;
        }
        std::size_t saved = w.member.push(child.d_name);
        mode_t child_type = 0;
        if (child.d_type != DT_UNKNOWN)
            child_type = zv::entry_type_nofollow(dir.fd(), child);
        result = add_entry(w, dir.fd(), child.d_name, child_type, child_len);
        w.member.pop(saved);
        return result == 0;
    });
    return result;
}

int add_file(TreeWriter &w, zv::UniqueFd fd, const struct stat &st)
{
    if (!write_header(w, S_IFREG, st))
        return -1;
    for (;;) {
        ssize_t n = ::read(fd.get(), w.data, sizeof w.data);
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (archive_write_data(w.writer, w.data, static_cast<std::size_t>(n)) < 0)
            return -1;
    }
}

// Adds the entry `name` of `dirfd` (a path of its own when dirfd is
// AT_FDCWD) under the current member name. `type` is its file type when
// the listing told it, 0 when it must be queried. Symbolic links, devices,
// FIFOs and sockets add nothing and return 0; -1 when a part cannot be
// examined, opened, read or written.
int add_entry(TreeWriter &w, int dirfd, const char *name, mode_t type, std::size_t source_len)
{
    struct stat st;
    if (type == 0) {
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
        type = st.st_mode & S_IFMT;
    }
    if (type != S_IFDIR && type != S_IFREG)
        return 0;
    zv::UniqueFd fd(::openat(dirfd, name, kEntryFlags));
    if (!fd) {
        int open_errno = errno;
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
        // Replaced by a symbolic link since it was listed: left out.
        if (open_errno == ELOOP && S_ISLNK(st.st_mode))
            return 0;
        // A directory that cannot be opened still has its member written
        // first, so the incomplete archive shows where the walk stopped.
        if (S_ISDIR(st.st_mode))
            (void)write_header(w, S_IFDIR, st);
        return -1;
    }
    if (::fstat(fd.get(), &st) != 0)
        return -1;
    if (S_ISDIR(st.st_mode))
        return add_directory(w, std::move(fd), st, source_len);
    if (S_ISREG(st.st_mode))
        return add_file(w, std::move(fd), st);
    return 0;
}

// Writes one file or one whole tree from `source` as `member`.
// Returns 0 or -1.
int add_to_archive(struct archive *writer, struct archive_entry *entry, const char *source,
                   const char *member)
{
    TreeWriter w;
    w.writer = writer;
    w.entry = entry;
    w.member.copy(member);
    return add_entry(w, AT_FDCWD, source, 0, std::strlen(source));
}

} // namespace

extern "C" ZV_API int zv_backup_istore(const char *out_path, const char *base, const char *name)
{
    zv::ArchiveWriter writer = zv::make_archive_writer();
    if (!writer)
        return zv::kBackupNoWriter;
    struct archive *a = writer.get();
    // libarchive takes a null or empty file name for standard output; for
    // this call it is a file that cannot be opened.
    if (!out_path || !out_path[0])
        return zv::kBackupCannotOpen;
    if (zv::archive_step_failed(archive_write_add_filter_gzip(a)) ||
        zv::archive_step_failed(archive_write_set_format_pax_restricted(a)) ||
        zv::archive_step_failed(archive_write_open_filename(a, out_path)))
        return zv::kBackupCannotOpen;

    static constexpr const char *kTrees[] = {"index", "store", "links"};
    static constexpr int kTreeFailed[] = {zv::kBackupIndexFailed, zv::kBackupStoreFailed,
                                          zv::kBackupLinksFailed};
    zv::ArchiveEntry entry = zv::make_archive_entry();
    for (int i = 0; i < 3; ++i) {
        int failed = kTreeFailed[i];
        if (!entry || !base || !name) {
            (void)archive_write_close(a);
            return failed;
        }
        zv::PathBuffer<kTopSourceMax> source;
        source.format("%s/%s/%s", base, kTrees[i], name);
        zv::PathBuffer<kTopMemberMax> member;
        member.format("%s/%s", name, kTrees[i]);
        if (add_to_archive(a, entry.get(), source.c_str(), member.c_str()) != 0) {
            (void)archive_write_close(a);
            return failed;
        }
    }
    if (zv::archive_step_failed(archive_write_close(a)))
        return zv::kBackupCloseFailed;
    return zv::kBackupOk;
}
