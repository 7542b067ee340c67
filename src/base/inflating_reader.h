// A tar reader whose gzip stream is inflated on a worker thread: the
// worker reads the file and inflates it a few chunks ahead, while the
// caller's thread takes the plain tar data through libarchive's read
// callback and writes the members out. Reading, inflating and writing
// then overlap.
//
// The stream is read as libarchive's gzip filter reads it: one member or
// several in a row, ending at the end of the file or at the first bytes
// after a member that do not begin another; a file that does not begin
// as gzip is handed over as it is. A damaged or cut member is a read
// error of the archive.
//
// A file that begins with zstd's magic number is a zstd stream instead
// (told by its content, never by a name): its frames are decoded one
// after another to the end of the file, on the same worker, with a window
// of at most 8 MiB. A cut or damaged frame, a frame that asks for a larger
// window, or bytes after the last frame are a read error.
//
// Members that carry their own length (as ParallelGzip writes them) are
// read ahead, a few at a time, and inflated whole on up to eight more
// workers, then handed over in order. Such a member must end where its
// length says; one that does not is damage, like a bad checksum.
//
// The workers start with every signal blocked and are joined when the
// reader is freed, so they never outlive the call that owns the reader.
// With one core, or when no thread can be started, the caller's thread
// inflates, member after member.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/archive_handle.h"

namespace zv {

// A reader of the tar archive at `path` (opened here, following links
// like any open of an archive file). Null when the reader cannot be made
// or the file not opened or not read as a tar archive, with errno ENOMEM
// when memory ran out; a read that fails because memory ran out sets the
// reader's errno (archive_errno) to ENOMEM. `file_bytes`, when
// given, is set to the count of the file's bytes read so far, which lives
// as long as the reader.
ArchiveReader open_inflating_tar(const char *path,
                                 const std::atomic<uint64_t> **file_bytes = nullptr);

// The same for the file open at `fd`, read from its start with pread
// through a descriptor of the reader's own: the caller's keeps its offset
// and stays the caller's to close (a pipe cannot be read so). Null as
// above, or when `fd` is not open.
ArchiveReader open_inflating_tar_fd(int fd, const std::atomic<uint64_t> **file_bytes = nullptr);

// Whether the `n` bytes at `p` begin with zstd's magic number.
bool begins_zstd(const unsigned char *p, std::size_t n);

} // namespace zv
