/*
 * Streams through a gzip-compressed tar until an entry's path contains the manifest name, then
 * copies that entry's data to a temporary file and has zv_zvpm2zvpkg fill the caller's record from
 * it. The copy is needed because the parser takes a path, not a stream. Each step that fails
 * returns its own ManifestRead value, which manifest_read_text turns into words for a message. The
 * reader and the temporary file are released by their destructors on each of these returns.
 */
#include "archive_manifest.h"

#include <archive.h>
#include <archive_entry.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "base/unique_fd.h"

namespace zvtools {
namespace {

struct ReaderFree {
    void operator()(archive *a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

constexpr const char *kManifestName = "manifest.zvpm.cfg";

// Removes the temporary copy of the manifest on every return.
struct TempFile {
    char path[64] = "/tmp/zvpkg_manifest_XXXXXX";
    zv::UniqueFd fd;
    ~TempFile()
    {
        // An empty fd means mkstemp made no file, so there is nothing to unlink.
        if (fd)
            ::unlink(path);
    }
};

bool copy_entry_data(archive *reader, int fd)
{
    char buf[8192];
    for (;;) {
        la_ssize_t n = archive_read_data(reader, buf, sizeof buf);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        const char *p = buf;
        // write may take fewer bytes than asked: if 5000 of 8192 go out, p moves on by 5000 and
        // the loop writes the remaining 3192.
        while (n > 0) {
            ssize_t written = ::write(fd, p, static_cast<size_t>(n));
            if (written <= 0)
                return false;
            p += written;
            n -= written;
        }
    }
}

} // namespace

ManifestRead read_archive_manifest(const char *archive_path, zv_pkg *pkg)
{
    Reader reader(archive_read_new());
    if (!reader)
        return ManifestRead::CannotOpen;
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), archive_path, 10240) != ARCHIVE_OK)
        return ManifestRead::CannotOpen;

    archive_entry *entry = nullptr;
    for (;;) {
        int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            return ManifestRead::NoManifest;
        // ARCHIVE_WARN is not ARCHIVE_OK either, so a header read with only a warning also ends
        // the search.
        if (r != ARCHIVE_OK)
            // A damaged or non-tar file fails on its first header.
            return ManifestRead::CannotOpen;
        const char *path = archive_entry_pathname(entry);
        // A substring match, so "./manifest.zvpm.cfg" is found too; leaving the loop here keeps
        // the reader at this entry's data for copy_entry_data.
        if (path && std::strstr(path, kManifestName))
            break;
        archive_read_data_skip(reader.get());
    }

    TempFile temp;
    temp.fd = zv::UniqueFd(::mkstemp(temp.path));
    if (!temp.fd)
        return ManifestRead::Unreadable;
    if (!copy_entry_data(reader.get(), temp.fd.get()))
        return ManifestRead::Unreadable;
    if (zv_zvpm2zvpkg(temp.path, pkg) != 0)
        return ManifestRead::Unreadable;
    return ManifestRead::Ok;
}

const char *manifest_read_text(ManifestRead result)
{
    switch (result) {
    case ManifestRead::Ok: return "the manifest was read";
    case ManifestRead::CannotOpen: return "cannot be opened as a gzip-compressed tar archive";
    case ManifestRead::NoManifest: return "holds no manifest.zvpm.cfg";
    case ManifestRead::Unreadable: return "has a manifest that cannot be read";
    }
    return "cannot be read";
}

} // namespace zvtools
