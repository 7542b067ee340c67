// Owners of libarchive handles, so that every early return releases the
// reader, writer or entry it holds.
//
// Releasing a handle is all an owner does: archive_read_free and
// archive_write_free close an archive that is still open (a writer then
// flushes what it buffered), and their result is dropped. Code that must
// know whether the close succeeded calls archive_write_close (or
// archive_read_close) itself before the owner goes away.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <memory>

namespace zv {

struct ArchiveReadFree {
    void operator()(struct archive *a) const { (void)archive_read_free(a); }
};

struct ArchiveWriteFree {
    void operator()(struct archive *a) const { (void)archive_write_free(a); }
};

struct ArchiveEntryFree {
    void operator()(struct archive_entry *e) const { archive_entry_free(e); }
};

// An archive reader (archive_read_new) or writer (archive_write_new).
using ArchiveReader = std::unique_ptr<struct archive, ArchiveReadFree>;
using ArchiveWriter = std::unique_ptr<struct archive, ArchiveWriteFree>;
// An entry made by archive_entry_new. Entries handed out by
// archive_read_next_header belong to the reader and are never owned.
using ArchiveEntry = std::unique_ptr<struct archive_entry, ArchiveEntryFree>;

// Each returns an empty owner when libarchive cannot allocate the handle.
inline ArchiveReader make_archive_reader() { return ArchiveReader(archive_read_new()); }
inline ArchiveWriter make_archive_writer() { return ArchiveWriter(archive_write_new()); }
inline ArchiveEntry make_archive_entry() { return ArchiveEntry(archive_entry_new()); }

// libarchive reports ARCHIVE_WARN for a step that was done all the same
// (the header written, the filter added); only the codes below it mean
// the step failed.
inline bool archive_step_failed(int rc) { return rc < ARCHIVE_WARN; }

// Whether a failure of `reader` came from memory that ran out, as its
// errno tells; for a reader that could not be made or opened (null), as
// errno tells.
inline bool out_of_memory(struct archive *reader)
{
    return (reader ? archive_errno(reader) : errno) == ENOMEM;
}

} // namespace zv
