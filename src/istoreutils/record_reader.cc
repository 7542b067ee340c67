// zv_read_record: read back the record of an installed version.
//
// The tools may run as root over a store that its user owns, so nothing on
// the way is followed through a symbolic link, and the record is opened
// without blocking (a FIFO planted in its place would hang the reader) and
// read only when it is a regular file of bounded size.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "istoreutils/record_format.h"
#include "domain/results.h"
#include "domain/store_names.h"
#include "base/dir_walk.h"
#include "base/path_buffer.h"
#include "base/unique_fd.h"
#include "domain/version_dir.h"
#include "zarvane.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags;

bool read_whole(int fd, std::size_t size, std::string &out)
{
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, out.data() + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // A file that grew while it was read is not the record that was sized.
    char extra;
    if (done != size || ::read(fd, &extra, 1) != 0)
        return false;
    return true;
}

int read_record(const zv_context *ctx, const char *repo, const char *name, zv_record *record)
{
    zv::UniqueFd store(::open(ctx->store, kDirFlags));
    zv::UniqueFd repo_fd(store ? ::openat(store.get(), repo, kDirFlags) : -1);
    zv::UniqueFd pkg_fd(repo_fd ? ::openat(repo_fd.get(), name, kDirFlags) : -1);
    if (!pkg_fd)
        return zv::kRecordNotInstalled;
    // The installed version: the first visible entry, as the index and
    // removal take it.
    zv::PathBuffer<256> version;
    {
        zv::UniqueFd list_fd(::openat(pkg_fd.get(), ".", kDirFlags));
        zv::UniqueDir dir = zv::UniqueDir::adopt(list_fd);
        if (!dir)
            return zv::kRecordNotInstalled;
        const char *entry = zv::installed_version_entry(dir.get());
        if (!entry)
            return zv::kRecordNotInstalled;
        version.copy(entry);
    }

    const std::string file = zv::record::file_name(version.c_str());
    zv::UniqueFd fd(::openat(repo_fd.get(), file.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | zv::kOpenBaseFlags));
    if (!fd)
        return errno == ENOENT ? zv::kRecordMissing : zv::kRecordUnreadable;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::size_t>(st.st_size) > zv::record::kMaxRecordSize)
        return zv::kRecordUnreadable;
    std::string text;
    if (!read_whole(fd.get(), static_cast<std::size_t>(st.st_size), text))
        return zv::kRecordUnreadable;
    if (!zv::record::parse(text.data(), text.size(), record)) {
        zv_free_record(record);
        return zv::kRecordUnreadable;
    }
    return zv::kRecordOk;
}

} // namespace

extern "C" ZV_API int zv_read_record(const zv_context *ctx, const char *repo, const char *name,
                                     zv_record *record)
{
    if (!record)
        return zv::kRecordNotInstalled;
    *record = zv_record{};
    if (!ctx || !zv::single_component(repo) || !zv::single_component(name))
        return zv::kRecordNotInstalled;
    try {
        return read_record(ctx, repo, name, record);
    } catch (...) {
        // Out of memory while reading: nothing is handed over.
        zv_free_record(record);
        return zv::kRecordUnreadable;
    }
}

extern "C" ZV_API void zv_free_record(zv_record *record)
{
    if (!record)
        return;
    zv_free_pkg(&record->pkg);
    for (std::size_t i = 0; i < record->count; ++i) {
        std::free(record->entries[i].path);
        std::free(record->entries[i].target);
    }
    std::free(record->entries);
    *record = zv_record{};
}
