// Opening a package archive for one pass.
#include "istoreutils/install.h"

namespace zv {

namespace {
constexpr size_t kBlockSize = 10240;
}

ArchiveReader open_package_archive(const char *path)
{
    ArchiveReader reader = make_archive_reader();
    if (!reader || !path)
        return nullptr;
    // A warning here only means that gzip is read through an external
    // program rather than zlib: slower, still correct.
    if (archive_step_failed(archive_read_support_filter_gzip(reader.get()))
        || archive_read_support_format_tar(reader.get()) != ARCHIVE_OK
        || archive_read_open_filename(reader.get(), path, kBlockSize) != ARCHIVE_OK)
        return nullptr;
    return reader;
}

} // namespace zv
