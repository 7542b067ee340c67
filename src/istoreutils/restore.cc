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
// the call that resolves the member. Below a destination that only this
// process can change (the checked restore's private directory) that
// cannot happen, and there the parent of the last member stays open for
// the next (keep_directories_open).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "base/c_boundary.h"
#include "base/archive_handle.h"
#include "base/beneath.h"
#include "base/creation_umask.h"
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
#include "istoreutils/restore_files.h"
#include "log/progress.h"
#include "base/inflating_reader.h"
#include "zarvane.h"

namespace {

// What the paths of queued files are known by.
std::size_t path_hash(const char *rel) { return std::hash<std::string_view>()(rel); }

} // namespace

zv::MemberWriter::MemberWriter(struct archive *reader, const char *target_dir,
                               const char *target_name, ProgressReport &progress)
    : reader_(reader), target_dir_(target_dir), target_name_(target_name), progress_(progress)
{
    base_.format("%s/%s", target_dir, target_name);
}

int zv::MemberWriter::write(struct archive_entry *entry)
{
    error_ = 0;
    data_whole_ = true;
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
    return restore_file(rel, perm, archive_entry_size(entry), name);
}

int zv::MemberWriter::skip_data()
{
    data_whole_ = archive_read_data_skip(reader_) == ARCHIVE_OK;
    return 0;
}

// The writer's one failing result, with its cause kept.
int zv::MemberWriter::failed(int error)
{
    error_ = error;
    return zv::kRestoreWriteFailed;
}

// The destination directory, created along its path with `mode` on
// first use (as the first member's chain would create it). -1 when it
// cannot be made or opened.
int zv::MemberWriter::base_fd(mode_t mode)
{
    if (base_fd_)
        return base_fd_.get();
    constexpr int kFlags = O_PATH | O_DIRECTORY | zv::kOpenBaseFlags;
    base_fd_.reset(open_or_make_path(base_.c_str(), kFlags, mode));
    if (!base_fd_)
        return -1;
    how_ = zv::openat2_works(base_fd_.get()) ? zv::BeneathMode::Openat2
                                             : zv::BeneathMode::Components;
    if (keep_open_)
        umask_ = zv::creation_umask(base_fd_.get());
    return base_fd_.get();
}

// Whether a directory made with `perm` below the destination gets
// exactly `perm` (known only where nobody else can reach it).
bool zv::MemberWriter::made_exactly(mode_t perm) const
{
    return umask_ && (perm & *umask_) == 0;
}

// Every directory along the member's path and the member itself get
// its bits. A member named with a trailing "/" (as tar names
// directories) is made with exactly them, like its missing parents;
// one already there is left as it is. Failures end the chain, kept in
// error_ only: they surface when a file below can't be opened.
void zv::MemberWriter::restore_directory(char *rel, mode_t perm)
{
    int base = base_fd(perm);
    if (base < 0) {
        error_ = errno;
        return;
    }
    std::size_t len = std::strlen(rel);
    const bool named_as_directory = len > 0 && rel[len - 1] == '/';
    while (len > 0 && rel[len - 1] == '/')
        rel[--len] = '\0';
    wait_for_files_at(rel);
    zv::UniqueFd parent;
    const char *last = rel;
    int at = leaf_parent(base, rel, parent, last, perm);
    if (at < 0) {
        error_ = errno;
        return;
    }
    if (!*last)
        return;
    int made = !named_as_directory ? ::mkdirat(at, last, perm)
               // Where nobody else can reach, the name just made is the
               // directory: its mode is set by name, without opening it,
               // and only when the creation took bits from it.
               : keep_open_ ? (::mkdirat(at, last, perm) == 0 &&
                                       (made_exactly(perm) || ::fchmodat(at, last, perm, 0) == 0)
                                   ? 0
                                   : -1)
                            : make_dir_at(at, last, perm);
    struct stat st;
    if (made != 0 && (errno != EEXIST || ::fstatat(at, last, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                      !S_ISDIR(st.st_mode)))
        error_ = errno == EEXIST ? ENOTDIR : errno;
}

// A symbolic link with the member's target text, created in its parent
// resolved without following a link and never followed afterwards:
// every later member is resolved the same way, so one that would pass
// through it cannot be opened. An entry already standing there makes
// the member fail.
int zv::MemberWriter::restore_symlink(char *rel, const char *target)
{
    int base = base_fd(0700);
    if (base < 0)
        return failed(errno);
    wait_for_files_at(rel);
    zv::UniqueFd parent;
    const char *last = rel;
    int at = leaf_parent(base, rel, parent, last, 0700);
    if (at < 0)
        return failed(errno);
    if (!*last)
        return failed(ENOENT);
    return ::symlinkat(target, at, last) == 0 ? 0 : failed(errno);
}

// The directory that receives the last component of `rel` (made with
// `mode` along the way where missing), held in `parent` unless it is
// the base itself; `last` is set to that component. -1 when it cannot
// be made.
int zv::MemberWriter::leaf_parent(int base, char *rel, zv::UniqueFd &parent, const char *&last,
                                  mode_t mode)
{
    char *slash = std::strrchr(rel, '/');
    last = rel;
    if (!slash)
        return base;
    *slash = '\0';
    last = slash + 1;
    if (!keep_open_) {
        parent.reset(zv::open_or_make_dirs_beneath(base, rel, mode, how_));
        return parent.get();
    }
    if (held_ && *held_ && held_path_ == rel)
        return held_->get();
    // A chain that passes where a queued file is to be made waits for it,
    // so that it meets the file as it would in order.
    if (queue_)
        for (char *c = rel;; ++c)
            if (*c == '/' || *c == '\0') {
                const char end = *c;
                *c = '\0';
                wait_for_files_at(rel);
                *c = end;
                if (!end)
                    break;
            }
    const int fd = zv::open_or_make_dirs_beneath(base, rel, mode, how_);
    // The failure's errno outlives the allocation.
    const int error = errno;
    held_ = std::make_shared<zv::UniqueFd>(fd);
    if (fd >= 0)
        held_path_ = rel;
    else
        held_path_.clear();
    errno = error;
    return fd;
}

void zv::MemberWriter::write_files_aside(FileQueue &queue)
{
    if (keep_open_ && queue.start())
        queue_ = &queue;
}

// Before anything is made at `rel`, a file queued for that path is
// written, so that whatever comes second meets what came first.
void zv::MemberWriter::wait_for_files_at(const char *rel)
{
    if (!queue_ || queued_paths_.empty())
        return;
    if (queue_->idle()) {
        queued_paths_.clear();
        return;
    }
    if (queued_paths_.count(path_hash(rel)) == 0)
        return;
    queue_->drain();
    queued_paths_.clear();
}

int zv::MemberWriter::files_written()
{
    if (!queue_)
        return 0;
    queue_->drain();
    queued_paths_.clear();
    return queue_->failed() ? failed(queue_->failed_error()) : 0;
}

const char *zv::MemberWriter::failed_member() const
{
    return queue_ ? queue_->failed_member().c_str() : "";
}

// Any other member that is not a directory becomes a regular file with
// the member's bits; missing parents are made 0700.
int zv::MemberWriter::restore_file(char *rel, mode_t perm, long long size, const char *member)
{
    if (size > zv::kLargestBackupFile)
        return failed(EFBIG);
    int base = base_fd(0700);
    if (base < 0)
        return failed(errno);
    zv::UniqueFd out;
    // Where the parents are all there, one call opens the file (unless
    // the parent is kept open, which takes a plain openat of the name).
    if (how_ == zv::BeneathMode::Openat2 && !keep_open_) {
        int error = zv::open_member_file_with(
            [&](int flags) { return zv::open_beneath(base, rel, flags, perm, how_); }, out);
        if (out && error != 0)
            return failed(error);
    }
    if (!out) {
        // A file queued for the same path is written before this one in
        // any case; a file written here waits for it.
        const bool queued = queue_ && size <= static_cast<long long>(FileQueue::kLargest);
        const std::size_t hash = queued ? path_hash(rel) : 0;
        if (!queued)
            wait_for_files_at(rel);
        zv::UniqueFd parent;
        const char *last = rel;
        int at = leaf_parent(base, rel, parent, last, 0700);
        if (at < 0)
            return failed(errno);
        if (queued)
            return queue_file(hash, last, perm, size, member);
        if (int error = zv::open_member_file(at, last, perm, out); error != 0)
            return failed(error);
    }
    long long end = 0;
    return copy_data(out.get(), end) ? finish_file(out, end, size) : failed(errno);
}

// Copies the member's data, read in blocks at their offsets, into `fd`:
// a sparse member's holes are skipped and stay holes. `end` grows to the
// end of the last block. A failure to read member data ends the copying,
// not the restore: the next header read then decides, and the file keeps
// what was read. False with errno when a write fails.
bool zv::MemberWriter::copy_data(int fd, long long &end)
{
    const void *block = nullptr;
    size_t n = 0;
    la_int64_t offset = 0;
    while (next_block(block, n, offset)) {
        if (!zv::pwrite_whole_once(fd, block, n, offset))
            return false;
        end = std::max(end, static_cast<long long>(offset) + static_cast<long long>(n));
        progress_.data(n);
    }
    return true;
}

// The member's next block of data that is not empty. False at the end of
// its data or when reading it fails; data_whole_ then tells which.
bool zv::MemberWriter::next_block(const void *&block, size_t &n, la_int64_t &offset)
{
    for (;;) {
        const int r = archive_read_data_block(reader_, &block, &n, &offset);
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            data_whole_ = r == ARCHIVE_EOF;
            return false;
        }
        if (n != 0)
            return true;
    }
}

// The file is given the member's whole size where its data ends short of
// it (a truncation costs a journal entry per file on some file systems).
int zv::MemberWriter::finish_file(zv::UniqueFd &out, long long end, long long size)
{
    if (data_whole_ && end < size && ::ftruncate(out.get(), size) != 0)
        return failed(errno);
    (void)out.close();
    return 0;
}

// The member's data read into memory and the file handed to the queue,
// its directory the one held open. Data that turns out larger than a
// queued file may hold is written here after all.
int zv::MemberWriter::queue_file(std::size_t hash, const char *name, mode_t perm,
                                 long long size, const char *member)
{
    FileQueue::File file;
    file.dir = held_;
    file.perm = perm;
    file.size = size;
    file.data.reserve(static_cast<std::size_t>(size));
    const void *block = nullptr;
    size_t n = 0;
    la_int64_t offset = 0;
    while (next_block(block, n, offset)) {
        file.blocks.push_back({static_cast<off_t>(offset), n});
        if (file.data.size() + n > FileQueue::kLargest) {
            // Written here: what was read first, this block, then the rest.
            queue_->drain();
            queued_paths_.clear();
            zv::UniqueFd out;
            if (int error = zv::open_member_file(held_->get(), name, perm, out); error != 0)
                return failed(error);
            const char *data = file.data.data();
            long long end = 0;
            for (const FileQueue::Block &b : file.blocks) {
                const bool last = &b == &file.blocks.back();
                if (!zv::pwrite_whole_once(out.get(), last ? block : data, b.length, b.offset))
                    return failed(errno);
                data += b.length;
                end = std::max(end, static_cast<long long>(b.offset) +
                                        static_cast<long long>(b.length));
            }
            progress_.data(n);
            return copy_data(out.get(), end) ? finish_file(out, end, size) : failed(errno);
        }
        file.data.insert(file.data.end(), static_cast<const char *>(block),
                         static_cast<const char *>(block) + n);
        progress_.data(n);
    }
    file.whole = data_whole_;
    file.name = name;
    file.member = member;
    queue_->hand(std::move(file));
    queued_paths_.insert(hash);
    return 0;
}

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
    MemberWriter writer(a, target_dir, target_name, progress);
    struct archive_entry *entry;
    // The walk ends at the first header that is not read cleanly: the end
    // of the archive or its first damage.
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        if (writer.write(entry) != 0)
            return zv::kRestoreWriteFailed;
        progress.member();
    }
    return zv::kRestoreOk;
}

namespace {

int restore_istore(const char *archive_path, const char *target_dir,
                                        const char *target_name)
{
    zv_progress_fn fn = nullptr;
    void *user = nullptr;
    zv::process_progress(fn, user);
    return zv::restore_archive(archive_path, target_dir, target_name, fn, user);
}

} // namespace

extern "C" ZV_API int zv_restore_istore(const char *archive_path, const char *target_dir,
                                        const char *target_name)
{
    return zv::at_c_boundary(zv::kRestoreWriteFailed, [&] { return restore_istore(archive_path, target_dir, target_name); });
}
