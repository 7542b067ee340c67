// Opening a package archive and reading its manifest.
#include "domain/package_archive.h"

#include <archive_entry.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/inflating_reader.h"
#include "base/path_buffer.h"
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "domain/manifest.h"

namespace zv {

namespace {

constexpr size_t kBlockSize = 10240;
constexpr const char *kManifestTemplate = "/tmp/zvpkg_manifest_XXXXXX";
constexpr size_t kChunk = 8192;

// The temporary copy of the manifest: removed when it goes out of scope,
// so that no return leaves it in /tmp.
class ManifestFile {
public:
    ManifestFile()
    {
        path_.copy(kManifestTemplate);
        // mkstemp's exclusive 0600 creation, close-on-exec like every
        // descriptor of the library.
        fd_.reset(::mkostemp(path_.data(), kOpenBaseFlags));
        made_ = static_cast<bool>(fd_);
    }
    ~ManifestFile()
    {
        fd_.reset();
        if (made_)
            ::unlink(path_.c_str());
    }
    ManifestFile(const ManifestFile &) = delete;
    ManifestFile &operator=(const ManifestFile &) = delete;

    bool made() const { return made_; }
    int fd() const { return fd_.get(); }
    const char *path() const { return path_.c_str(); }
    void close() { fd_.reset(); }

private:
    Path path_;
    UniqueFd fd_;
    bool made_ = false;
};

// Sets up the reader; `open` attaches it to the file.
template <typename Open> ArchiveReader open_with(Open open)
{
    ArchiveReader reader = make_archive_reader();
    if (!reader)
        return nullptr;
    // A warning here only means that gzip is read through an external
    // program rather than zlib: slower, still correct.
    if (archive_step_failed(archive_read_support_filter_gzip(reader.get()))
        || archive_read_support_format_tar(reader.get()) != ARCHIVE_OK
        || open(reader.get()) != ARCHIVE_OK) {
        // What failed says why (ENOMEM when memory ran out), after the
        // reader is gone.
        const int error = archive_errno(reader.get());
        reader.reset();
        errno = error;
        return nullptr;
    }
    return reader;
}

// Copies the current member's data, at most kManifestMaxBytes of it. A
// read error ends the copy like the end of the data: the parser then
// judges what arrived. A failed or short write is a failure.
ManifestRead copy_manifest(archive *reader, int fd)
{
    char buf[kChunk];
    int64_t total = 0;
    for (;;) {
        la_ssize_t n = archive_read_data(reader, buf, sizeof buf);
        if (n <= 0)
            return ManifestRead::Ok;
        total += n;
        if (total > kManifestMaxBytes)
            return ManifestRead::TooLarge;
        if (!write_whole_once(fd, buf, static_cast<size_t>(n)))
            return ManifestRead::Unreadable;
    }
}

ManifestRead read_manifest(ArchiveReader reader, zv_pkg *pkg,
                           std::optional<std::string> *version_text)
{
    if (!reader)
        return out_of_memory(nullptr) ? ManifestRead::NoMemory : ManifestRead::CannotOpen;
    archive_entry *entry = nullptr;
    for (;;) {
        // Data of skipped members is passed over by the next header read.
        int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            return ManifestRead::NoManifest;
        if (r != ARCHIVE_OK)
            return out_of_memory(reader.get()) ? ManifestRead::NoMemory : ManifestRead::Damaged;
        if (is_manifest_member(archive_entry_pathname(entry)))
            break;
    }
    // The header announces the size: refuse before copying anything.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > kManifestMaxBytes)
        return ManifestRead::TooLarge;

    ManifestFile manifest;
    if (!manifest.made())
        return ManifestRead::Unreadable;
    if (ManifestRead copied = copy_manifest(reader.get(), manifest.fd()); copied != ManifestRead::Ok)
        return copied;
    manifest.close();
    reader.reset();
    if (read_manifest_file(manifest.path(), pkg, version_text) == 0)
        return ManifestRead::Ok;
    return errno == ENOMEM ? ManifestRead::NoMemory : ManifestRead::Unreadable;
}

} // namespace

namespace {

// Whether the file open at `fd` holds a zstd stream from `at` on.
bool zstd_at(int fd, off_t at)
{
    unsigned char magic[4];
    return at == 0 && ::pread(fd, magic, sizeof magic, at) == sizeof magic &&
           begins_zstd(magic, sizeof magic);
}

} // namespace

// A zstd package is read through the inflating reader, whose decoder
// bounds the window a frame may ask for (libarchive's filter would take
// up to 128 MiB for it); a gzip one through libarchive's filter, which
// reads as far as the manifest without a thread.
ArchiveReader open_package_archive(const char *path)
{
    if (!path)
        return nullptr;
    if (UniqueFd fd(::open(path, O_RDONLY | kOpenBaseFlags)); fd && zstd_at(fd.get(), 0))
        return open_inflating_tar_fd(fd.get());
    return open_with([path](archive *a) { return archive_read_open_filename(a, path, kBlockSize); });
}

ArchiveReader open_package_archive_fd(int fd)
{
    if (zstd_at(fd, ::lseek(fd, 0, SEEK_CUR)))
        return open_inflating_tar_fd(fd);
    return open_with([fd](archive *a) { return archive_read_open_fd(a, fd, kBlockSize); });
}

bool is_manifest_member(const char *path)
{
    if (!path)
        return false;
    if (path[0] == '.' && path[1] == '/')
        path += 2;
    // One leading component at most: the archive's top or the package's
    // own directory beside its files/, never inside the payload.
    if (const char *slash = std::strchr(path, '/'); slash && slash[1] != '\0')
        path = slash + 1;
    size_t len = std::strlen(kManifestName);
    return std::strncmp(path, kManifestName, len) == 0 &&
           (path[len] == '\0' || (path[len] == '/' && path[len + 1] == '\0'));
}

ManifestRead read_package_manifest(const char *archive_path, zv_pkg *pkg,
                                   std::optional<std::string> *version_text)
{
    return read_manifest(open_package_archive(archive_path), pkg, version_text);
}

ManifestRead read_package_manifest_fd(int fd, zv_pkg *pkg,
                                      std::optional<std::string> *version_text)
{
    return read_manifest(open_package_archive_fd(fd), pkg, version_text);
}

const char *manifest_read_text(ManifestRead result)
{
    switch (result) {
    case ManifestRead::Ok: return "has a readable manifest";
    case ManifestRead::CannotOpen:
    case ManifestRead::Damaged: return "cannot be opened as a gzip-compressed tar archive";
    case ManifestRead::NoManifest: return "holds no manifest.zvpm.cfg";
    case ManifestRead::TooLarge: return "has a manifest larger than 1 MiB";
    case ManifestRead::Unreadable: return "has a manifest that cannot be read";
    case ManifestRead::NoMemory: return "cannot be read: memory ran out";
    }
    return "cannot be read";
}

} // namespace zv
