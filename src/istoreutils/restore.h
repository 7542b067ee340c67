// The unpacking of a backup archive, for zv_restore_istore and for the
// checked restore, which reads the archive itself, judges each member
// before it is written, and reports its progress to a sink of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <sys/types.h>

#include "base/beneath.h"
#include "base/path_buffer.h"
#include "base/unique_fd.h"
#include "zarvane.h"

struct archive;
struct archive_entry;

namespace zv {

class FileQueue;
class ProgressReport;

// zv_restore_istore, reporting to `progress_fn` (may be null) with
// `progress_user` instead of the callback of zv_set_progress. Returns
// the results of zv_restore_istore.
int restore_archive(const char *archive_path, const char *target_dir, const char *target_name,
                    zv_progress_fn progress_fn, void *progress_user);

// Writes the members of a backup archive below
// "<target_dir>/<target_name>" as zv_restore_istore writes them, one
// header at a time as the caller reads them from `reader`. Everything
// below that directory is resolved from a descriptor of it without
// following a symbolic link.
class MemberWriter {
public:
    // The texts must outlive the writer.
    MemberWriter(struct archive *reader, const char *target_dir, const char *target_name,
                 ProgressReport &progress);

    // Writes the member whose header was just read and reads its data.
    // Returns 0 to go on (a member that must not be written, a name with
    // "..", is passed over, and a directory that cannot be made is left
    // for the members below it to fail), or kRestoreWriteFailed when a
    // destination file cannot be opened or written.
    int write(struct archive_entry *entry);

    // What became of the last member: the errno value of the failure that
    // ended it, a directory that could not be made included (0 when
    // none), and whether its data was read to the end (false where the
    // archive is damaged).
    int error() const { return error_; }
    bool data_whole() const { return data_whole_; }

    // Keeps the directory that the last member landed in open for the
    // next, which in archive order usually shares it, as installation
    // does. Only for a destination that nobody but this process can
    // change (the private directory of a checked restore): elsewhere a
    // directory kept open may since have been moved away and replaced by
    // a link.
    void keep_directories_open() { keep_open_ = true; }

    // With keep_directories_open: regular files are written by `queue`'s
    // thread (restore_files.h), where it can be started; the queue must
    // outlive the writer. write()
    // then reports a file that cannot be written later, at the latest
    // from files_written().
    void write_files_aside(FileQueue &queue);

    // Waits for the files queued so far: 0 when all were written, else
    // kRestoreWriteFailed with error() the cause and failed_member() the
    // member's name (the first that failed).
    int files_written();
    const char *failed_member() const;

private:
    int skip_data();
    int base_fd(mode_t mode);
    bool made_exactly(mode_t perm) const;
    void restore_directory(char *rel, mode_t perm);
    int restore_symlink(char *rel, const char *target);
    int leaf_parent(int base, char *rel, UniqueFd &parent, const char *&last, mode_t mode);
    int restore_file(char *rel, mode_t perm, long long size, const char *member);
    bool copy_data(int fd, long long &end);
    bool next_block(const void *&block, size_t &n, la_int64_t &offset);
    int finish_file(UniqueFd &out, long long end, long long size);
    int queue_file(std::size_t hash, const char *name, mode_t perm, long long size,
                   const char *member);
    void wait_for_files_at(const char *rel);
    int failed(int error);

    struct archive *reader_;
    const char *target_dir_;
    const char *target_name_;
    ProgressReport &progress_;
    Path base_;
    Path dest_;
    UniqueFd base_fd_;
    bool keep_open_ = false;
    // With keep_open_: the parent of the last member (shared with the
    // files queued in it) and its path below the base.
    std::shared_ptr<UniqueFd> held_;
    std::string held_path_;
    FileQueue *queue_ = nullptr;
    // The hashes of the paths of queued files that may not be written
    // yet: anything else made at one of them waits for the queue.
    std::unordered_set<std::size_t> queued_paths_;
    BeneathMode how_ = BeneathMode::Components;
    // With keep_open_: what a creation below the base takes from a mode,
    // where that is known (creation_umask.h).
    std::optional<mode_t> umask_;
    int error_ = 0;
    bool data_whole_ = true;
};

} // namespace zv
