// zvpack: builds a package archive from a source directory.
//
//   DIR/manifest.zvpm.cfg   the manifest
//   DIR/files/...           the payload, as it lands in the version directory
//
// The archive NAME-MAJOR.MINOR.PATCH[-PRERELEASE].tar.gz holds the manifest first, then
// the payload below "NAME-MAJOR.MINOR.PATCH/files/". It is reproducible:
// entries in byte order of their names, no owners, one fixed time, and no
// time stamp in the gzip header, so the same input gives the same bytes.
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <algorithm>

#include "cli.h"
#include "package_record.h"
#include "pkg/semver_order.h"
#include "transaction/path_buffer.h"
#include "transaction/unique_fd.h"
#include "zarvane.h"

namespace {

using namespace zvtools;

constexpr const char *kTool = "zvpack";
constexpr const char *kManifestName = "manifest.zvpm.cfg";
// Every entry carries this modification time (the epoch).
constexpr time_t kFixedTime = 0;

void print_help()
{
    std::printf("%s: Build a package archive from a source directory\n", kTool);
    std::printf("usage: %s [-hv] DIR [-o OUTDIR]\n", kTool);
    std::printf("\n");
    std::printf("%-25s %s\n", "{-h --help}", "Show this message");
    std::printf("%-25s %s\n", "{-v --version}", "Show the current version");
    std::printf("%-25s %s\n", "{-o --output} OUTDIR", "Write the archive into OUTDIR (default: .)");
    std::printf("\n");
    std::printf("DIR holds manifest.zvpm.cfg and the payload in DIR/files/.\n");
    std::printf("The archive is written as NAME-MAJOR.MINOR.PATCH[-PRERELEASE].tar.gz.\n");
}

struct WriterFree {
    void operator()(archive *a) const { archive_write_free(a); }
};
using Writer = std::unique_ptr<archive, WriterFree>;

struct EntryFree {
    void operator()(archive_entry *e) const { archive_entry_free(e); }
};
using Entry = std::unique_ptr<archive_entry, EntryFree>;

// One header with only what installation needs: name, type, permission
// bits, size. No owners and the fixed time keep the bytes reproducible.
bool write_header(archive *writer, const std::string &member, mode_t type, mode_t perm,
                  int64_t size)
{
    Entry entry(archive_entry_new());
    if (!entry)
        return false;
    archive_entry_set_pathname(entry.get(), member.c_str());
    archive_entry_set_filetype(entry.get(), type);
    archive_entry_set_perm(entry.get(), perm);
    archive_entry_set_size(entry.get(), type == AE_IFREG ? size : 0);
    archive_entry_set_mtime(entry.get(), kFixedTime, 0);
    return archive_write_header(writer, entry.get()) == ARCHIVE_OK;
}

// Writes the regular file open at `fd` as the member `member`.
bool write_file(archive *writer, int fd, const std::string &member, const char *shown)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        lg_printf(LG_ERROR, "Cannot read %s: %s", shown, std::strerror(errno));
        return false;
    }
    if (!write_header(writer, member, AE_IFREG, st.st_mode & 07777, st.st_size)) {
        lg_printf(LG_ERROR, "Cannot write %s into the archive: %s", shown,
                  archive_error_string(writer));
        return false;
    }
    char buf[8192];
    int64_t left = st.st_size;
    while (left > 0) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            lg_printf(LG_ERROR, "Cannot read %s: %s", shown,
                      n < 0 ? std::strerror(errno) : "the file shrank while it was read");
            return false;
        }
        if (n > left)
            n = static_cast<ssize_t>(left); // the file grew: keep the size announced
        if (archive_write_data(writer, buf, static_cast<size_t>(n)) != n) {
            lg_printf(LG_ERROR, "Cannot write %s into the archive: %s", shown,
                      archive_error_string(writer));
            return false;
        }
        left -= n;
    }
    return true;
}

struct Packer {
    archive *writer;
    std::string source_root; // DIR/files, for messages
    std::string member_root; // NAME-X.Y.Z/files
    bool ok = true;

    // Adds the directory open at `dirfd` (relative path `rel`, "" at the
    // top) and everything below it, depth first in byte order of names.
    // Symbolic links and special files are reported and left out.
    void add_tree(int dirfd, const std::string &rel)
    {
        zv::UniqueFd dup(::dup(dirfd));
        zv::UniqueDir dir = zv::UniqueDir::adopt(dup);
        if (!dir) {
            lg_printf(LG_ERROR, "Cannot list %s/%s: %s", source_root.c_str(), rel.c_str(),
                      std::strerror(errno));
            ok = false;
            return;
        }
        std::vector<std::string> names;
        while (struct dirent *entry = ::readdir(dir.get())) {
            const char *n = entry->d_name;
            if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0)
                continue;
            names.emplace_back(n);
        }
        std::sort(names.begin(), names.end());

        for (const std::string &name : names) {
            if (!ok)
                return;
            std::string child = rel.empty() ? name : rel + "/" + name;
            std::string shown = source_root + "/" + child;
            std::string member = member_root + "/" + child;
            struct stat st;
            if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                lg_printf(LG_ERROR, "Cannot read %s: %s", shown.c_str(), std::strerror(errno));
                ok = false;
                return;
            }
            if (S_ISDIR(st.st_mode)) {
                zv::UniqueFd sub(::openat(dirfd, name.c_str(),
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags));
                if (!sub) {
                    lg_printf(LG_ERROR, "Cannot open %s: %s", shown.c_str(), std::strerror(errno));
                    ok = false;
                    return;
                }
                if (!write_header(writer, member + "/", AE_IFDIR, st.st_mode & 07777, 0)) {
                    lg_printf(LG_ERROR, "Cannot write %s into the archive: %s", shown.c_str(),
                              archive_error_string(writer));
                    ok = false;
                    return;
                }
                add_tree(sub.get(), child);
            } else if (S_ISREG(st.st_mode)) {
                zv::UniqueFd file(::openat(dirfd, name.c_str(),
                                           O_RDONLY | O_NOFOLLOW | zv::kOpenBaseFlags));
                if (!file) {
                    lg_printf(LG_ERROR, "Cannot open %s: %s", shown.c_str(), std::strerror(errno));
                    ok = false;
                    return;
                }
                if (!write_file(writer, file.get(), member, shown.c_str()))
                    ok = false;
            } else if (S_ISLNK(st.st_mode)) {
                lg_printf(LG_WARN, "Leaving out the symbolic link %s: installation ignores links",
                          shown.c_str());
            } else {
                lg_printf(LG_WARN, "Leaving out %s: only directories and regular files are packed",
                          shown.c_str());
            }
        }
    }
};

struct TempOutput {
    zv::Path path;
    bool armed = false;
    ~TempOutput()
    {
        if (armed)
            ::unlink(path.c_str());
    }
};

int pack(const char *dir, const char *outdir)
{
    zv::Path manifest_path;
    manifest_path.format("%s/%s", dir, kManifestName);
    PackageRecord pkg;
    if (zv_zvpm2zvpkg(manifest_path.c_str(), pkg.get()) != 0) {
        lg_printf(LG_ERROR, "Cannot read the manifest %s: it is missing or not valid",
                  manifest_path.c_str());
        return kExitFailure;
    }
    if (const char *problem = manifest_problem(*pkg)) {
        lg_printf(LG_ERROR, "%s: %s", manifest_path.c_str(), problem);
        return kExitFailure;
    }
    zv::UniqueFd manifest(::open(manifest_path.c_str(), O_RDONLY | zv::kOpenBaseFlags));
    if (!manifest) {
        lg_printf(LG_ERROR, "Cannot open %s: %s", manifest_path.c_str(), std::strerror(errno));
        return kExitFailure;
    }

    // The payload lies below the version directory's name, which has the
    // three numbers only; the archive is named by the whole version, so
    // that X.Y.Z-PRE and X.Y.Z are two files.
    const zv::SemVer version = zv::SemVer::of(pkg->version);
    const std::string stem = zv::version_dir_name(pkg->name, version);
    const std::string archive_stem = std::string(pkg->name) + "-" + version.text();
    zv::Path out_path;
    out_path.format("%s/%s.tar.gz", outdir, archive_stem.c_str());

    // Written under a hidden temporary name and renamed into place, so a
    // failed build never leaves a half archive under the package's name.
    TempOutput temp;
    temp.path.format("%s/.%s.tar.gz.XXXXXX", outdir, archive_stem.c_str());
    zv::UniqueFd out(::mkstemp(temp.path.data()));
    if (!out) {
        lg_printf(LG_ERROR, "Cannot write into %s: %s", outdir, std::strerror(errno));
        return kExitFailure;
    }
    temp.armed = true;
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(out.get(), 0666 & ~mask);

    Writer writer(archive_write_new());
    if (!writer || archive_write_add_filter_gzip(writer.get()) != ARCHIVE_OK ||
        archive_write_set_filter_option(writer.get(), "gzip", "timestamp", nullptr) < ARCHIVE_WARN ||
        archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
        archive_write_open_fd(writer.get(), out.get()) != ARCHIVE_OK) {
        lg_printf(LG_ERROR, "Cannot start the archive %s", out_path.c_str());
        return kExitFailure;
    }

    if (!write_file(writer.get(), manifest.get(), kManifestName, manifest_path.c_str()))
        return kExitFailure;

    Packer packer{writer.get(), std::string(dir) + "/files", std::string(stem) + "/files"};
    if (!write_header(writer.get(), std::string(stem) + "/", AE_IFDIR, 0755, 0) ||
        !write_header(writer.get(), packer.member_root + "/", AE_IFDIR, 0755, 0)) {
        lg_printf(LG_ERROR, "Cannot write into the archive: %s", archive_error_string(writer.get()));
        return kExitFailure;
    }
    zv::UniqueFd files(::open(packer.source_root.c_str(),
                              O_RDONLY | O_DIRECTORY | zv::kOpenBaseFlags));
    if (files) {
        packer.add_tree(files.get(), "");
    } else if (errno == ENOENT) {
        lg_printf(LG_WARN, "%s does not exist: the package holds only its manifest",
                  packer.source_root.c_str());
    } else {
        lg_printf(LG_ERROR, "Cannot open %s: %s", packer.source_root.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    if (!packer.ok)
        return kExitFailure;

    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        lg_printf(LG_ERROR, "Cannot finish the archive %s: %s", out_path.c_str(),
                  archive_error_string(writer.get()));
        return kExitFailure;
    }
    if (::fsync(out.get()) != 0 || out.close() != 0 ||
        ::rename(temp.path.c_str(), out_path.c_str()) != 0) {
        lg_printf(LG_ERROR, "Cannot write %s: %s", out_path.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    temp.armed = false;
    lg_printf(LG_SUCCESS, "Built %s/%s %s as %s", pkg->repo, pkg->name, version.text().c_str(),
              out_path.c_str());
    return kExitOk;
}

} // namespace

int main(int argc, char **argv)
{
    static const option longopts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {"output", required_argument, nullptr, 'o'},
        {nullptr, 0, nullptr, 0},
    };
    const char *outdir = ".";
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":hvo:", longopts, nullptr)) != -1) {
        switch (c) {
        case 'h': print_help(); return kExitOk;
        case 'v': print_version(kTool); return kExitOk;
        case 'o': outdir = optarg; break;
        case ':': return usage_error(kTool, "option '%s' needs an operand", argv[optind - 1]);
        default:
            return usage_error(kTool, "unknown option '%s'",
                               unknown_option_text(argv, optind, optopt));
        }
    }
    if (optind == argc)
        return usage_error(kTool, "missing the package source directory");
    if (argc - optind > 1)
        return usage_error(kTool, "one source directory only, got '%s' as well", argv[optind + 1]);
    // "out/" and "out" name the same directory; keep the printed path tidy.
    std::string out = outdir;
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return pack(argv[optind], out.c_str());
}
