// Writes a small seed corpus for every fuzz target into
// <outdir>/<target>/, each seed a valid input made by the project's own
// code: version texts and manifests as the package tools write them,
// index files written by zv_rebuild_index (also behind a `current` link),
// package archives written with libarchive in the format installation
// reads, backups written by zv_backup_istore of an istore built by
// installing those packages, and repositories published and signed by
// zv_repo_publish with a key pair of zv_repo_keygen, with zvget
// configurations in the forms of zvget(1) that trust that key.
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
#include "zarvane_repo.h"
#include "zvd_protocol.h"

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

// The current_index target's input: what the index directory, `current`
// and the entry it names are (fuzz/current_index_fuzz.cc), the budget, the
// link's text and the index file.
std::string index_directory(unsigned char dir_kind, unsigned char entry_kind, unsigned budget,
                            const std::string &target, const std::string &contents)
{
    std::string out;
    out += static_cast<char>(dir_kind);
    out += static_cast<char>(entry_kind);
    out += static_cast<char>(budget >> 8);
    out += static_cast<char>(budget & 0xFF);
    out += static_cast<char>(target.size());
    return out + target + contents;
}

void current_index_seeds(int step, const std::string &index)
{
    char name[64];
    std::snprintf(name, sizeof name, "index-01_0%d_2025@10:00", step);
    const std::string n = std::to_string(step);
    // A user istore's budget, none (the system's), and a small one.
    seed("current_index", "user-" + n, index_directory(0, 0, 0xFFFE, name, index));
    seed("current_index", "system-" + n, index_directory(0, 0, 0xFFFF, name, index));
    seed("current_index", "budget-" + n,
         index_directory(0, 0, static_cast<unsigned>(index.size()), name, index));
    if (step == 0) {
        seed("current_index", "fifo", index_directory(0, 2, 0xFFFE, name, index));
        seed("current_index", "link", index_directory(0, 1, 0xFFFE, name, index));
        seed("current_index", "outside", index_directory(0, 0, 0xFFFE, "../secret", index));
    }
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
        current_index_seeds(step, current_index());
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

// A repository package: a manifest with relations and a description, and
// one payload file.
std::string repo_package(const std::string &name, const std::string &version,
                         const std::string &repo, const std::string &more)
{
    std::string manifest = "PKG_NAME = \"" + name + "\";\nPKG_VER = \"" + version +
                           "\";\nPKG_REPO = \"" + repo + "\";\n" + more;
    std::string top = name + "-" + version.substr(0, version.find('-'));
    std::string path = "/tmp/repo-" + name + ".tar.gz";
    write_package(path, {{"manifest.zvpm.cfg", AE_IFREG, 0644, manifest},
                         {top + "/files/bin/" + name, AE_IFREG, 0755, name + " " + version + "\n"}});
    return path;
}

// The seeds of the repository targets: the index and signature of a
// repository after each publication, the key pair that signs it, and zvget
// configurations that trust the key.
void repo_seeds()
{
    char *message = nullptr;
    if (zv_repo_keygen("/tmp/repo-key", &message) != ZV_REPO_OK)
        fail(std::string("cannot make a key pair: ") + (message ? message : ""));
    const std::string pub = slurp("/tmp/repo-key.pub"), sec = slurp("/tmp/repo-key.sec");
    const std::vector<std::vector<std::string>> publications = {
        {},
        {repo_package("app", "1.2.3", "core",
                      "PKG_DESC = \"An app, with a comma, and a \\\\ backslash\";\n"
                      "PKG_DEPS = ( { PKG_NAME = \"lib\"; PKG_VER = \"1.0.0\"; } );\n"
                      "PKG_CONFS = ( { PKG_NAME = \"oldapp\"; PKG_VER = \"0.0.0\"; } );\n"),
         repo_package("lib", "1.0.0-rc.1", "core", "PKG_DESC = \"The library\";\n")},
        {repo_package("tool", "0.10.2", "extra",
                      "PKG_DESC = \"\u00dcber-Werkzeug \u2713\";\n"
                      "PKG_DEPS = ( { PKG_NAME = \"lib\"; PKG_VER = \"0.9.0\"; },\n"
                      "             { PKG_NAME = \"app\"; PKG_VER = \"1.2.3\"; } );\n")},
    };
    for (std::size_t i = 0; i < publications.size(); ++i) {
        std::vector<const char *> paths;
        for (const std::string &p : publications[i])
            paths.push_back(p.c_str());
        if (zv_repo_publish("/tmp/repo", paths.data(), paths.size(), "/tmp/repo-key.sec", 30,
                            nullptr, nullptr, nullptr, &message) != ZV_REPO_OK)
            fail(std::string("cannot publish: ") + (message ? message : ""));
        const std::string index = slurp("/tmp/repo/" ZV_REPO_INDEX_NAME);
        const std::string sig = slurp("/tmp/repo/" ZV_REPO_SIGNATURE_NAME);
        const std::string n = std::to_string(i);
        seed("repo_index", "index-" + n, index);
        seed("signature", "signed-" + n, pub + '\0' + sig + '\0' + index);
        if (i == 0)
            seed("signature", "secret-key", sec + '\0' + sig + '\0' + index);
    }

    // zvget's configuration: the layout byte (fuzz/client_config_fuzz.cc),
    // then repositories, zvget.conf and the key files split at NUL bytes.
    auto config = [](unsigned char layout, const std::vector<std::string> &parts) {
        std::string out(1, static_cast<char>(layout));
        for (std::size_t i = 0; i < parts.size(); ++i)
            out += (i ? std::string(1, '\0') : std::string()) + parts[i];
        return out;
    };
    const std::string repositories = "# test repositories\nfile:///tmp/repo\n"
                                     "https://repo.example/core/\nhttp://127.0.0.1:8080/extra\n";
    seed("client_config", "full",
         config(0x7 | 1 << 4, {repositories, "connect-timeout 1\nstall-timeout 1\n",
                               pub + "origin https://repo.example/core\n"}));
    seed("client_config", "two-keys",
         config(0x7 | 2 << 4, {repositories, "# timeouts\nconnect-timeout 15 # seconds\n",
                               pub, pub + "# limited\norigin file:///tmp/repo/\n"}));
    seed("client_config", "repositories-only", config(0x1, {"https://repo.example/core\n"}));
}

// zvd's frames as the tools and zvd write them: a request of each
// operation, and each answer.
void zvd_frame_seeds()
{
    using namespace zvtools::zvd;
    Request merge;
    merge.op = Op::Merge;
    merge.operands = {"pkgs/a-1.0.0.tar.gz", "b-2.0.0.tar.gz"};
    merge.out_terminal = true;
    merge.columns = 80;
    seed("zvd_frame", "merge", encode_request(merge));
    Request remove;
    remove.op = Op::Remove;
    remove.nodeps = true;
    remove.operands = {"app"};
    seed("zvd_frame", "remove", encode_request(remove));
    Request rollback;
    rollback.op = Op::Rollback;
    rollback.dry_run = true;
    seed("zvd_frame", "rollback", encode_request(rollback));
    Request install;
    install.op = Op::Install;
    install.offline = true;
    install.operands = {"jq", "core/lib=1.2.0"};
    seed("zvd_frame", "install", encode_request(install));
    Request upgrade;
    upgrade.op = Op::Upgrade;
    upgrade.system = true;
    upgrade.refresh = true;
    seed("zvd_frame", "upgrade", encode_request(upgrade));
    seed("zvd_frame", "out", encode_reply({ReplyKind::Out, "[*] Merged demo/a 1.0.0\n", 0}));
    seed("zvd_frame", "err", encode_reply({ReplyKind::Err, "[x] \xff\x01 bytes\n", 0}));
    seed("zvd_frame", "exit", encode_reply({ReplyKind::Exit, "", 1}));
    seed("zvd_frame", "refused", encode_reply({ReplyKind::Refused, "uid 5 is not a login user", 0}));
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
    repo_seeds();
    zvd_frame_seeds();
    return 0;
}
