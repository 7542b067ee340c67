// zvpack: builds a package archive from a source directory.
//
//   DIR/manifest.zvpm.cfg   the manifest
//   DIR/files/...           the payload, as it lands in the version directory
//
// The archive NAME-MAJOR.MINOR.PATCH[-PRERELEASE].tar.gz holds the manifest
// first, then the payload below "NAME-MAJOR.MINOR.PATCH/files/". It is reproducible:
// entries in byte order of their names, no owners, one fixed time, and no
// time stamp in the gzip header, so the same input gives the same bytes.
// Symbolic links of the payload are kept with their target text.
//
// The gzip stream is deflated on every core, as members of a fixed size
// that each carry their length (ParallelGzip), so that installation
// inflates it on every core too; the cut and the bytes depend on the data
// alone, never on the cores or the timing.
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <algorithm>

#include "guarded_main.h"
#include "cli.h"
#include "installed_record.h"
#include "manifest_shape.h"
#include "package_record.h"
#include "progress_line.h"
#include "tool_output.h"
#include "base/archive_handle.h"
#include "base/dir_walk.h"
#include "base/help_line.h"
#include "base/line_safe.h"
#include "domain/package_archive.h"
#include "base/parallel_gzip.h"
#include "base/path_buffer.h"
#include "base/regular_file.h"
#include "base/unique_fd.h"
#include "base/zstd_writer.h"
#include "domain/version_dir.h"
#include "domain/semver_order.h"
#include "zarvane.h"

namespace {

using namespace zvtools;

constexpr const char *kTool = "zvpack";
// --zstd has no short form.
constexpr int kZstdOption = 256;
// Every entry carries this modification time (the epoch).
constexpr time_t kFixedTime = 0;

void print_help()
{
    std::printf("%s: Build a package archive from a source directory\n", kTool);
    std::printf("usage: %s [-hv] [--zstd] DIR [-o OUTDIR]\n", kTool);
    std::printf("\n");
    zv::print_help_option("{-h --help}", "Show this message");
    zv::print_help_option("{-v --version}", "Show the current version");
    zv::print_help_option("{-o --output} OUTDIR", "Write the archive into OUTDIR (default: .)");
    zv::print_help_option("--zstd", "Compress with zstd (.tar.zst) instead of gzip");
    std::printf("\n");
    std::printf("DIR holds manifest.zvpm.cfg and the payload in DIR/files/.\n");
    std::printf("The archive is written as NAME-MAJOR.MINOR.PATCH[-PRERELEASE].tar.gz\n"
                "(.tar.zst with --zstd).\n");
}

// One header with only what installation needs: name, type, permission
// bits, size. No owners and the fixed time keep the bytes reproducible.
bool write_header(archive *writer, const std::string &member, mode_t type, mode_t perm,
                  int64_t size)
{
    zv::ArchiveEntry entry = zv::make_archive_entry();
    if (!entry)
        return false;
    archive_entry_set_pathname(entry.get(), member.c_str());
    archive_entry_set_filetype(entry.get(), type);
    archive_entry_set_perm(entry.get(), perm);
    archive_entry_set_size(entry.get(), type == AE_IFREG ? size : 0);
    archive_entry_set_mtime(entry.get(), kFixedTime, 0);
    return archive_write_header(writer, entry.get()) == ARCHIVE_OK;
}

// What is packed so far, on the progress line.
struct PackProgress {
    ProgressLine line;
    uint64_t bytes = 0;
    uint64_t files = 0;

    void data(size_t n)
    {
        bytes += n;
        line.update(bytes, files);
    }
    void member()
    {
        ++files;
        line.update(bytes, files);
    }
};

// Writes the regular file open at `fd` as the member `member`; its data
// counts on `progress` when there is one.
bool write_file(archive *writer, int fd, const std::string &member, const char *shown,
                PackProgress *progress = nullptr)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        print_error("Cannot read %s: %s", shown, std::strerror(errno));
        return false;
    }
    if (!write_header(writer, member, AE_IFREG, st.st_mode & 07777, st.st_size)) {
        print_error("Cannot write %s into the archive: %s", shown,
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
            print_error("Cannot read %s: %s", shown,
                        n < 0 ? std::strerror(errno) : "the file shrank while it was read");
            return false;
        }
        if (n > left)
            n = static_cast<ssize_t>(left); // the file grew: keep the size announced
        if (archive_write_data(writer, buf, static_cast<size_t>(n)) != n) {
            print_error("Cannot write %s into the archive: %s", shown,
                        archive_error_string(writer));
            return false;
        }
        left -= n;
        if (progress)
            progress->data(static_cast<size_t>(n));
    }
    return true;
}

// Why `name` of `dirfd` could not be opened (errno `error`): a symbolic
// link, which is never followed, is named as such.
const char *open_failure(int dirfd, const char *name, int error)
{
    struct stat st;
    if ((error == ELOOP || error == ENOTDIR) && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    return std::strerror(error);
}

struct Packer {
    archive *writer;
    std::string source_root; // DIR/files, for messages
    std::string member_root; // NAME-X.Y.Z/files
    PackProgress &progress;
    bool ok = true;

    void fail(const char *what, const std::string &shown, const char *why)
    {
        print_error("%s %s: %s", what, shown.c_str(), why);
        ok = false;
    }

    // Adds the symbolic link `name` of `dirfd` with its target text as it
    // is: installation makes the same link, and a relative target resolves
    // inside the version directory as it did in the source.
    void add_link(int dirfd, const std::string &name, const std::string &member,
                  const std::string &shown)
    {
        zv::Path target;
        ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), zv::Path::capacity);
        if (n < 0 || static_cast<size_t>(n) >= zv::Path::capacity) {
            fail("Cannot read the link", shown, n < 0 ? std::strerror(errno) : "its target is too long");
            return;
        }
        target.data()[n] = '\0';
        target.resync();
        zv::ArchiveEntry entry = zv::make_archive_entry();
        if (!entry) {
            fail("Cannot write", shown, "out of memory");
            return;
        }
        archive_entry_set_pathname(entry.get(), member.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_perm(entry.get(), 0777);
        archive_entry_set_symlink(entry.get(), target.c_str());
        archive_entry_set_mtime(entry.get(), kFixedTime, 0);
        if (archive_write_header(writer, entry.get()) != ARCHIVE_OK)
            fail("Cannot write", shown + " into the archive", archive_error_string(writer));
    }

    // Adds the directory open at `dirfd` (relative path `rel`, "" at the
    // top) and everything below it, depth first in byte order of names.
    // Every name is opened relative to its directory without following a
    // link; special files are reported and left out.
    void add_tree(int dirfd, const std::string &rel)
    {
        // The listing reads through a duplicate: `dirfd` stays the
        // directory the names are opened in.
        zv::DirStream dir(zv::UniqueFd(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0)));
        if (!dir) {
            fail("Cannot list", source_root + "/" + rel, std::strerror(errno));
            return;
        }
        std::vector<std::string> names;
        zv::for_each_entry(dir, zv::Hidden::Keep, [&](const dirent &entry) {
            names.emplace_back(entry.d_name);
            return true;
        });
        std::sort(names.begin(), names.end());

        for (const std::string &name : names) {
            if (!ok)
                return;
            std::string child = rel.empty() ? name : rel + "/" + name;
            std::string shown = zv::line_safe((source_root + "/" + child).c_str());
            std::string member = member_root + "/" + child;
            struct stat st;
            if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                fail("Cannot read", shown, std::strerror(errno));
                return;
            }
            if (S_ISDIR(st.st_mode)) {
                zv::UniqueFd sub(::openat(dirfd, name.c_str(),
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags));
                if (!sub) {
                    fail("Cannot open", shown, std::strerror(errno));
                    return;
                }
                if (!write_header(writer, member + "/", AE_IFDIR, st.st_mode & 07777, 0)) {
                    fail("Cannot write", shown + " into the archive", archive_error_string(writer));
                    return;
                }
                add_tree(sub.get(), child);
            } else if (S_ISREG(st.st_mode)) {
                // Opened without blocking: what was a file a moment ago
                // may be a FIFO now.
                zv::UniqueFd file;
                struct stat opened;
                switch (zv::open_regular_at(dirfd, name.c_str(), O_NOFOLLOW, file, opened)) {
                case zv::OpenRegular::Ok: break;
                case zv::OpenRegular::CannotOpen: fail("Cannot open", shown, std::strerror(errno)); return;
                case zv::OpenRegular::NotRegular: fail("Cannot open", shown, "it is no longer a regular file"); return;
                }
                if (!write_file(writer, file.get(), member, shown.c_str(), &progress))
                    ok = false;
                progress.member();
            } else if (S_ISLNK(st.st_mode)) {
                add_link(dirfd, name, member, shown);
                progress.member();
            } else {
                print_warning("Leaving out %s: only directories, regular files and symbolic "
                              "links are packed",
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

// What the command line asks for.
struct Settings {
    const char *source = nullptr; // DIR
    std::string outdir = ".";
    bool zstd = false;
};

// zstd's level for packages: most of the size of level 19 at a small part
// of its time.
constexpr int kZstdLevel = 12;

// Opens DIR/manifest.zvpm.cfg below the open source root, as a regular
// file, without following a link or waiting on a FIFO, and reads it into
// `pkg`. Returns false after the message.
bool read_source_manifest(int root, const std::string &shown, zv::UniqueFd &manifest,
                          PackageRecord &pkg)
{
    struct stat st;
    switch (zv::open_regular_at(root, zv::kManifestName, O_NOFOLLOW, manifest, st)) {
    case zv::OpenRegular::Ok: break;
    case zv::OpenRegular::CannotOpen:
        if (errno == ENOENT)
            print_error("Cannot read the manifest %s: it is missing or not valid", shown.c_str());
        else
            print_error("Cannot open the manifest %s: %s", shown.c_str(),
                        open_failure(root, zv::kManifestName, errno));
        return false;
    case zv::OpenRegular::NotRegular:
        print_error("Cannot open the manifest %s: it is not a regular file", shown.c_str());
        return false;
    }
    if (st.st_size > zv::kManifestMaxBytes) {
        print_error("Cannot read the manifest %s: it is larger than 1 MiB", shown.c_str());
        return false;
    }
    // The parser takes a path: the open file's own, so that what is read
    // is what was checked.
    zv::Path self;
    self.format("/proc/self/fd/%d", manifest.get());
    std::string shape = manifest_shape_problem(self.c_str());
    if (!shape.empty()) {
        print_error("Cannot pack the manifest %s: %s", shown.c_str(), shape.c_str());
        return false;
    }
    if (zv_zvpm2zvpkg(self.c_str(), pkg.get()) != 0) {
        print_error("Cannot read the manifest %s: it is missing or not valid", shown.c_str());
        return false;
    }
    if (const char *problem = manifest_problem(*pkg)) {
        print_error("%s: %s", shown.c_str(), problem);
        return false;
    }
    if (::lseek(manifest.get(), 0, SEEK_SET) != 0) {
        print_error("Cannot read the manifest %s: %s", shown.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

int pack(const Settings &settings)
{
    const char *dir = settings.source;
    const char *outdir = settings.outdir.c_str();
    zv::Path manifest_path;
    manifest_path.format("%s/%s", dir, zv::kManifestName);
    // The source root, DIR/files and the manifest are each opened without
    // following a symbolic link, and everything below relative to them:
    // a `files` that points at /etc must not pack /etc.
    zv::UniqueFd root(::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags));
    if (!root) {
        print_error("Cannot open the source directory %s: %s", dir,
                    open_failure(AT_FDCWD, dir, errno));
        return kExitFailure;
    }
    PackageRecord pkg;
    zv::UniqueFd manifest;
    if (!read_source_manifest(root.get(), manifest_path.c_str(), manifest, pkg))
        return kExitFailure;

    // The payload lies below the version directory's name, which has the
    // three numbers only; the archive is named by the whole version, so
    // that X.Y.Z-PRE and X.Y.Z are two files.
    zv::PathBuffer<512> stem_name;
    const char *stem = zv::format_version_dir(stem_name, pkg->name, pkg->version).c_str();
    const zv::SemVer version = zv::SemVer::of(pkg->version);
    const std::string archive_stem = std::string(pkg->name) + "-" + version.text();
    zv::Path out_path;
    const char *suffix = settings.zstd ? ".tar.zst" : ".tar.gz";
    out_path.format("%s/%s%s", outdir, archive_stem.c_str(), suffix);

    // Written under a hidden temporary name and renamed into place, so a
    // failed build never leaves a half archive under the package's name.
    TempOutput temp;
    temp.path.format("%s/.%s%s.XXXXXX", outdir, archive_stem.c_str(), suffix);
    zv::UniqueFd out(::mkostemp(temp.path.data(), zv::kOpenBaseFlags));
    if (!out) {
        print_error("Cannot write into %s: %s", outdir, std::strerror(errno));
        return kExitFailure;
    }
    temp.armed = true;
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(out.get(), 0666 & ~mask);

    // Declared before the writer, so that they outlive it.
    zv::ParallelGzip gz;
    zv::ZstdWriter zst;
    zv::ArchiveWriter writer = zv::make_archive_writer();
    if (!writer || archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
        (settings.zstd ? !zst.open(out.get(), kZstdLevel) ||
                             zv::open_archive_into(writer.get(), zst) != ARCHIVE_OK
                       : !gz.open(out.get()) ||
                             zv::open_archive_into(writer.get(), gz) != ARCHIVE_OK)) {
        print_error("Cannot start the archive %s", out_path.c_str());
        return kExitFailure;
    }

    if (!write_file(writer.get(), manifest.get(), zv::kManifestName, manifest_path.c_str()))
        return kExitFailure;

    PackProgress progress{ProgressLine("Packing " + archive_stem + suffix)};
    Packer packer{writer.get(), std::string(dir) + "/" + zv::kPayloadDir,
                  std::string(stem) + "/" + zv::kPayloadDir, progress};
    if (!write_header(writer.get(), std::string(stem) + "/", AE_IFDIR, 0755, 0) ||
        !write_header(writer.get(), packer.member_root + "/", AE_IFDIR, 0755, 0)) {
        print_error("Cannot write into the archive: %s", archive_error_string(writer.get()));
        return kExitFailure;
    }
    zv::UniqueFd files(::openat(root.get(), zv::kPayloadDir,
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags));
    if (files) {
        packer.add_tree(files.get(), "");
    } else if (errno == ENOENT) {
        print_warning("%s does not exist: the package holds only its manifest",
                      packer.source_root.c_str());
    } else {
        print_error("Cannot open %s: %s", packer.source_root.c_str(),
                    open_failure(root.get(), zv::kPayloadDir, errno));
        return kExitFailure;
    }
    if (!packer.ok)
        return kExitFailure;

    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        print_error("Cannot finish the archive %s: %s", out_path.c_str(),
                    archive_error_string(writer.get()));
        return kExitFailure;
    }
    // libarchive drops the result of the close callback: the stream's own
    // says whether its last members were written.
    if (settings.zstd ? !zst.finish() : !gz.finish()) {
        print_error("Cannot finish the archive %s: %s", out_path.c_str(),
                    std::strerror(settings.zstd ? zst.error() : gz.error()));
        return kExitFailure;
    }
    // The archive is read back as installation reads it before it gets
    // its name.
    PackageRecord back;
    zv::ManifestRead read = ::lseek(out.get(), 0, SEEK_SET) == 0
                                ? zv::read_package_manifest_fd(out.get(), back.get())
                                : zv::ManifestRead::CannotOpen;
    if (read != zv::ManifestRead::Ok) {
        print_error("The archive %s %s", out_path.c_str(), zv::manifest_read_text(read));
        return kExitFailure;
    }
    if (::fsync(out.get()) != 0 || out.close() != 0 ||
        ::rename(temp.path.c_str(), out_path.c_str()) != 0) {
        print_error("Cannot write %s: %s", out_path.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    temp.armed = false;
    const std::string built = std::string(pkg->repo) + "/" + pkg->name + " " + version.text();
    print_success("Built %s as %s", zv::line_safe(built.c_str()).c_str(),
                  zv::line_safe(out_path.c_str()).c_str());
    return kExitOk;
}

// Fills `settings` from the command line. Returns an exit status when
// the run ends here (help, version, a usage error), nothing otherwise.
std::optional<int> parse_args(int argc, char **argv, Settings &settings)
{
    static const option longopts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {"output", required_argument, nullptr, 'o'},
        {"zstd", no_argument, nullptr, kZstdOption},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":hvo:", longopts, nullptr)) != -1) {
        switch (c) {
        case 'h': print_help(); return kExitOk;
        case 'v': print_version(kTool); return kExitOk;
        case 'o': settings.outdir = optarg; break;
        case kZstdOption: settings.zstd = true; break;
        default: return getopt_error(kTool, c, argv);
        }
    }
    if (optind == argc)
        return usage_error(kTool, "missing the package source directory");
    if (argc - optind > 1)
        return usage_error(kTool, "one source directory only, got '%s' as well", argv[optind + 1]);
    settings.source = argv[optind];
    // "out/" and "out" name the same directory; keep the printed path tidy.
    while (settings.outdir.size() > 1 && settings.outdir.back() == '/')
        settings.outdir.pop_back();
    return std::nullopt;
}

} // namespace

namespace {

int tool_main(int argc, char **argv)
{
    Settings settings;
    if (std::optional<int> done = parse_args(argc, argv, settings))
        return *done;
    return pack(settings);
}

} // namespace

int main(int argc, char **argv) { return zvtools::guarded_main(tool_main, argc, argv); }
