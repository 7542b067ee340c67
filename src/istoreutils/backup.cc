// zv_backup_istore: write an istore's index, store and links trees into
// one gzip-compressed restricted-pax tar archive.
//
// The tar stream is deflated on every core the caller may use, as a gzip
// stream of independent members (ParallelGzip); libarchive writes the tar
// members exactly as with its own gzip filter, into a callback.
//
// The walk goes through directory descriptors: each entry is opened
// relative to its parent with O_NOFOLLOW and examined with fstat on the
// open descriptor, so an entry swapped for a symbolic link while the walk
// runs is never followed, no full path is looked up again, and a regular
// file costs one open, one fstat, its reads and one close. File data moves
// through one 8192-byte buffer for the whole tree; no memory is allocated
// per file.
//
// A file with holes (a user can make one of any size in their own store
// with truncate) goes in as a sparse member: its data regions are read
// and written, its holes are named in the member's sparse map and never
// read, so the backup costs what a file holds, not the size it claims.
// A file larger than zv::kLargestBackupFile is refused (the backup fails): the
// holes still pass through the archive writer as zeros it skips.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/c_boundary.h"
#include "base/archive_handle.h"
#include "domain/layout.h"
#include "base/tree_walk.h"
#include "base/path_buffer.h"
#include "base/unique_fd.h"
#include "domain/results.h"
#include "base/dir_walk.h"
#include "base/parallel_gzip.h"
#include "istoreutils/backup_limits.h"
#include "log/progress.h"
#include "zarvane.h"

namespace {

// O_NONBLOCK: an entry that turned into a FIFO after it was listed must not
// hang the backup; fstat then shows it is not a regular file and it is left
// out like every FIFO. Regular files and directories ignore the flag.
constexpr int kEntryFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | zv::kOpenBaseFlags;

constexpr std::size_t kTopSourceMax = 1024;
constexpr std::size_t kTopMemberMax = 512;
constexpr std::size_t kDataPiece = 8192;
// Holes go to the archive writer in pieces of this many zero bytes.
constexpr std::size_t kHolePiece = std::size_t{4} << 20;

// One data region of a file: [offset, offset + length).
struct Region {
    off_t offset;
    off_t length;
};

// State shared by every level of one tree's walk. `member` holds the
// current member name and grows and shrinks with push/pop; the source path
// is never needed as text (everything is opened relative to its parent),
// only its length, to keep the 4096-byte bound of a source path.
struct TreeWriter {
    struct archive *writer;
    struct archive_entry *entry;
    zv::Path member;
    // Whether symbolic links become members: a store's are part of its
    // packages.
    bool keep_links;
    zv::ProgressReport *progress;
    char data[kDataPiece];
    // Zeros for the holes of sparse files, made at the first one.
    std::vector<char> zeros;
};

// The data regions of the open file when it has holes (fewer blocks than
// its size needs), in order; empty when it has none or the file system
// cannot tell (the file is then read whole). A file that is all hole gives
// one region of length 0 at its end, so that it still has a map.
std::vector<Region> data_regions(int fd, const struct stat &st)
{
    std::vector<Region> regions;
    if (st.st_size == 0 || st.st_blocks * 512 >= st.st_size)
        return regions;
    off_t at = 0;
    while (at < st.st_size) {
        off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            if (errno != ENXIO)
                return {};
            break;
        }
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            return {};
        if (hole > st.st_size)
            hole = st.st_size;
        if (hole > data)
            regions.push_back(Region{data, hole - data});
        at = hole;
    }
    if (regions.empty())
        regions.push_back(Region{st.st_size, 0});
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return {};
    return regions;
}

bool write_header(TreeWriter &w, mode_t type, const struct stat &st,
                  const std::vector<Region> &regions = {})
{
    // One entry is reused for every member: only name, type, permission
    // bits, size and a sparse map are ever set, so nothing else reaches
    // the archive.
    archive_entry_set_pathname(w.entry, w.member.c_str());
    archive_entry_set_filetype(w.entry, type == S_IFDIR ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(w.entry, st.st_mode & 0777);
    archive_entry_set_size(w.entry, type == S_IFDIR ? 0 : st.st_size);
    archive_entry_sparse_clear(w.entry);
    for (const Region &r : regions)
        archive_entry_sparse_add_entry(w.entry, r.offset, r.length);
    bool ok = !zv::archive_step_failed(archive_write_header(w.writer, w.entry));
    archive_entry_sparse_clear(w.entry);
    if (!ok)
        return false;
    w.progress->member();
    return true;
}

// `length` bytes of a hole: zeros that the writer passes over, since the
// member's map names them.
bool write_hole(TreeWriter &w, off_t length)
{
    if (w.zeros.empty())
        w.zeros.assign(kHolePiece, 0);
    while (length > 0) {
        std::size_t n = length < static_cast<off_t>(kHolePiece) ? static_cast<std::size_t>(length)
                                                                 : kHolePiece;
        if (archive_write_data(w.writer, w.zeros.data(), n) < 0)
            return false;
        length -= static_cast<off_t>(n);
    }
    return true;
}

// The region's bytes, read where they lie; what the file no longer holds
// (it shrank since it was mapped) is left to the writer, which pads the
// member with zeros.
bool write_region(TreeWriter &w, int fd, const Region &r)
{
    off_t at = r.offset;
    const off_t end = r.offset + r.length;
    while (at < end) {
        std::size_t want = end - at < static_cast<off_t>(kDataPiece) ? static_cast<std::size_t>(end - at)
                                                                      : kDataPiece;
        ssize_t n = ::pread(fd, w.data, want, at);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (archive_write_data(w.writer, w.data, static_cast<std::size_t>(n)) < 0)
            return false;
        w.progress->data(static_cast<std::size_t>(n));
        at += n;
    }
    return true;
}

int add_sparse_file(TreeWriter &w, int fd, const struct stat &st, const std::vector<Region> &regions)
{
    if (!write_header(w, S_IFREG, st, regions))
        return -1;
    off_t at = 0;
    for (const Region &r : regions) {
        if (!write_hole(w, r.offset - at) || !write_region(w, fd, r))
            return -1;
        at = r.offset + r.length;
    }
    return write_hole(w, st.st_size - at) ? 0 : -1;
}

// A symbolic link as a member with its target text, read without
// following it. One that is gone since it was listed is left out.
int add_symlink(TreeWriter &w, int dirfd, const char *name)
{
    zv::Path target;
    ssize_t n = ::readlinkat(dirfd, name, target.data(), zv::Path::capacity - 1);
    if (n < 0)
        return errno == ENOENT || errno == EINVAL ? 0 : -1;
    target.data()[n] = '\0';
    archive_entry_set_pathname(w.entry, w.member.c_str());
    archive_entry_set_filetype(w.entry, AE_IFLNK);
    archive_entry_set_perm(w.entry, 0777);
    archive_entry_set_size(w.entry, 0);
    archive_entry_set_symlink(w.entry, target.c_str());
    bool ok = !zv::archive_step_failed(archive_write_header(w.writer, w.entry));
    // The entry is reused: later members carry no link target.
    archive_entry_set_symlink(w.entry, nullptr);
    if (ok)
        w.progress->member();
    return ok ? 0 : -1;
}

int add_file(TreeWriter &w, zv::UniqueFd fd, const struct stat &st)
{
    if (st.st_size > zv::kLargestBackupFile) {
        errno = EFBIG;
        return -1;
    }
    if (std::vector<Region> regions = data_regions(fd.get(), st); !regions.empty())
        return add_sparse_file(w, fd.get(), st, regions);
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
        w.progress->data(static_cast<std::size_t>(n));
    }
}

enum class Opened { Skip, Failed, Directory, File };

// Opens the entry `name` of `dirfd` (a path of its own when dirfd is
// AT_FDCWD) for the current member name. `type` is its file type when the
// listing told it, 0 when it must be queried. Symbolic links, devices,
// FIFOs and sockets are skipped, except that a symbolic link below the
// top becomes a link member where the tree keeps them; Failed when a part cannot be examined or
// opened. A directory's member is written here, a file's by add_file.
Opened open_entry(TreeWriter &w, int dirfd, const char *name, mode_t type, zv::UniqueFd &fd,
                  struct stat &st)
{
    if (type == 0) {
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return Opened::Failed;
        type = st.st_mode & S_IFMT;
    }
    if (type == S_IFLNK && w.keep_links && dirfd != AT_FDCWD)
        return add_symlink(w, dirfd, name) == 0 ? Opened::Skip : Opened::Failed;
    if (type != S_IFDIR && type != S_IFREG)
        return Opened::Skip;
    fd.reset(::openat(dirfd, name, kEntryFlags));
    if (!fd) {
        int open_errno = errno;
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return Opened::Failed;
        // Replaced by a symbolic link since it was listed: left out.
        if (open_errno == ELOOP && S_ISLNK(st.st_mode))
            return Opened::Skip;
        // A directory that cannot be opened still has its member written
        // first, so the incomplete archive shows where the walk stopped.
        if (S_ISDIR(st.st_mode))
            (void)write_header(w, S_IFDIR, st);
        return Opened::Failed;
    }
    if (::fstat(fd.get(), &st) != 0)
        return Opened::Failed;
    if (S_ISDIR(st.st_mode))
        return write_header(w, S_IFDIR, st) ? Opened::Directory : Opened::Failed;
    return S_ISREG(st.st_mode) ? Opened::File : Opened::Skip;
}

// The member name and the source path's length of each directory level
// the walk is in, to restore on the way back up.
struct Level {
    std::size_t member_len;
    std::size_t source_len;
};

// Writes one file or one whole tree from `source` as `member`: each
// directory's member, then each child's, depth first in listing order.
// Error policy: stop at the first failure. Returns 0 or -1.
int add_to_archive(struct archive *writer, struct archive_entry *entry, const char *source,
                   const char *member, bool keep_links, zv::ProgressReport &progress)
{
    TreeWriter w;
    w.writer = writer;
    w.entry = entry;
    w.keep_links = keep_links;
    w.progress = &progress;
    w.member.copy(member);
    zv::UniqueFd fd;
    struct stat st;
    switch (open_entry(w, AT_FDCWD, source, 0, fd, st)) {
    case Opened::Skip: return 0;
    case Opened::Failed: return -1;
    case Opened::File: return add_file(w, std::move(fd), st);
    case Opened::Directory: break;
    }
    zv::TreeWalk walk;
    if (!walk.start(std::move(fd)))
        return -1;
    std::vector<Level> levels{{w.member.size(), std::strlen(source)}};
    for (;;) {
        switch (walk.next()) {
        case zv::TreeWalk::Step::Entry: {
            // The child's source path is "%s/%s" of this one and the name;
            // one that does not fit its 4096-byte buffer cannot be examined.
            std::size_t source_len = levels.back().source_len + 1 + std::strlen(walk.name());
            if (source_len > zv::kPathMax - 1)
                return -1;
            std::size_t saved = w.member.push(walk.name());
            zv::UniqueFd child;
            switch (open_entry(w, walk.fd(), walk.name(), walk.type(), child, st)) {
            case Opened::Skip: break;
            case Opened::Failed: return -1;
            case Opened::File:
                if (add_file(w, std::move(child), st) != 0)
                    return -1;
                break;
            case Opened::Directory:
                if (!walk.descend(std::move(child)))
                    return -1;
                levels.push_back({saved, source_len});
                continue; // the member name stays for the entries below
            }
            w.member.pop(saved);
            break;
        }
        case zv::TreeWalk::Step::Leave:
            w.member.pop(levels.back().member_len);
            levels.pop_back();
            break;
        case zv::TreeWalk::Step::Done: return 0;
        case zv::TreeWalk::Step::Error: return -1;
        }
    }
}

} // namespace

namespace {

// The three trees from `sources` (index, store, links) as the members
// `members`; null texts fail as the tree they stand for.
int backup_trees(const char *out_path, const char *const (&sources)[3],
                 const char *const (&members)[3])
{
    // Declared before the writer, so that they outlive it: releasing a
    // writer that is still open flushes into them.
    zv::UniqueFd out;
    zv::ParallelGzip gz;
    zv::ArchiveWriter writer = zv::make_archive_writer();
    if (!writer)
        return zv::kBackupNoWriter;
    struct archive *a = writer.get();
    // An empty name was standard output to libarchive; for this call it
    // is a file that cannot be opened.
    if (!out_path || !out_path[0])
        return zv::kBackupCannotOpen;
    // As libarchive opens a file it writes to.
    out.reset(::open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out || !gz.open(out.get()))
        return zv::kBackupCannotOpen;
    if (zv::archive_step_failed(archive_write_set_format_pax_restricted(a)) ||
        zv::archive_step_failed(zv::open_archive_into(a, gz)))
        return zv::kBackupCannotOpen;

    static constexpr int kTreeFailed[] = {zv::kBackupIndexFailed, zv::kBackupStoreFailed,
                                          zv::kBackupLinksFailed};
    zv::ArchiveEntry entry = zv::make_archive_entry();
    zv::ProgressReport progress(ZV_PROGRESS_BACKUP, a, nullptr);
    for (int i = 0; i < 3; ++i) {
        const bool store = i == 1;
        if (!entry || !sources[i] || !members[i] ||
            add_to_archive(a, entry.get(), sources[i], members[i], store, progress) != 0) {
            (void)archive_write_close(a);
            return kTreeFailed[i];
        }
    }
    // libarchive drops the result of the close callback: the stream's own
    // says whether its last members were written.
    if (zv::archive_step_failed(archive_write_close(a)) || !gz.finish() || out.close() != 0)
        return zv::kBackupCloseFailed;
    return zv::kBackupOk;
}

int backup_istore(const char *out_path, const char *base, const char *name)
{
    static constexpr const auto &kTrees = zv::layout::kTreeNames;
    zv::PathBuffer<kTopSourceMax> sources[3];
    zv::PathBuffer<kTopMemberMax> members[3];
    for (int i = 0; i < 3 && base && name; ++i) {
        sources[i].format("%s/%s/%s", base, kTrees[i], name);
        members[i].format("%s/%s", name, kTrees[i]);
    }
    const bool named = base && name;
    const char *const source_texts[3] = {named ? sources[0].c_str() : nullptr,
                                         named ? sources[1].c_str() : nullptr,
                                         named ? sources[2].c_str() : nullptr};
    const char *const member_texts[3] = {named ? members[0].c_str() : nullptr,
                                         named ? members[1].c_str() : nullptr,
                                         named ? members[2].c_str() : nullptr};
    return backup_trees(out_path, source_texts, member_texts);
}

} // namespace

extern "C" ZV_API int zv_backup_istore(const char *out_path, const char *base, const char *name)
{
    return zv::at_c_boundary(zv::kBackupNoWriter, [&] { return backup_istore(out_path, base, name); });
}

extern "C" ZV_API int zv_backup_system(const char *out_path)
{
    static constexpr const char *kSources[3] = {zv::layout::kSysIndex, zv::layout::kSysStore,
                                                zv::layout::kSysLinks};
    static constexpr const char *kMembers[3] = {zv::layout::kTreeNames[0], zv::layout::kTreeNames[1],
                                                zv::layout::kTreeNames[2]};
    return zv::at_c_boundary(zv::kBackupNoWriter, [&] { return backup_trees(out_path, kSources, kMembers); });
}
