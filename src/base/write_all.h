// The read and write loops of the library, in one place, each write loop
// with its policy on a short write named.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/types.h>
#include <unistd.h>

namespace zv {

// Writes all `size` bytes of `data` to `fd`, writing again after a short
// write and after EINTR. Returns true when everything was written; false
// with errno set otherwise (EIO for a write that wrote nothing).
bool write_all(int fd, const void *data, std::size_t size);

// Writes `data` with one write (again after EINTR) and takes a short write
// as a failure, as installation and restore report it: a file of the store
// is written whole by every write or not at all. Returns true when all
// `size` bytes were written; false otherwise. After a short write the
// rest is written once more only to learn why (ENOSPC, say), and errno
// says that (EIO when the rest went out).
bool write_whole_once(int fd, const void *data, std::size_t size);

// write_whole_once at `offset`, with one pwrite: the file's position stays.
bool pwrite_whole_once(int fd, const void *data, std::size_t size, off_t offset);

// Reads `fd` from its position to its end into `buf` (`size` bytes at a
// time, again after EINTR) and hands each chunk to
// fn(const char *data, std::size_t n), which returns false to stop.
// Returns true at the end of the file; false when a read failed (errno
// set) or fn stopped.
template <class Fn>
bool read_chunks(int fd, void *buf, std::size_t size, Fn &&fn)
{
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!fn(static_cast<const char *>(buf), static_cast<std::size_t>(n)))
            return false;
    }
}

// Copies what `from` holds from its position to its end into `to`, each
// chunk with write_all. False with errno set when a read or write fails.
bool copy_to_end(int from, int to);

} // namespace zv
