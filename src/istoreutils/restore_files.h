// The regular files of a restore, written on a thread of their own while
// the caller's thread reads the archive on: the caller resolves each
// file's directory and reads its data, the thread creates the file and
// writes it. Files are written in the order they are handed over; the
// caller keeps everything else in order with them (MemberWriter waits
// for the queue before it makes anything at a path a file still waits
// for).
#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/unique_fd.h"

namespace zv {

// O_NONBLOCK: a FIFO planted at a destination must not hang the restore.
// The file is truncated only once it is known to be a regular file.
inline constexpr int kMemberFileFlags = O_WRONLY | O_CREAT | O_NONBLOCK;

// Opens the file of a member into `out` with `open(flags)` (flags from
// kMemberFileFlags): made anew where nothing stands there, else the
// regular file there opened and emptied. Returns 0, or the errno value
// why it cannot be, with `out` still open where something was opened
// (EISDIR or EEXIST for a directory or another entry in its place).
template <class Open>
int open_member_file_with(Open open, UniqueFd &out)
{
    out.reset(open(kMemberFileFlags | O_EXCL));
    if (out)
        return 0;
    if (errno != EEXIST)
        return errno;
    out.reset(open(kMemberFileFlags));
    if (!out)
        return errno;
    struct stat st;
    if (::fstat(out.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
    return ::ftruncate(out.get(), 0) == 0 ? 0 : errno;
}

// The same for the entry `name` of the directory `at`, not followed
// where it is a symbolic link.
int open_member_file(int at, const char *name, mode_t perm, UniqueFd &out);

class FileQueue {
public:
    // Files larger than this are written by the caller itself.
    static constexpr std::size_t kLargest = std::size_t{1} << 20;

    // One file: its data at its offsets (a sparse member's holes left
    // out), one block after another in `data`.
    struct Block {
        off_t offset;
        std::size_t length;
    };
    struct File {
        std::shared_ptr<UniqueFd> dir; // the directory it goes in
        std::string name;              // its name there
        std::string member;            // the member's name in the archive
        mode_t perm = 0;
        long long size = 0; // the member's size, holes included
        bool whole = false; // its data was read to the end
        std::vector<char> data;
        std::vector<Block> blocks;
    };

    FileQueue() = default;
    ~FileQueue();
    FileQueue(const FileQueue &) = delete;
    FileQueue &operator=(const FileQueue &) = delete;

    // Starts the thread; false when none can be started (or on one core,
    // where it would only take turns with the caller): files are then to
    // be written by the caller.
    bool start();

    // Queues `file` for the thread started, waiting while the files
    // queued hold more than a few MiB of data.
    void hand(File &&file);

    // Waits until every file handed over is written or, after a failure,
    // passed over.
    void drain();
    // Waits until the first `n` files handed over are (see drain()).
    void wait_done(std::uint64_t n);

    // How many files were handed over, and whether all of them are done.
    std::uint64_t handed() const { return handed_; }
    bool idle() const { return done_.load(std::memory_order_acquire) == handed_; }

    // Whether a file could not be written; then the files after it are
    // passed over. The member and the errno value why, once drained.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    const std::string &failed_member() const { return failed_member_; }
    int failed_error() const { return failed_error_; }

private:
    void run();
    int write(File &file);

    std::uint64_t handed_ = 0; // caller's thread only
    std::atomic<std::uint64_t> done_{0};
    std::atomic<bool> failed_{false};
    std::string failed_member_; // written by the thread before failed_
    int failed_error_ = 0;

    std::mutex mutex_;
    std::condition_variable work_;     // for the thread: files, or stopping
    std::condition_variable progress_; // for the waiters: files done
    std::deque<File> files_;           // with mutex_
    std::deque<File> batch_;           // the thread's: the files it writes now
    std::size_t queued_bytes_ = 0;     // with mutex_
    bool stopping_ = false;            // with mutex_
    std::thread thread_;
};

} // namespace zv
