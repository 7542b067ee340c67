// zv_read_record and the change layer's reader: read back the record of an
// installed version.
//
// The tools may run as root over a store that its user owns, so nothing on
// the way is followed through a symbolic link, the record is opened
// without blocking (a FIFO planted in its place would hang the reader) and
// read only when it is a regular file of bounded size, through the one
// descriptor whose file was checked.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "istoreutils/record_format.h"
#include "istoreutils/record_reader.h"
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

// The record of the version directory `version` of the package, opened
// beside it in `repo_fd`.
int read_record_of(int repo_fd, const char *version, zv::ReadBudget &budget, zv_record *record)
{
    if (!budget.take_entry())
        return zv::record::kOverBudget;
    const std::string file = zv::record::file_name(version);
    zv::UniqueFd fd(::openat(repo_fd, file.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | zv::kOpenBaseFlags));
    if (!fd)
        return errno == ENOENT ? zv::kRecordMissing : zv::kRecordUnreadable;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return zv::kRecordUnreadable;
    // The budget before the bound of a single record: a user's istore
    // whose records outgrow it counts as unreadable as a whole, however
    // its records are sized.
    const auto size = static_cast<std::size_t>(st.st_size);
    if (!budget.take_bytes(size))
        return zv::record::kOverBudget;
    if (size > zv::record::kMaxRecordSize)
        return zv::kRecordUnreadable;
    std::string text;
    if (!read_whole(fd.get(), size, text))
        return zv::kRecordUnreadable;
    if (!zv::record::parse(text.data(), text.size(), record)) {
        zv_free_record(record);
        return zv::kRecordUnreadable;
    }
    return zv::kRecordOk;
}

int read_record(const zv_context *ctx, const char *repo, const char *name, zv_record *record)
{
    zv::UniqueFd store(::open(ctx->store, kDirFlags));
    zv::UniqueFd repo_fd(store ? ::openat(store.get(), repo, kDirFlags) : -1);
    zv::UniqueFd pkg_fd(repo_fd ? ::openat(repo_fd.get(), name, kDirFlags) : -1);
    if (!pkg_fd)
        return zv::kRecordNotInstalled;
    zv::ReadBudget unlimited = zv::ReadBudget::unlimited();
    zv::PathBuffer<256> version;
    return zv::record::read_installed_at(repo_fd.get(), std::move(pkg_fd), unlimited, record,
                                         version);
}

} // namespace

int zv::record::read_installed_at(int repo_fd, UniqueFd pkg_fd, ReadBudget &budget,
                                  zv_record *record, PathBuffer<256> &version_entry)
{
    version_entry.copy("");
    {
        // The installed version: the first visible entry, as the index
        // and removal take it. Every name listed on the way is an entry
        // of the budget: hidden ones cost as much to list.
        DirStream dir(std::move(pkg_fd));
        const char *entry =
            dir ? installed_version_entry(dir, [&] { return budget.take_entry(); }) : nullptr;
        if (budget.spent())
            return kOverBudget;
        if (!entry)
            return kRecordNotInstalled;
        version_entry.copy(entry);
    }
    return read_record_of(repo_fd, version_entry.c_str(), budget, record);
}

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
