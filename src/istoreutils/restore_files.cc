#include "istoreutils/restore_files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "base/worker_threads.h"
#include "base/write_all.h"

namespace zv {

namespace {

// Past this much data waiting, the caller waits for the thread.
constexpr std::size_t kQueuedBytesMax = std::size_t{4} << 20;

} // namespace

int open_member_file(int at, const char *name, mode_t perm, UniqueFd &out)
{
    return open_member_file_with(
        [&](int flags) { return ::openat(at, name, flags | O_NOFOLLOW | kOpenBaseFlags, perm); },
        out);
}

FileQueue::~FileQueue()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    thread_.join();
}

bool FileQueue::start()
{
    // On one core a thread would only take turns with the caller.
    if (thread_.joinable() || usable_cores() < 2)
        return thread_.joinable();
    // The thread takes no signal: they stay with the caller's threads.
    SignalsBlocked blocked;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
    }
    return thread_.joinable();
}

void FileQueue::hand(File &&file)
{
    const std::size_t bytes = file.data.size();
    {
        std::unique_lock lock(mutex_);
        progress_.wait(lock, [&] {
            return queued_bytes_ == 0 || queued_bytes_ + bytes <= kQueuedBytesMax;
        });
        queued_bytes_ += bytes;
        files_.push_back(std::move(file));
    }
    ++handed_;
    work_.notify_one();
}

void FileQueue::wait_done(std::uint64_t n)
{
    if (done_.load(std::memory_order_acquire) >= n)
        return;
    std::unique_lock lock(mutex_);
    progress_.wait(lock, [&] { return done_.load(std::memory_order_acquire) >= n; });
}

void FileQueue::drain() { wait_done(handed_); }

// Allocates nothing: memory that runs out is the caller's thread's to
// meet.
void FileQueue::run()
{
    std::deque<File> &batch = batch_;
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stopping_ || !files_.empty(); });
        if (files_.empty())
            return;
        batch.swap(files_);
        lock.unlock();
        std::size_t bytes = 0;
        for (File &file : batch) {
            bytes += file.data.size();
            // After a failure the rest is passed over, as a restore that
            // writes in order stops at the member that failed.
            if (!failed_.load(std::memory_order_relaxed)) {
                if (int error = write(file); error != 0) {
                    failed_member_ = std::move(file.member);
                    failed_error_ = error;
                    failed_.store(true, std::memory_order_release);
                }
            }
            file = File{};
        }
        lock.lock();
        done_.fetch_add(batch.size(), std::memory_order_release);
        queued_bytes_ -= bytes;
        batch.clear();
        progress_.notify_all();
    }
}

// The file's data goes in at its offsets: a sparse member's holes stay
// holes, and the file is given the member's whole size where its data
// ends short of it (a truncation costs a journal entry per file on some
// file systems).
int FileQueue::write(File &file)
{
    UniqueFd out;
    if (int error = open_member_file(file.dir->get(), file.name.c_str(), file.perm, out))
        return error;
    const char *data = file.data.data();
    long long end = 0;
    for (const Block &block : file.blocks) {
        if (!pwrite_whole_once(out.get(), data, block.length, block.offset))
            return errno;
        data += block.length;
        end = std::max(end, static_cast<long long>(block.offset) +
                                static_cast<long long>(block.length));
    }
    if (file.whole && end < file.size && ::ftruncate(out.get(), file.size) != 0)
        return errno;
    (void)out.close();
    return 0;
}

} // namespace zv
