// Data for the benchmark: package archives written with libarchive, and
// istores laid out by hand and then indexed and linked by the library.
//
// File contents are slices of a pool of word-like text, so that gzip has
// about as much work as with real program data and text, and every file
// differs from the next.
#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <dirent.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

#include "bench.h"
#include "base/parallel_gzip.h"
#include "base/sha256.h"
#include "base/tree.h"
#include "domain/make_path.h"
#include "base/unique_fd.h"
#include "zarvane.h"

namespace bench {
namespace {

// Makes repeatable benchmark data: seeded generators choose words, sizes and pool offsets, so the
// same arguments give the same file contents on each run. Archives are streamed through a tar
// writer and a parallel gzip stage into one file. Istores are written as plain files with a record
// for each package, and the library then derives the index and links from them. Failures end the
// process through die instead of being returned. Destroy one istore before building the next, or
// packages of a larger one stay behind in a smaller one.
class Random {
public:
    // A zero state would stay zero through every shift and xor, so a seed of 0 becomes 1.
    explicit Random(std::uint64_t seed) : state_(seed ? seed : 1) {}
    std::uint64_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    // The remainder lies in 0 to n - 1; n must not be 0.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

private:
    std::uint64_t state_;
};

// About 4 MB of text from a vocabulary of made-up words mixed with bytes
// that look like machine code: gzip squeezes it about three to one.
const std::string &text_pool()
{
    // Built on the first call and then kept, so pointers into it stay valid between calls. The
    // fixed seed gives each process the same text.
    static const std::string pool = [] {
        Random rnd(42);
        std::vector<std::string> words;
        for (int i = 0; i < 4096; ++i) {
            std::string w;
            std::size_t len = 2 + rnd.below(9);
            for (std::size_t k = 0; k < len; ++k)
                w.push_back(static_cast<char>('a' + rnd.below(26)));
            words.push_back(w);
        }
        std::string out;
        out.reserve(4u << 20);
        // The last append may overshoot by up to 11 bytes, when 12 raw bytes are added with one
        // byte still wanting. Callers therefore use pool.size() and not 4 MiB.
        while (out.size() < (4u << 20)) {
            if (rnd.below(8) == 0) {
                for (int k = 0; k < 12; ++k)
                    out.push_back(static_cast<char>(rnd.next() & 0xff));
            } else {
                out += words[rnd.below(words.size())];
                out.push_back(rnd.below(12) == 0 ? '\n' : ' ');
            }
        }
        return out;
    }();
    return pool;
}

// `size` bytes of content starting at a random place in the pool.
const char *content(Random &rnd, std::size_t size)
{
    const std::string &pool = text_pool();
    if (size > pool.size())
        die("content of %zu bytes is larger than the pool", size);
    // The slice is not copied and has no terminator at `size`. The + 1 admits the last possible
    // start and keeps the range at 1, not 0, when `size` equals the whole pool.
    return pool.data() + rnd.below(pool.size() - size + 1);
}

// The size goes into the header before any data, so the data written must match it exactly.
// Directories pass a null pointer with size 0, which skips the data call. The fixed mtime keeps
// the clock out of the archive.
void write_entry(struct archive *a, const std::string &path, mode_t type, mode_t perm,
                 const char *data, std::size_t size)
{
    struct archive_entry *e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, perm);
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_entry_set_mtime(e, 1700000000, 0);
    // libarchive's error codes are negative and grow worse downwards, so this lets a warning pass
    // and stops on anything more serious.
    if (archive_write_header(a, e) < ARCHIVE_WARN)
        die("archive header %s: %s", path.c_str(), archive_error_string(a));
    if (size > 0 && archive_write_data(a, data, size) != static_cast<la_ssize_t>(size))
        die("archive data %s: %s", path.c_str(), archive_error_string(a));
    archive_entry_free(e);
}

// Expects a single write to take everything; a short count is treated as a failure. The umask can
// narrow `mode`, and a file that already exists keeps the mode it had.
void write_file(const std::string &path, const char *data, std::size_t size, mode_t mode)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size))
        die("write %s: %s", path.c_str(), std::strerror(errno));
    ::close(fd);
}

} // namespace

void die(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fputs("zvbench: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    // exit does not unwind the stack, so destructors of the callers' local objects do not run. The
    // status 2 is what a parent process sees.
    std::exit(2);
}

void make_dir(const char *path)
{
    // Creates one level only, so the parent must exist. A path that is already there is accepted,
    // which lets setup code repeat itself.
    if (::mkdir(path, 0755) != 0 && errno != EEXIST)
        die("mkdir %s: %s", path, std::strerror(errno));
}

namespace {

// Empties the open directory `fd` (which it closes), relative to it, with
// the listing's d_type: the untimed clean-up between runs is a good part
// of the benchmark's own time on a large istore.
void empty_dir(int fd, const char *path)
{
    // From here the stream owns the descriptor, and closedir below closes both. Each level of
    // recursion holds one descriptor open, so the depth of the tree sets how many are needed.
    DIR *dir = ::fdopendir(fd);
    if (!dir)
        die("cannot list %s: %s", path, std::strerror(errno));
    while (struct dirent *e = ::readdir(dir)) {
        const char *name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        bool is_dir = e->d_type == DT_DIR;
        // Some filesystems do not fill in d_type, so the entry itself is examined. Links are not
        // followed: a link to a directory must be unlinked as a link, never descended into, since
        // a links tree may point into the store.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = ::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(st.st_mode);
        }
        if (is_dir) {
            int child = ::openat(::dirfd(dir), name,
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0)
                die("cannot open %s/%s: %s", path, name, std::strerror(errno));
            // The child is emptied first because AT_REMOVEDIR removes only an empty directory.
            // Only the entry's name is passed down, so messages from deeper levels show the last
            // component and not the full path.
            empty_dir(child, name);
        }
        if (::unlinkat(::dirfd(dir), name, is_dir ? AT_REMOVEDIR : 0) != 0)
            die("cannot remove %s/%s: %s", path, name, std::strerror(errno));
    }
    ::closedir(dir);
}

} // namespace

void remove_tree(const char *path)
{
    // A missing path counts as success, so resets can run before anything has been created.
    // O_NOFOLLOW makes the open fail on a symlink, which is then unlinked like a plain file,
    // leaving its target alone.
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return;
        if (::unlink(path) == 0)
            return;
        die("cannot remove %s: %s", path, std::strerror(errno));
    }
    empty_dir(fd, path);
    if (::rmdir(path) != 0)
        die("cannot remove %s: %s", path, std::strerror(errno));
}

// `avg_bytes` must be above 1024, because 2 * avg_bytes - 2048 is the divisor that draws the
// sizes. At 30,000 the draw is 0 to 57,951, so files have 1,024 to 58,975 bytes.
Package write_package(const std::string &dir, const std::string &name, std::size_t files,
                      std::size_t avg_bytes)
{
    Package pkg;
    pkg.path = dir + "/" + name + ".tar.gz";
    pkg.name = name;
    // Matches PKG_REPO in the manifest below. build_istore does not use this repo name, so the
    // installation benchmark can clear the store's whole main directory between runs without
    // touching generated packages.
    pkg.repo = "main";
    pkg.files = files;

    // Written as zvpack writes packages: members deflated on every core,
    // each carrying its length.
    zv::UniqueFd fd(::open(pkg.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    zv::ParallelGzip gz;
    struct archive *a = archive_write_new();
    if (!fd || !gz.open(fd.get()) || !a || archive_write_set_format_pax_restricted(a) < ARCHIVE_WARN ||
        zv::open_archive_into(a, gz) < ARCHIVE_WARN)
        die("cannot write %s", pkg.path.c_str());

    std::string manifest = "PKG_NAME = \"" + name +
                           "\";\n"
                           "PKG_VER = \"1.0.0\";\n"
                           "PKG_REPO = \"main\";\n"
                           "PKG_DESC = \"benchmark package\";\n"
                           "PKG_MAINT = \"bench\";\n"
                           "PKG_COPYRIGHT = \"none\";\n"
                           "PKG_DEPS = ( );\n"
                           "PKG_CONFS = ( );\n";
    write_entry(a, "manifest.zvpm.cfg", AE_IFREG, 0644, manifest.data(), manifest.size());

    // Directories come before their contents, as archivers write them.
    const std::string top = name + "-1.0.0/files/";
    // Rounds up, so that the directory i / 100 exists for each file: 250 files need d0 to d2, and
    // the last index, 249, falls in d2.
    const std::size_t share_dirs = (files + 99) / 100;
    std::vector<std::string> dirs = {"usr", "usr/bin", "usr/lib", "usr/lib/" + name, "usr/share",
                                     "usr/share/" + name, "etc", "etc/" + name};
    write_entry(a, name + "-1.0.0/", AE_IFDIR, 0755, nullptr, 0);
    write_entry(a, top, AE_IFDIR, 0755, nullptr, 0);
    for (const std::string &d : dirs)
        write_entry(a, top + d, AE_IFDIR, 0755, nullptr, 0);
    for (std::size_t d = 0; d < share_dirs; ++d)
        write_entry(a, top + "usr/share/" + name + "/d" + std::to_string(d), AE_IFDIR, 0755,
                    nullptr, 0);

    Random rnd(files * 7919 + 1);
    for (std::size_t i = 0; i < files; ++i) {
        std::string rel;
        mode_t perm = 0644;
        // Each run of 20 files has 1 program, 7 libraries, 1 setting and 11 texts. Programs fall
        // on multiples of 20, and the reset in bench_install steps by 20 to unlink them, so change
        // both together.
        switch (i % 20) {
        case 0:
            rel = "usr/bin/" + name + "-tool" + std::to_string(i);
            perm = 0755;
            break;
        case 1: case 2: case 3: case 4: case 5: case 6: case 7:
            rel = "usr/lib/" + name + "/lib" + std::to_string(i) + ".so";
            break;
        case 8:
            rel = "etc/" + name + "/conf" + std::to_string(i);
            break;
        default:
            rel = "usr/share/" + name + "/d" + std::to_string(i / 100) + "/file" +
                  std::to_string(i) + ".txt";
        }
        // Sizes spread evenly from 1 KB to nearly twice the average.
        std::size_t size = 1024 + rnd.below(2 * avg_bytes - 2048);
        write_entry(a, top + rel, AE_IFREG, perm, content(rnd, size), size);
        pkg.bytes += size;
    }
    // The layers are closed from the inside out: the archive pushes its trailer into gz, gz then
    // finishes its output to the descriptor, and only then is the descriptor closed.
    if (archive_write_close(a) != ARCHIVE_OK)
        die("closing %s: %s", pkg.path.c_str(), archive_error_string(a));
    archive_write_free(a);
    if (!gz.finish())
        die("closing %s: %s", pkg.path.c_str(), std::strerror(gz.error()));
    if (fd.close() != 0)
        die("closing %s: %s", pkg.path.c_str(), std::strerror(errno));
    return pkg;
}

Istore build_istore(std::size_t files)
{
    static const char *const kRepos[] = {"core", "extra", "community", "testing"};
    for (const char *d : {"/zarvane/usr/index", "/zarvane/usr/store", "/zarvane/usr/links"})
        if (make_path(d, 0700) != 0)
            die("make_path %s: %s", d, std::strerror(errno));
    if (zv_init_user(kUid, false) != 0)
        die("zv_init_user failed");

    Istore ist;
    ist.files = files;
    // Rounds down while `files` keeps the number asked for, so pass multiples of 20: 2,000 gives
    // 100 packages.
    ist.packages = files / 20;
    Random rnd(files);
    char path[4096];
    for (std::size_t p = 0; p < ist.packages; ++p) {
        const char *repo = kRepos[p % 4];
        char name[32];
        std::snprintf(name, sizeof name, "pkg%05zu", p);
        std::snprintf(path, sizeof path, "%s/%s/%s/%s-1.0.0", kLiveStore, repo, name, name);
        // A copy is needed because `path` is reused for every file and directory below.
        std::string v = path;
        if (make_path(path, 0700) != 0)
            die("make_path %s: %s", path, std::strerror(errno));
        ist.version_dirs.push_back(v);
        // Parents come first, as make_dir makes a single level.
        for (const char *d : {"usr", "usr/bin", "usr/lib", "usr/share", "etc"}) {
            std::snprintf(path, sizeof path, "%s/%s", v.c_str(), d);
            make_dir(path);
        }
        std::snprintf(path, sizeof path, "%s/usr/share/%s", v.c_str(), name);
        make_dir(path);
        // The record installation would write beside the package
        // directory: the manifest's fields and every entry, sorted by path.
        std::vector<std::pair<std::string, std::string>> entries;
        for (const char *d : {"etc", "usr", "usr/bin", "usr/lib", "usr/share"})
            entries.emplace_back(d, std::string("d 0755 ") + d);
        entries.emplace_back("usr/share/" + std::string(name),
                             "d 0755 usr/share/" + std::string(name));
        // 20 files: 2 programs, 4 libraries, 12 data files, 2 settings.
        for (int f = 0; f < 20; ++f) {
            mode_t mode = 0644;
            if (f < 2) {
                std::snprintf(path, sizeof path, "%s/usr/bin/%s-%d", v.c_str(), name, f);
                mode = 0755;
            } else if (f < 6) {
                std::snprintf(path, sizeof path, "%s/usr/lib/lib%s-%d.so", v.c_str(), name, f);
            } else if (f < 18) {
                std::snprintf(path, sizeof path, "%s/usr/share/%s/data%d", v.c_str(), name, f);
            } else {
                std::snprintf(path, sizeof path, "%s/etc/%s-%d.conf", v.c_str(), name, f);
            }
            std::size_t size = 64 + rnd.below(960);
            const char *data = content(rnd, size);
            write_file(path, data, size, mode);
            // Skips the version directory and its slash by pointer arithmetic, leaving for example
            // usr/bin/pkg00000-0.
            const std::string rel = path + v.size() + 1;
            char line[4096 + 128];
            std::snprintf(line, sizeof line, "f %04o %zu %s %s", static_cast<unsigned>(mode), size,
                          zv::sha256_hex(std::string_view(data, size)).c_str(), rel.c_str());
            entries.emplace_back(rel, line);
        }
        // Sorting the pairs orders by path. Sorting the finished lines would put all directories
        // before all files, since each line starts with its type letter.
        std::sort(entries.begin(), entries.end());
        // The count comes to 26 for each package: 6 directories and 20 files.
        std::string record = "zarvane-record 1\nname " + std::string(name) + "\nrepo " + repo +
                             "\nversion 1 0 0\ndescription generated\nentries " +
                             std::to_string(entries.size()) + "\n";
        for (const auto &entry : entries)
            record += entry.second + "\n";
        record += "end\n";
        std::snprintf(path, sizeof path, "%s/%s/%s-1.0.0::record", kLiveStore, repo, name);
        write_file(path, record.data(), record.size(), 0644);
    }

    zv_context ctx;
    zv_init_live_context(&ctx, ZV_SCOPE_USR, kUid);
    // The index is rebuilt first, and a failure there skips the relink.
    if (zv_rebuild_index(&ctx) != 0 || zv_relink_store(&ctx) != 0)
        die("cannot index or link the generated istore");
    return ist;
}

void destroy_istore()
{
    // Stage and old are cleared too, so that nothing left by commit runs reaches the next size;
    // trees that were never made are skipped quietly.
    for (const char *d : {kLiveIndex, kLiveStore, kLiveLinks, kStage, "/zarvane/usr/old/1000"})
        remove_tree(d);
}

} // namespace bench
