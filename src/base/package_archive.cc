// The first pass over a package archive: find the manifest and read it.
#include <archive_entry.h>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "istoreutils/install.h"
#include "base/path_buffer.h"
#include "base/unique_fd.h"

namespace zv {

namespace {

constexpr const char *kManifestName = "manifest.zvpm.cfg";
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

// Copies the current entry's data; a read error ends the copy like the
// end of the data (the manifest reader then judges what arrived).
bool copy_entry_data(archive *reader, int fd)
{
    char buf[kChunk];
    for (;;) {
        la_ssize_t n = archive_read_data(reader, buf, sizeof buf);
        if (n <= 0)
            return true;
        ssize_t written = ::write(fd, buf, static_cast<size_t>(n));
        if (written != n)
            return false;
    }
}

} // namespace

int read_package_manifest(const char *archive_path, zv_pkg *pkg)
{
    ArchiveReader reader = open_package_archive(archive_path);
    if (!reader)
        return kInstallNotStarted;

    archive_entry *entry = nullptr;
    for (;;) {
        // The end of the archive, a warning and an error alike mean that
        // no manifest can be had. Data of skipped entries is passed over
        // by the next header read.
        if (archive_read_next_header(reader.get(), &entry) != ARCHIVE_OK)
            return kInstallNoManifest;
        const char *path = archive_entry_pathname(entry);
        if (path && std::strstr(path, kManifestName))
            break;
    }

    ManifestFile manifest;
    if (!manifest.made())
        return kInstallNoManifest;
    if (!copy_entry_data(reader.get(), manifest.fd()))
        return kInstallNoManifest;
    manifest.close();
    reader.reset();
    return zv_zvpm2zvpkg(manifest.path(), pkg) == 0 ? 0 : kInstallNoManifest;
}

} // namespace zv
