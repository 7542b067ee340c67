// Unpacking a package's payload into a new version directory: in a pass
// of its own over the archive, or member by member in a pass that reads
// the archive for more than that (PayloadUnpacker).
//
// Everything is created relative to the descriptor of the version
// directory that its creation opened, so that nothing above the version
// directory is looked up again while the payload is written. A package
// may hold symbolic links: they are created as they are and never
// followed, so every member is resolved below the version directory
// without following a link, and one that would pass through a link of the
// package damages the payload. The parent of the last member stays open
// for the next, which in archive order usually shares it.
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/beneath.h"
#include "base/creation_umask.h"
#include "base/inflating_reader.h"
#include "istoreutils/install.h"
#include "istoreutils/install_record.h"
#include "domain/layout.h"
#include "domain/package_members.h"
#include "base/path_buffer.h"
#include "base/tree.h"
#include "base/unique_fd.h"
#include "base/path_rules.h"
#include "base/write_all.h"
#include "log/progress.h"

namespace zv {

namespace {

// A file's data goes out in writes of up to this much: most of a
// package's files take one.
constexpr size_t kChunk = 128 * 1024;
constexpr mode_t kParentMode = layout::kOpenMode;

// Why a member could not be made: the text for the installation's
// failure, or null when errno says it.
using Cause = const char *;

constexpr Cause kByErrno = nullptr;
constexpr Cause kNotADirectory = "an earlier member of the same name is no directory";
constexpr Cause kIsADirectory = "an earlier member of the same name is a directory";
constexpr Cause kIsALink = "an earlier member of the same name is a symbolic link";
constexpr Cause kDamaged = "the archive is damaged";

// Copies the current entry's data into `fd`, handing each chunk to the
// record as well. A warning is passed over; a failed read (a truncated or
// damaged archive) or a failed or short write is a failure, `cause`
// telling which (errno for a write, and ENOMEM for the record).
// `written` grows by the bytes written.
bool write_entry_data(archive *reader, int fd, char (&buf)[kChunk], RecordBuilder &record,
                      ProgressReport &progress, off_t &written, Cause &cause)
{
    for (;;) {
        la_ssize_t n = archive_read_data(reader, buf, sizeof buf);
        if (n == 0)
            return true;
        if (n == ARCHIVE_WARN)
            continue;
        if (n < 0) {
            cause = kDamaged;
            return false;
        }
        if (!zv::write_whole_once(fd, buf, static_cast<size_t>(n)))
            return false;
        written += static_cast<off_t>(n);
        if (!record.file_data(buf, static_cast<size_t>(n))) {
            errno = ENOMEM;
            return false;
        }
        progress.data(static_cast<size_t>(n));
    }
}

// A member's path below the version directory as the file system
// resolves it: empty and "." components dropped, split at its last "/"
// into the parent chain and the entry's own name. `names_directory`: the
// last component was ".", so that the name can only be a directory's.
struct MemberPath {
    std::string clean;  // empty: the version directory itself
    std::string parent; // empty: the version directory itself
    std::string name;
    bool names_directory = false;

    explicit MemberPath(const char *rel)
    {
        for (const char *p = rel; *p;) {
            const char *end = std::strchr(p, '/');
            const std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
            if (len == 1 && *p == '.') {
                names_directory = true;
            } else if (len > 0) {
                if (!clean.empty())
                    clean += '/';
                clean.append(p, len);
                names_directory = false;
            }
            p += len;
            while (*p == '/')
                ++p;
        }
        const std::size_t slash = clean.rfind('/');
        if (slash == std::string::npos) {
            name = clean;
        } else {
            parent = clean.substr(0, slash);
            name = clean.substr(slash + 1);
        }
    }
};

// The version directory and the directories below it that members land
// in, resolved without following a link.
class VersionTree {
public:
    explicit VersionTree(int version_fd)
        : root_(version_fd),
          how_(openat2_works(version_fd) ? BeneathMode::Openat2 : BeneathMode::Components)
    {
    }

    // The directory `parent`, made with kParentMode where missing (as
    // other tar tools make the parents of any member), or -1 with errno
    // when it cannot be reached without passing through a link or a file.
    int dir(const std::string &parent)
    {
        if (parent.empty())
            return root_;
        if (held_ && held_path_ == parent)
            return held_.get();
        held_.reset(open_or_make_dirs_beneath(root_, parent.c_str(), kParentMode, how_));
        held_path_ = held_ ? parent : std::string();
        return held_.get();
    }

    int root() const { return root_; }
    BeneathMode how() const { return how_; }

private:
    int root_;
    BeneathMode how_;
    UniqueFd held_;
    std::string held_path_;
};

// Makes room for a new non-directory entry: whatever file or link an
// earlier member of the same name left goes; a directory stays and makes
// the creation fail.
void clear_entry(int dir, const char *name)
{
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        (void)::unlinkat(dir, name, 0);
}

// What an entry of that name standing in the way of a new link is: only
// a directory stays there (clear_entry).
Cause in_the_way(int error) { return error == EEXIST ? kIsADirectory : kByErrno; }

bool make_payload_dir(int parent, const char *name, mode_t mode, Cause &cause)
{
    if (make_dir_at(parent, name, mode) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    // Made already as a parent of an earlier member: it takes the
    // member's mode now. A link or file of that name is not a directory.
    UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags));
    if (!fd) {
        if (errno == ENOTDIR || errno == ELOOP)
            cause = kNotADirectory;
        return false;
    }
    return ::fchmod(fd.get(), mode) == 0;
}

// A new file `name` in `parent`. A regular file that an earlier member of
// the name left goes first, as tar replaces it: writing into it instead
// would write into every name that a hard-link member gave it as well.
// Anything else stays and fails the creation: a directory, or a symbolic
// link (never written through).
UniqueFd create_payload_file(int parent, const char *name, mode_t mode, Cause &cause)
{
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | kOpenBaseFlags;
    UniqueFd file(::openat(parent, name, flags, mode));
    if (file || errno != EEXIST)
        return file;
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return file;
    if (!S_ISREG(st.st_mode)) {
        cause = S_ISDIR(st.st_mode) ? kIsADirectory : kIsALink;
        return file;
    }
    if (::unlinkat(parent, name, 0) != 0)
        return file;
    return UniqueFd(::openat(parent, name, flags, mode));
}

// `umask`: what the creation takes from the mode, when known (see
// creation_umask); unknown, the new file is asked what it got.
bool write_payload_file(archive *reader, int parent, const char *name, mode_t mode,
                        std::optional<mode_t> umask, char (&buf)[kChunk], const char *path,
                        RecordBuilder &record, ProgressReport &progress, Cause &cause)
{
    UniqueFd file = create_payload_file(parent, name, mode, cause);
    if (!file)
        return false;
    if (!record.begin_file()) {
        errno = ENOMEM;
        return false;
    }
    // The file is new (created exclusively), so its size is what was
    // written to it.
    off_t size = 0;
    if (!write_entry_data(reader, file.get(), buf, record, progress, size, cause))
        return false;
    mode_t made = mode & ~umask.value_or(0);
    if (!umask) {
        struct stat st;
        if (::fstat(file.get(), &st) != 0)
            return false;
        made = st.st_mode & 07777;
    }
    // Given exactly: the umask does not decide what a package's files
    // are. Under the usual umask the file was made with the mode already.
    if (made != mode && ::fchmod(file.get(), mode) != 0)
        return false;
    if (!record.end_file(path, S_IFREG | mode, size)) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

// A hard link to `target`, an archive path that must name a regular file
// written by an earlier member of this payload: the version directory was
// made empty by this installation, so any regular file reached below it
// without passing through a link is one. Anything else is refused, with
// `bad_target` set.
bool make_payload_hardlink(const VersionTree &tree, const char *target, const std::string &prefix,
                           int parent, const char *leaf, const char *path, RecordBuilder &record,
                           Cause &cause, bool &bad_target)
{
    bad_target = true;
    const char *rel = below_prefix(target, prefix);
    if (!rel || has_dotdot_component(rel))
        return false;
    while (*rel == '/')
        ++rel;
    if (*rel == '\0')
        return false;
    UniqueFd from(open_beneath(tree.root(), rel, O_PATH, 0, tree.how()));
    struct stat st;
    if (!from || ::fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    bad_target = false;
    clear_entry(parent, leaf);
    if (::linkat(from.get(), "", parent, leaf, AT_EMPTY_PATH) != 0) {
        // Without the capability that AT_EMPTY_PATH asks for, the same file
        // through its descriptor's name in /proc.
        Path proc;
        proc.format("/proc/self/fd/%d", from.get());
        if (::linkat(AT_FDCWD, proc.c_str(), parent, leaf, AT_SYMLINK_FOLLOW) != 0) {
            cause = in_the_way(errno);
            return false;
        }
    }
    if (!record.add_hardlink(path, rel)) {
        bad_target = true;
        return false;
    }
    return true;
}

bool make_payload_symlink(int parent, const char *name, const char *target, Cause &cause)
{
    clear_entry(parent, name);
    if (::symlinkat(target, parent, name) == 0)
        return true;
    cause = in_the_way(errno);
    return false;
}

// Fills `failure` (when given) and gives the payload's one failing result.
// `member` is the archive's name of the member concerned (null: none);
// `cause` the text, or errno's when null. Memory that ran out is told by
// its errno, whatever the text.
int failed(InstallFailure *failure, const char *member, Cause cause, int error)
{
    if (failure) {
        failure->member = member ? member : "";
        failure->error = error;
        failure->cause = error == ENOMEM ? "memory ran out"
                         : cause         ? cause
                                         : std::strerror(error);
    }
    return kInstallStoreFailed;
}

int failed(InstallFailure *failure, const char *member, const std::string &cause)
{
    if (failure) {
        failure->member = member ? member : "";
        failure->error = 0;
        failure->cause = cause;
    }
    return kInstallStoreFailed;
}

// A read of the archive that failed: its damage, or the memory its reader
// ran out of.
int read_failed(InstallFailure *failure, archive *reader, const char *member)
{
    if (out_of_memory(reader))
        return failed(failure, member, kByErrno, ENOMEM);
    const char *text = archive_error_string(reader);
    return failed(failure, member, std::string(kDamaged) + (text ? std::string(" (") + text + ")" : ""));
}

} // namespace

// What the unpacker keeps between members: the tree it writes into and
// the buffer that file data passes through.
struct PayloadUnpacker::State {
    struct DataBuffer {
        char bytes[kChunk];
    };

    State(const std::string &prefix, int version_fd, std::size_t room_below,
          RecordBuilder &record_to, ProgressReport &progress_to)
        : members(prefix), room(room_below), tree(version_fd), umask(creation_umask(version_fd)),
          record(record_to), progress(progress_to), buffer(new (std::nothrow) DataBuffer)
    {
    }

    MemberSorter members;
    const std::size_t room;
    VersionTree tree;
    const std::optional<mode_t> umask;
    RecordBuilder &record;
    ProgressReport &progress;
    std::unique_ptr<DataBuffer> buffer;
};

PayloadUnpacker::PayloadUnpacker(const std::string &prefix, int version_fd, std::size_t room,
                                 RecordBuilder &record, ProgressReport &progress)
    : state_(std::make_unique<State>(prefix, version_fd, room, record, progress))
{
}

PayloadUnpacker::~PayloadUnpacker() = default;

int PayloadUnpacker::member(archive *reader, archive_entry *entry, InstallFailure *failure)
{
    State &s = *state_;
    if (!s.buffer)
        return failed(failure, nullptr, kByErrno, ENOMEM);
    char (&buf)[kChunk] = s.buffer->bytes;
    const std::string &prefix = s.members.prefix();
    RecordBuilder &record = s.record;
    VersionTree &tree = s.tree;

    const char *path = archive_entry_pathname(entry);
    const mode_t type = archive_entry_filetype(entry);
    const char *hardlink = archive_entry_hardlink(entry);
    const bool directory = type == AE_IFDIR && !hardlink;
    const char *below = nullptr;
    switch (s.members.place(path, directory, &below)) {
    case MemberSorter::Place::Payload: break;
    case MemberSorter::Place::Outside:
        return failed(failure, path, "it lies outside " + prefix +
                                         ", where its manifest puts the package's files");
    default: return 0;
    }
    if (zv::has_dotdot_component(below))
        return 0;
    if (std::strlen(below) > s.room)
        return failed(failure, path, "its path is too long for the store (a path has at most " +
                                         std::to_string(kPathMax - 1) + " bytes)");
    // Devices, FIFOs and sockets create nothing.
    if (!hardlink && type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK)
        return 0;

    // "%s/%s" keeps a leading "/" of the path inside the version
    // directory, and "." components name nothing: relative to its
    // descriptor the same place is reached without them.
    MemberPath member(below);
    if (member.clean.empty()) {
        // Nothing but slashes and dots names the version directory.
        if (directory)
            return 0;
        return failed(failure, path, "the name is the payload directory's, and the member "
                                     "is no directory");
    }
    if (member.names_directory && !directory)
        return failed(failure, path, "the name ends in \"/.\", which names a directory, and "
                                     "the member is none");
    int parent = tree.dir(member.parent);
    if (parent < 0) {
        const int error = errno;
        const std::string &dir = member.parent;
        if (error == ENOMEM)
            return failed(failure, path, kByErrno, ENOMEM);
        return failed(failure, path,
                      error == ELOOP ? "its directory " + dir + " passes through a symbolic link"
                                     : "its directory " + dir + " cannot be made: " +
                                           std::strerror(error));
    }
    const char *leaf = member.name.c_str();
    const char *member_path = member.clean.c_str();
    const mode_t mode = archive_entry_perm(entry) & layout::kPayloadBits;

    bool made = false;
    Cause cause = kByErrno;
    if (hardlink) {
        bool bad_target = false;
        made = make_payload_hardlink(tree, hardlink, prefix, parent, leaf, member_path, record,
                                     cause, bad_target);
        if (!made && bad_target)
            return failed(failure, path, "its target " + std::string(hardlink) +
                                             " is no earlier regular file of the package");
    } else if (type == AE_IFDIR) {
        made = make_payload_dir(parent, leaf, mode, cause);
        if (made)
            record.add_directory(member_path, S_IFDIR | mode);
    } else if (type == AE_IFREG) {
        made = write_payload_file(reader, parent, leaf, mode, s.umask, buf, member_path, record,
                                  s.progress, cause);
        if (!made && cause == kDamaged)
            return read_failed(failure, reader, path);
    } else {
        const char *target = archive_entry_symlink(entry);
        if (!target || !*target)
            return failed(failure, path, "its link target is empty");
        made = make_payload_symlink(parent, leaf, target, cause);
        if (made)
            record.add_symlink(member_path, S_IFLNK | 0777, target);
    }
    if (!made)
        return failed(failure, path, cause, errno);
    s.progress.member();
    return 0;
}

int unpack_payload(ArchiveSource archive, const std::string &prefix, int version_fd,
                   const char *version_dir, RecordBuilder &record, zv_progress_fn progress_fn,
                   void *progress_user, InstallFailure *failure)
{
    const std::atomic<uint64_t> *read_bytes = nullptr;
    ArchiveReader reader = archive.path ? open_inflating_tar(archive.path, &read_bytes)
                                        : open_inflating_tar_fd(archive.fd, &read_bytes);
    if (!reader)
        return out_of_memory(nullptr)
                   ? failed(failure, nullptr, kByErrno, ENOMEM)
                   : failed(failure, nullptr, "the archive cannot be opened again", 0);

    ProgressReport progress = archive.path
                                  ? ProgressReport(ZV_PROGRESS_INSTALL, reader.get(), archive.path,
                                                   progress_fn, progress_user)
                                  : ProgressReport(ZV_PROGRESS_INSTALL, reader.get(), archive.fd,
                                                   progress_fn, progress_user);
    progress.count_archive_bytes(read_bytes);
    // A destination is "%s/%s" of the version directory and the path below
    // the prefix, and must fit a path: one that does not is refused, never
    // cut (two members cut to one name would be one file).
    PayloadUnpacker unpacker(prefix, version_fd, payload_room(std::strlen(version_dir)), record,
                             progress);
    archive_entry *entry = nullptr;
    for (;;) {
        int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            return 0;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return read_failed(failure, reader.get(), nullptr);
        if (int rc = unpacker.member(reader.get(), entry, failure); rc != 0)
            return rc;
    }
}

} // namespace zv
