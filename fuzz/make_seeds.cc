// Writes a small seed corpus for every fuzz target into
// <outdir>/<target>/, each seed a valid input made by the project's own
// code: version texts and manifests as the package tools write them,
// index files written by zv_rebuild_index, package archives written with
// libarchive in the format installation reads, and backups written by
// zv_backup_istore of an istore built by installing those packages.
//
// Usage: make_seeds OUTDIR (as root; it builds its istores inside the same
// sandbox as the file-writing targets).
#include <archive.h>
#include <archive_entry.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <glob.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzz_sandbox.h"
#include "zarvane.h"

namespace fs = std::filesystem;

namespace {

std::string g_out;

void seed(const std::string &target, const std::string &name, const std::string &bytes)
{
    fs::create_directories(g_out + "/" + target);
    std::ofstream(g_out + "/" + target + "/" + name, std::ios::binary) << bytes;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "make_seeds: %s\n", what.c_str());
    std::exit(1);
}

struct Member {
    std::string name;
    unsigned type;
    mode_t perm;
    std::string data;
};

void write_package(const std::string &path, const std::vector<Member> &members)
{
    struct archive *a = archive_write_new();
    if (!a || archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
        archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
        archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
        fail("cannot write " + path);
    for (const Member &m : members) {
        struct archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, m.perm);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        if (m.type == AE_IFLNK)
            archive_entry_set_symlink(e, "target");
        if (archive_write_header(a, e) != ARCHIVE_OK ||
            (!m.data.empty() &&
             archive_write_data(a, m.data.data(), m.data.size()) !=
                 static_cast<la_ssize_t>(m.data.size())))
            fail("cannot write a member of " + path);
        archive_entry_free(e);
    }
    if (archive_write_close(a) != ARCHIVE_OK)
        fail("cannot close " + path);
    archive_write_free(a);
}

const char *const kManifests[] = {
    "PKG_NAME = \"hello\";\nPKG_VER = \"2.1.0-rc1\";\nPKG_DESC = \"Says hello.\";\n"
    "PKG_MAINT = \"Ann Example <ann@example.org>\";\nPKG_COPYRIGHT = \"2024 Ann Example\";\n"
    "PKG_REPO = \"core\";\n"
    "PKG_DEPS = ( { PKG_NAME = \"libfoo\"; PKG_VER = \"1.0.0\"; },\n"
    "             { PKG_NAME = \"libbar\"; PKG_VER = \"0.3\"; } );\n"
    "PKG_CONFS = ( );\n",
    "PKG_NAME = \"tool\";\nPKG_VER = \"1.0.0\";\nPKG_REPO = \"extra\";\n",
    "# a comment\nPKG_NAME = \"lib\"; PKG_VER = \"0.9.12\"; PKG_REPO = \"core\";\n"
    "PKG_DEPS = ( { PKG_NAME = \"a\"; }, 5, { PKG_VER = \"1\"; } );\n"
    "PKG_CONFS = [ \"x\" ];\nother = { PKG_NAME = \"nested\"; };\n",
};

void version_seeds()
{
    const char *texts[] = {"1.2.3", "1.2.3-rc1", "0.3", "7", "1.2.3-a-b", "-1.2.3",
                           "+4.5.6", " 10.20.30", "2147483648.1.1", "1.x.3"};
    int i = 0;
    for (const char *t : texts)
        seed("semver", "version-" + std::to_string(i++), t);
    // Pairs for the version order, one text a line.
    const char *pairs[] = {"1.0.0-alpha\n1.0.0-alpha.1", "1.0.0-beta.11\n1.0.0-beta.2",
                           "7.0.0-rc1\n7.0.0", "1.0.0-rc.1+b7\n1.0.0-rc.1",
                           "1.0.0-0.3.7\n1.0.0-x.7.z.92", "2.1.0\n2.0.0"};
    i = 0;
    for (const char *t : pairs)
        seed("version_order", "pair-" + std::to_string(i++), t);
}

void manifest_seeds()
{
    int i = 0;
    for (const char *m : kManifests)
        seed("manifest", "manifest-" + std::to_string(i++), m);
}

// The package archives that the install seeds and the istore behind the
// backup seeds are made of.
std::vector<std::string> package_seeds()
{
    std::vector<std::vector<Member>> packages = {
        {{"manifest.zvpm.cfg", AE_IFREG, 0644, kManifests[0]},
         {"hello-2.1.0/files/", AE_IFDIR, 0755, ""},
         {"hello-2.1.0/files/usr/", AE_IFDIR, 0755, ""},
         {"hello-2.1.0/files/usr/bin/", AE_IFDIR, 0755, ""},
         {"hello-2.1.0/files/usr/bin/hello", AE_IFREG, 0755, "#!/bin/sh\necho hello\n"},
         {"hello-2.1.0/files/usr/share/doc/hello/README", AE_IFREG, 0644, "Hello.\n"}},
        {{"tool-1.0.0/files/etc/tool.conf", AE_IFREG, 0600, "level = 3\n"},
         {"docs/manifest.zvpm.cfg", AE_IFREG, 0644, kManifests[1]},
         {"tool-1.0.0/files/.hidden", AE_IFREG, 0644, "x"},
         {"tool-1.0.0/files/lib/libtool.so", AE_IFLNK, 0777, ""},
         {"tool-1.0.0/files/bin/tool", AE_IFREG, 0755, std::string(3000, 'T')}},
        {{"manifest.zvpm.cfg", AE_IFREG, 0644, kManifests[2]},
         {"lib-0.9.12/files/lib/liblib.a", AE_IFREG, 0644, std::string(9000, '\0')}},
    };
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < packages.size(); ++i) {
        std::string path = "/tmp/seed-" + std::to_string(i) + ".tar.gz";
        write_package(path, packages[i]);
        seed("install", "package-" + std::to_string(i), slurp(path));
        paths.push_back(path);
    }
    return paths;
}

std::string current_index()
{
    return slurp("/zarvane/usr/index/1000/current");
}

// The records that installation wrote so far.
void record_seeds(int step)
{
    glob_t found{};
    if (::glob("/zarvane/usr/store/1000/*/*::record", 0, nullptr, &found) == 0)
        for (std::size_t k = 0; k < found.gl_pathc; ++k)
            seed("record", "record-" + std::to_string(step) + "-" + std::to_string(k),
                 slurp(found.gl_pathv[k]));
    ::globfree(&found);
}

// Index files and backups of user 1000's istore: empty, then after each
// installation.
void istore_seeds(const std::vector<std::string> &packages)
{
    for (const char *dir : {"/zarvane/usr", "/zarvane/usr/index", "/zarvane/usr/store",
                            "/zarvane/usr/links"})
        if (::mkdir(dir, 0700) != 0)
            fail(std::string("cannot create ") + dir);
    zv_context ctx;
    if (zv_init_user(1000, false) != 0 || zv_init_live_context(&ctx, ZV_SCOPE_USR, 1000) != 0)
        fail("cannot create the istore of user 1000");
    auto snapshot = [&](int step) {
        if (zv_rebuild_index(&ctx) != 0)
            fail("cannot rebuild the index");
        seed("index", "index-" + std::to_string(step), current_index());
        if (zv_backup_istore("/tmp/backup.tar.gz", "/zarvane/usr", "1000") != 0)
            fail("cannot back up the istore");
        seed("restore", "backup-" + std::to_string(step), slurp("/tmp/backup.tar.gz"));
    };
    snapshot(0);
    for (std::size_t i = 0; i < packages.size(); ++i) {
        int rc = zv_install_pkg(&ctx, packages[i].c_str());
        if (rc != 0)
            fail("cannot install seed package " + std::to_string(i) + ": " + std::to_string(rc));
        snapshot(static_cast<int>(i) + 1);
        record_seeds(static_cast<int>(i));
    }
    // The reader takes more than the writer makes.
    seed("index", "index-by-hand",
         "# written by hand\nuid = 1000\nlisted = 2\n\nmain::foo::1.0.0\n  extra :: bar  \n"
         "a::b::c::d\nx = 1::y::z\nuid = abc\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        fail("usage: make_seeds OUTDIR");
    std::error_code ec;
    fs::create_directories(argv[1], ec);
    g_out = fs::canonical(argv[1], ec).string();
    if (ec)
        fail(std::string("cannot use ") + argv[1]);
    zvfuzz::enter_sandbox(argc, argv);
    ::umask(022);
    version_seeds();
    manifest_seeds();
    istore_seeds(package_seeds());
    return 0;
}
