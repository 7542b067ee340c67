// zv_restore_istore: unpack a backup archive below
// "<target_dir>/<target_name>".
//
// The archive is outside input and a restore may run as root into a tree
// that already holds symbolic links (a links tree, a user's files), so no
// member may write outside the destination. The destination directory
// itself is the caller's path and is taken as given; everything below it
// is resolved from a descriptor of it without following any symbolic link,
// so a link in the place of a member or of one of its parents makes the
// member a destination that cannot be opened.
//
// Each member is resolved afresh from that descriptor, in one openat2 call
// where the kernel has it. A directory kept open from an earlier member
// would save nothing: it may since have been moved out of the destination
// and replaced by a link, and making sure that it was not costs as much as
// the call that resolves the member.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/archive_handle.h"
#include "base/beneath.h"
#include "domain/layout.h"
#include "base/path_buffer.h"
#include "base/tree.h"
#include "domain/make_path.h"
#include "base/unique_fd.h"
#include "domain/results.h"
#include "base/path_rules.h"
#include "base/write_all.h"
#include "istoreutils/backup_limits.h"
#include "istoreutils/restore.h"
#include "log/progress.h"
#include "base/inflating_reader.h"
#include "zarvane.h"

namespace {

// O_NONBLOCK: a FIFO planted at a destination must not hang the restore.
// The file is truncated only once it is known to be a regular file.
constexpr int kFileFlags = O_WRONLY | O_CREAT | O_NONBLOCK;

class Restorer {
public:
    Restorer(struct archive *reader, const char *target_dir, const char *target_name,
             zv::ProgressReport &progress)
        : reader_(reader), target_dir_(target_dir), target_name_(target_name), progress_(progress)
    {
        base_.format("%s/%s", target_dir, target_name);
    }

    // Restores one member. Returns 0 to go on, 2 when a destination file
    // cannot be opened or written.
    int restore(struct archive_entry *entry)
    {
        const char *name = archive_entry_pathname(entry);
        if (!name || zv::has_dotdot_component(name))
            return skip_data();
        dest_.format("%s/%s/%s", target_dir_, target_name_, name);
        // The member's own part of the destination; empty when the cut
        // left no room for it. A cut can also end the text in "..", which
        // is skipped like a ".." of the member itself.
        char *rel = dest_.size() > base_.size() ? dest_.data() + base_.size() + 1
                                                : dest_.data() + dest_.size();
        if (zv::has_dotdot_component(rel))
            return skip_data();
        // As in installation: no write for group or others, no set-id.
        mode_t perm = archive_entry_perm(entry) & zv::layout::kPayloadBits;
        if (archive_entry_filetype(entry) == AE_IFDIR) {
            restore_directory(rel, perm);
            return skip_data();
        }
        if (archive_entry_filetype(entry) == AE_IFLNK && archive_entry_symlink(entry) &&
            *archive_entry_symlink(entry)) {
            int rc = restore_symlink(rel, archive_entry_symlink(entry));
            return rc != 0 ? rc : skip_data();
        }
        return restore_file(rel, perm, archive_entry_size(entry));
    }

private:
    int skip_data()
    {
        (void)archive_read_data_skip(reader_);
        return 0;
    }

    // The destination directory, created along its path with `mode` on
    // first use (as the first member's chain would create it). -1 when it
    // cannot be made or opened.
    int base_fd(mode_t mode)
    {
        if (base_fd_)
            return base_fd_.get();
        constexpr int kFlags = O_PATH | O_DIRECTORY | zv::kOpenBaseFlags;
        base_fd_.reset(open_or_make_path(base_.c_str(), kFlags, mode));
        if (!base_fd_)
            return -1;
        how_ = zv::openat2_works(base_fd_.get()) ? zv::BeneathMode::Openat2
                                                 : zv::BeneathMode::Components;
        return base_fd_.get();
    }

    // The directory `rel` below the base, made along the way with `mode`
    // where it is missing.
    int parent_fd(int base, const char *rel, mode_t mode)
    {
        return zv::open_or_make_dirs_beneath(base, rel, mode, how_);
    }

    // Every directory along the member's path and the member itself get
    // its bits. A member named with a trailing "/" (as tar names
    // directories) is made with exactly them, like its missing parents;
    // one already there is left as it is. Failures end the chain silently:
    // they surface only when a file below can't be opened.
    void restore_directory(char *rel, mode_t perm)
    {
        int base = base_fd(perm);
        if (base < 0)
            return;
        std::size_t len = std::strlen(rel);
        const bool named_as_directory = len > 0 && rel[len - 1] == '/';
        while (len > 0 && rel[len - 1] == '/')
            rel[--len] = '\0';
        zv::UniqueFd parent;
        const char *last = rel;
        int at = leaf_parent(base, rel, parent, last, perm);
        if (at < 0 || !*last)
            return;
        if (named_as_directory)
            (void)make_dir_at(at, last, perm);
        else
            (void)::mkdirat(at, last, perm);
    }

    // A symbolic link with the member's target text, created in its parent
    // resolved without following a link and never followed afterwards:
    // every later member is resolved the same way, so one that would pass
    // through it cannot be opened. An entry already standing there makes
    // the member fail.
    int restore_symlink(char *rel, const char *target)
    {
        int base = base_fd(0700);
        if (base < 0)
            return 2;
        zv::UniqueFd parent;
        const char *last = rel;
        int at = leaf_parent(base, rel, parent, last, 0700);
        return at >= 0 && *last && ::symlinkat(target, at, last) == 0 ? 0 : 2;
    }

    // The directory that receives the last component of `rel` (made with
    // `mode` along the way where missing), held in `parent` unless it is
    // the base itself; `last` is set to that component. -1 when it cannot
    // be made.
    int leaf_parent(int base, char *rel, zv::UniqueFd &parent, const char *&last, mode_t mode)
    {
        char *slash = std::strrchr(rel, '/');
        last = rel;
        if (!slash)
            return base;
        *slash = '\0';
        last = slash + 1;
        parent.reset(parent_fd(base, rel, mode));
        return parent.get();
    }

    // Opens the member's file into `out` with `open(flags)`: created anew
    // when nothing stands there (true), else the entry already there is
    // opened (false), to be checked and truncated.
    template <class Open>
    static bool open_file(zv::UniqueFd &out, Open open)
    {
        out.reset(open(kFileFlags | O_EXCL));
        if (out)
            return true;
        if (errno == EEXIST)
            out.reset(open(kFileFlags));
        return false;
    }

    // Any other member that is not a directory becomes a regular file with
    // the member's bits; missing parents are made 0700.
    int restore_file(char *rel, mode_t perm, la_int64_t size)
    {
        if (size > zv::kLargestBackupFile)
            return 2;
        int base = base_fd(0700);
        if (base < 0)
            return 2;
        zv::UniqueFd out;
        bool created = false;
        // Where the parents are all there, one call opens the file.
        if (how_ == zv::BeneathMode::Openat2)
            created = open_file(out, [&](int flags) {
                return zv::open_beneath(base, rel, flags, perm, how_);
            });
        if (!out) {
            zv::UniqueFd parent;
            const char *last = rel;
            int at = leaf_parent(base, rel, parent, last, 0700);
            if (at < 0)
                return 2;
            created = open_file(out, [&](int flags) {
                return ::openat(at, last, flags | O_NOFOLLOW | zv::kOpenBaseFlags, perm);
            });
            if (!out)
                return 2;
        }
        // A FIFO or device already standing there cannot take the member; a
        // file this call created is a new, empty regular file.
        struct stat st;
        if (!created &&
            (::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(out.get(), 0) != 0))
            return 2;
        // The member's data comes in blocks at their offsets: a sparse
        // member's holes are skipped and stay holes in the file, which is
        // then given the member's whole size.
        bool whole = false;
        for (;;) {
            const void *block = nullptr;
            size_t n = 0;
            la_int64_t offset = 0;
            int r = archive_read_data_block(reader_, &block, &n, &offset);
            // A failure to read member data ends the copying, not the
            // restore: the next header read then decides, and the file
            // keeps what was read.
            whole = r == ARCHIVE_EOF;
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
                break;
            if (n == 0)
                continue;
            if (!zv::pwrite_whole_once(out.get(), block, n, offset))
                return 2;
            progress_.data(n);
        }
        if (whole && size > 0 && ::ftruncate(out.get(), size) != 0)
            return 2;
        (void)out.close();
        return 0;
    }

    struct archive *reader_;
    const char *target_dir_;
    const char *target_name_;
    zv::ProgressReport &progress_;
    zv::Path base_;
    zv::Path dest_;
    zv::UniqueFd base_fd_;
    zv::BeneathMode how_ = zv::BeneathMode::Components;
};

} // namespace

int zv::restore_archive(const char *archive_path, const char *target_dir, const char *target_name,
                        zv_progress_fn progress_fn, void *progress_user)
{
    // libarchive takes a null or empty file name for standard input; for
    // this call it is an archive that cannot be opened.
    if (!archive_path || !archive_path[0] || !target_dir || !target_name)
        return zv::kRestoreCannotOpen;
    const std::atomic<uint64_t> *read_bytes = nullptr;
    zv::ArchiveReader reader = zv::open_inflating_tar(archive_path, &read_bytes);
    if (!reader)
        return zv::kRestoreCannotOpen;
    struct archive *a = reader.get();

    zv::ProgressReport progress(ZV_PROGRESS_RESTORE, a, archive_path, progress_fn, progress_user);
    progress.count_archive_bytes(read_bytes);
    Restorer restorer(a, target_dir, target_name, progress);
    struct archive_entry *entry;
    // The walk ends at the first header that is not read cleanly: the end
    // of the archive or its first damage.
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        if (restorer.restore(entry) != 0)
            return zv::kRestoreWriteFailed;
        progress.member();
    }
    return zv::kRestoreOk;
}

extern "C" ZV_API int zv_restore_istore(const char *archive_path, const char *target_dir,
                                        const char *target_name)
{
    zv_progress_fn fn = nullptr;
    void *user = nullptr;
    zv::process_progress(fn, user);
    return zv::restore_archive(archive_path, target_dir, target_name, fn, user);
}
