// The installed-version record: written by installation, read back by
// zv_read_record, removed with its package, unseen by the store walks, and
// refused whole when it is not exactly in its format.
#include <gtest/gtest.h>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "istoreutils/install_record.h"
#include "support/package_helpers.h"
#include "support/sandbox.h"
#include "support/txn_helpers.h"
#include "domain/results.h"
#include "base/unique_fd.h"
#include "zarvane.h"

using namespace zvtest;
using Tree = std::vector<std::string>;

namespace {

// Digests of the fixture contents, in this order: the 20-byte tool script, "hello\n" and "h".
// Changing one of those contents means computing its digest again.
const std::string kToolSha = "bf664cf84f00f6ed76164c8457fdeaf8e4dee547226e9ffcf8274e2d2246fed9";
const std::string kHelloSha = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
const std::string kHSha = "aaa9402664f1a41f40ebbc52c9993eb66aeb366602958fdfaa283b71e64db123";

// Releases the record on every way out, including the early return of a failed ASSERT. Zeroing
// `rec` matters for an exit before the record was read. Keep it a local: a copy would release the
// same pointers twice.
struct OwnedRecord {
    zv_record rec{};
    ~OwnedRecord() { zv_free_record(&rec); }
};

// "TYPE MODE SIZE SHA|TARGET PATH" of each entry, for comparing whole lists.
Tree entry_lines(const zv_record &rec)
{
    Tree out;
    for (size_t i = 0; i < rec.count; ++i) {
        const zv_record_entry &e = rec.entries[i];
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", e.mode);
        // Links show their target, the other types their digest. Directories have none, which
        // leaves two spaces before the path, as in "d 0755 0  usr".
        out.push_back(std::string(1, e.type) + " " + mode + " " + std::to_string(e.size) + " " +
                      (e.type == 'l' ? e.target : e.sha256) + " " + e.path);
    }
    return out;
}

class Record : public ::testing::Test {
public:
    // Modes of new files depend on the umask, and the tests compare exact ones such as 0644 for
    // the record, so it is fixed here and put back afterwards.
    void SetUp() override { saved_umask_ = ::umask(022); }
    void TearDown() override { ::umask(saved_umask_); }

    // The members are initialized in the order of declaration, `store` from `ctx` and
    // `record_path` from `store`, so they cannot be reordered. This happens in the constructor,
    // before SetUp changes the umask.
    zv_context ctx = user_istore();
    const std::string store = ctx.store;
    const std::string record_path = store + "/core/tool-1.2.3::record";

private:
    mode_t saved_umask_ = 0;
};

// The fixture package: nested directories, a hidden entry and an
// executable, with a full manifest.
void write_tool_package(const std::string &path)
{
    const std::string manifest =
        manifest_text("tool", "1.2.3-rc.1", "core",
                      "PKG_DESC = \"A tool\\tthat\\nsays hello\";\nPKG_MAINT = \"Ann <ann@example.org>\";\n"
                      "PKG_DEPS = ( { PKG_NAME = \"libc\"; PKG_VER = \"2.0.0\"; },\n"
                      "             { PKG_NAME = \"libx\"; PKG_VER = \"0.1.0-beta\"; } );\n"
                      "PKG_CONFS = ( { PKG_NAME = \"oldtool\"; PKG_VER = \"1.0.0\"; } );\n");
    write_package(path, {file_member("manifest.zvpm.cfg", manifest),
                         dir_member("tool-1.2.3/files/usr", 0755),
                         dir_member("tool-1.2.3/files/usr/bin", 0755),
                         file_member("tool-1.2.3/files/usr/bin/tool", "#!/bin/sh\necho tool\n", 0755),
                         file_member("tool-1.2.3/files/usr/share/doc/tool/README", "hello\n"),
                         file_member("tool-1.2.3/files/usr/share/.hidden", "h", 0600),
                         link_member("tool-1.2.3/files/usr/bin/t", "tool")});
}

} // namespace

TEST_F(Record, InstallationWritesTheManifestAndEveryEntry)
{
    write_tool_package("/tmp/tool.tar.gz");
    ASSERT_EQ(zv_install_pkg(&ctx, "/tmp/tool.tar.gz"), zv::kInstallOk);
    ASSERT_TRUE(exists(record_path));
    // The mode is that of an ordinary world-readable file, whatever modes the package's own
    // members have.
    EXPECT_EQ(mode_of(record_path), 0644u);

    OwnedRecord r;
    ASSERT_EQ(zv_read_record(&ctx, "core", "tool", &r.rec), zv::kRecordOk);
    const zv_pkg &p = r.rec.pkg;
    EXPECT_STREQ(p.name, "tool");
    EXPECT_STREQ(p.repo, "core");
    EXPECT_EQ((std::vector<int>{p.version.major, p.version.minor, p.version.patch}),
              (std::vector<int>{1, 2, 3}));
    EXPECT_STREQ(p.version.prerelease, "rc.1");
    EXPECT_STREQ(p.desc, "A tool\tthat\nsays hello");
    EXPECT_STREQ(p.maint, "Ann <ann@example.org>");
    // A field missing from the manifest comes back as null, not as an empty string.
    EXPECT_EQ(p.copyright, nullptr);
    ASSERT_NE(p.deps, nullptr);
    EXPECT_STREQ(p.deps[0].name, "libc");
    EXPECT_EQ(p.deps[0].version.major, 2);
    EXPECT_STREQ(p.deps[1].name, "libx");
    EXPECT_STREQ(p.deps[1].version.prerelease, "beta");
    // The lists end with an element whose name is null, so two dependencies put the end at index
    // 2.
    EXPECT_EQ(p.deps[2].name, nullptr);
    ASSERT_NE(p.confs, nullptr);
    EXPECT_STREQ(p.confs[0].name, "oldtool");
    EXPECT_EQ(p.confs[1].name, nullptr);

    // Implicit parents (usr/share, ...) were never entries of the archive.
    EXPECT_EQ(entry_lines(r.rec),
              (Tree{"d 0755 0  usr", "d 0755 0  usr/bin", "l 0777 4 tool usr/bin/t",
                    "f 0755 20 " + kToolSha + " usr/bin/tool",
                    "f 0600 1 " + kHSha + " usr/share/.hidden",
                    "f 0644 6 " + kHelloSha + " usr/share/doc/tool/README"}));
}

// The fixture package without its hidden entry, which would keep the
// package directory from being removed.
void write_plain_tool_package(const std::string &path)
{
    write_package(path, {manifest_member("tool", "1.2.3", "core"),
                         file_member("tool-1.2.3/files/usr/bin/tool", "#!/bin/sh\necho tool\n", 0755),
                         file_member("tool-1.2.3/files/usr/share/doc/tool/README", "hello\n")});
}

TEST_F(Record, StoreWalksPassItByAndRemovalTakesItAway)
{
    write_plain_tool_package("/tmp/tool.tar.gz");
    ASSERT_EQ(zv_install_pkg(&ctx, "/tmp/tool.tar.gz"), zv::kInstallOk);
    // This package has no record, so the walks below meet one package with a record and one
    // without.
    install_by_hand(ctx, "core", "other", "1.0.0", {{"usr/bin/other", "o"}});

    // The record stands beside the version-named entries in core/, yet it must not appear as a
    // package of its own.
    EXPECT_EQ(current_index(ctx.index),
              (std::vector<std::string>{"core::other::1.0.0", "core::tool::1.2.3"}));
    ASSERT_EQ(zv_relink_store(&ctx), 0);
    // Payload below usr/ is linked one level higher, as bin/ and share/, while "usr/" itself
    // remains in the list with nothing under it. No link leads to the record.
    EXPECT_EQ(tree(ctx.links),
              (Tree{"bin/", "bin/other -> " + store + "/core/other/other-1.0.0/usr/bin/other",
                    "bin/tool -> " + store + "/core/tool/tool-1.2.3/usr/bin/tool", "share/",
                    "share/doc/", "share/doc/tool/",
                    "share/doc/tool/README -> " + store +
                        "/core/tool/tool-1.2.3/usr/share/doc/tool/README",
                    "usr/"}));
    char *repo = zv_find_pkg_repo(&ctx, "tool");
    EXPECT_STREQ(repo, "core");
    // The caller owns the returned name and releases it with std::free.
    std::free(repo);
    // Asking for the record's own file name as if it were a package must find nothing; a walk that
    // took every entry for a package would answer "core".
    zv_repo_list repos = zv_find_pkg_repos(&ctx, "tool-1.2.3::record");
    EXPECT_EQ(repos.count, 0u);
    zv_free_repo_list(&repos);

    // A package whose name begins with the other's keeps its record.
    install_by_hand(ctx, "core", "tool-1", "1.0.0", {{"x", "x"}});
    write_file(store + "/core/tool-1-1.0.0::record", "");
    ASSERT_EQ(zv_remove_pkg(&ctx, "tool", "core"), zv::kRemoveOk);
    EXPECT_FALSE(exists(record_path));
    EXPECT_TRUE(exists(store + "/core/tool-1-1.0.0::record"));
    EXPECT_EQ(current_index(ctx.index),
              (std::vector<std::string>{"core::other::1.0.0", "core::tool-1::1.0.0"}));
}

TEST_F(Record, RecordTravelsThroughATransaction)
{
    write_plain_tool_package("/tmp/tool.tar.gz");
    zv_context stage;
    // Installation goes into the stage; the record is read through the live `ctx` only after the
    // commit, which shows that it moved along with the package.
    ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), zv::kTxnOk);
    ASSERT_EQ(zv_install_pkg(&stage, "/tmp/tool.tar.gz"), zv::kInstallOk);
    ASSERT_EQ(zv_commit_transaction(&stage), zv::kTxnOk);
    OwnedRecord r;
    EXPECT_EQ(zv_read_record(&ctx, "core", "tool", &r.rec), zv::kRecordOk);
    // Each transaction begins with a stage context initialized anew, also after a successful
    // commit.
    ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), zv::kTxnOk);
    ASSERT_EQ(zv_remove_pkg(&stage, "tool", "core"), zv::kRemoveOk);
    ASSERT_EQ(zv_commit_transaction(&stage), zv::kTxnOk);
    // The emptied repository directory stays, but neither the package directory nor its record
    // does.
    EXPECT_EQ(tree(store), (Tree{"core/"}));
}

TEST_F(Record, MissingPackageOrRecordHasItsOwnResult)
{
    // `rec` is left uninitialized on purpose: a failed read must still fill it, since its count is
    // checked and it is released further down.
    zv_record rec;
    EXPECT_EQ(zv_read_record(&ctx, "core", "tool", &rec), zv::kRecordNotInstalled);
    // ".." is refused as a repository name instead of being used to climb out of the store.
    EXPECT_EQ(zv_read_record(&ctx, "..", "tool", &rec), zv::kRecordNotInstalled);
    EXPECT_EQ(zv_read_record(nullptr, "core", "tool", &rec), zv::kRecordNotInstalled);
    EXPECT_EQ(zv_read_record(&ctx, "core", "tool", nullptr), zv::kRecordNotInstalled);
    // The package now exists but was not installed from an archive, so the result changes from
    // "not installed" to "record missing".
    install_by_hand(ctx, "core", "tool", "1.2.3", {{"x", "x"}});
    EXPECT_EQ(zv_read_record(&ctx, "core", "tool", &rec), zv::kRecordMissing);
    EXPECT_EQ(rec.count, 0u);
    zv_free_record(&rec);
    zv_free_record(nullptr);
}

// Every byte that a path, target or text may hold comes back unchanged,
// and the symbolic-link and hard-link hooks give their entries.
TEST_F(Record, BuilderRoundTripsEveryByte)
{
    install_by_hand(ctx, "r", "p", "1.0.0", {{"x", "x"}});
    // The bytes cover what the format has to escape or carry through: space, newline, backslash,
    // tab, DEL, a byte invalid in UTF-8, a control character and a valid two-byte sequence. The
    // slash makes it a path of two components.
    const std::string odd = std::string("a b\nc\\d\te\x7f\xff\x01/\xc3\xa9");
    zv::RecordBuilder b;
    b.add_directory(odd.c_str(), S_IFDIR | 0750);
    // A file is recorded between begin_file and end_file, with its data in pieces of any division:
    // "hel" and "lo\n" must give the digest of "hello\n", and the size 6 is their sum.
    ASSERT_TRUE(b.begin_file());
    ASSERT_TRUE(b.file_data("hel", 3));
    ASSERT_TRUE(b.file_data("lo\n", 3));
    // The file type bits are dropped and the permission bits kept, set-user-ID included, so the
    // entry reads 4755.
    ASSERT_TRUE(b.end_file("z/file", S_IFREG | 04755, 6));
    // A hard link takes mode, size and digest from the entry it names, so that file must have been
    // added before. With an unknown name the call returns false and adds no entry.
    ASSERT_TRUE(b.add_hardlink("z/hard", "z/file"));
    EXPECT_FALSE(b.add_hardlink("z/none", "z/missing"));
    b.add_symlink("lib/so", 0777, "../lib x\\y");
    // A list holding only its end marker is present but empty. It must come back that way, unlike
    // `deps`, which stays null.
    zv_dep none[1] = {};
    char name[] = "p", repo[] = "r", desc[] = "line\none \\x41", pre[] = "";
    zv_pkg pkg{};
    pkg.name = name;
    pkg.repo = repo;
    pkg.desc = desc;
    // Signed numbers up to the largest 32-bit value are carried, and an empty prerelease is
    // distinct from a null one.
    pkg.version = zv_semver{-1, 0, 2147483647, pre};
    pkg.confs = none;
    zv::UniqueFd repo_fd(::open((store + "/r").c_str(), O_PATH | O_DIRECTORY));
    ASSERT_TRUE(b.write(repo_fd.get(), "p-1.0.0", pkg));

    OwnedRecord r;
    ASSERT_EQ(zv_read_record(&ctx, "r", "p", &r.rec), zv::kRecordOk);
    // The description contains the four characters \x41 as plain text. They must come back as
    // written and not turn into "A", which is why the backslash itself is escaped.
    EXPECT_STREQ(r.rec.pkg.desc, desc);
    EXPECT_STREQ(r.rec.pkg.version.prerelease, "");
    EXPECT_EQ(r.rec.pkg.version.major, -1);
    EXPECT_EQ(r.rec.pkg.version.patch, 2147483647);
    EXPECT_EQ(r.rec.pkg.deps, nullptr);
    ASSERT_NE(r.rec.pkg.confs, nullptr);
    EXPECT_EQ(r.rec.pkg.confs[0].name, nullptr);
    const std::string sha = kHelloSha;
    // The builder sorts too: the link was added last but comes second. Its size is 10, the length
    // of "../lib x\y".
    EXPECT_EQ(entry_lines(r.rec), (Tree{"d 0750 0  " + odd, "l 0777 10 ../lib x\\y lib/so",
                                        "f 4755 6 " + sha + " z/file",
                                        "f 4755 6 " + sha + " z/hard"}));
    const std::string text = read_file(store + "/r/p-1.0.0::record");
    // In the file, newline, space and backslash become \x0a, \x20 and \x5c. Bare spaces and
    // newlines can therefore serve as separators of fields and lines.
    EXPECT_EQ(text.find('\t'), std::string::npos);
    EXPECT_NE(text.find("description line\\x0aone\\x20\\x5cx41\n"), std::string::npos) << text;
}

// Each case changes one line of a valid record; none of them is read.
TEST_F(Record, AnythingOutOfFormatIsRefusedWhole)
{
    install_by_hand(ctx, "r", "p", "1.0.0", {{"a", "x"}});
    const std::string sha = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";
    const std::string head = "zarvane-record 1\nname p\nrepo r\nversion 1 0 0\n";
    const std::string good = head + "entries 1\nf 0644 1 " + sha + " a\nend\n";
    const std::string path = store + "/r/p-1.0.0::record";
    write_file(path, good);
    {
        // The unchanged record must be readable first; otherwise the refusals below could come
        // from a fault shared by all cases.
        OwnedRecord r;
        ASSERT_EQ(zv_read_record(&ctx, "r", "p", &r.rec), zv::kRecordOk);
    }
    const std::string upper = "2D711642B726B04401627CA9FBAC32F5C8530FB1903CC4DB02258717921A4881";
    struct Case {
        const char *what;
        std::string text;
    };
    // Some cases look harmless but break a rule. The first line is 17 bytes long, so substr(17)
    // keeps all the rest. "a b" is two fields, because a space inside a path has to be escaped.
    // The link case gives size 3 for the two-byte target "ab". 2147483648 is one more than a
    // signed 32-bit number holds. Equal paths are refused like unsorted ones, so the order must be
    // strictly ascending.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"other magic", "zarvane-record 2\n" + good.substr(17)},
        {"no end", head + "entries 1\nf 0644 1 " + sha + " a\n"},
        {"no final newline", head + "entries 1\nf 0644 1 " + sha + " a\nend"},
        {"after the end", good + "x\n"},
        {"a field too many", head + "entries 1\nf 0644 1 " + sha + " a b\nend\n"},
        {"a field too few", head + "entries 1\nf 0644 " + sha + " a\nend\n"},
        {"raw tab", head + "entries 1\nf 0644 1 " + sha + " a\tb\nend\n"},
        {"carriage return", head + "entries 1\nf 0644 1 " + sha + " a\r\nend\n"},
        {"bad escape", head + "entries 1\nf 0644 1 " + sha + " a\\x4g\nend\n"},
        {"cut escape", head + "entries 1\nf 0644 1 " + sha + " a\\x4\nend\n"},
        {"escaped NUL", head + "entries 1\nf 0644 1 " + sha + " a\\x00b\nend\n"},
        {"count too high", head + "entries 2\nf 0644 1 " + sha + " a\nend\n"},
        {"unsorted", head + "entries 2\nf 0644 1 " + sha + " b\nf 0644 1 " + sha + " a\nend\n"},
        {"twice", head + "entries 2\nf 0644 1 " + sha + " a\nf 0644 1 " + sha + " a\nend\n"},
        {"dot dot", head + "entries 1\nf 0644 1 " + sha + " a/../b\nend\n"},
        {"absolute", head + "entries 1\nf 0644 1 " + sha + " /a\nend\n"},
        {"empty component", head + "entries 1\nf 0644 1 " + sha + " a//b\nend\n"},
        {"short mode", head + "entries 1\nf 644 1 " + sha + " a\nend\n"},
        {"not octal", head + "entries 1\nf 0648 1 " + sha + " a\nend\n"},
        {"leading zero", head + "entries 1\nf 0644 01 " + sha + " a\nend\n"},
        {"negative size", head + "entries 1\nf 0644 -1 " + sha + " a\nend\n"},
        {"upper-case digest", head + "entries 1\nf 0644 1 " + upper + " a\nend\n"},
        {"short digest", head + "entries 1\nf 0644 1 " + sha.substr(1) + " a\nend\n"},
        {"link size", head + "entries 1\nl 0777 3 ab a\nend\n"},
        {"unknown type", head + "entries 1\np 0644 0 a\nend\n"},
        {"no patch", "zarvane-record 1\nname p\nrepo r\nversion 1 0\nentries 0\nend\n"},
        {"version overflow", "zarvane-record 1\nname p\nrepo r\nversion 1 0 2147483648\nentries 0\nend\n"},
        {"unknown line", head + "homepage x\nentries 0\nend\n"},
        {"out of order", "zarvane-record 1\nrepo r\nname p\nversion 1 0 0\nentries 0\nend\n"},
        {"dep list short", head + "depends 2\ndep a 1 0 0\nentries 0\nend\n"},
        {"dep without version", head + "depends 1\ndep a\nentries 0\nend\n"},
    };
    for (const Case &c : cases) {
        write_file(path, c.text);
        // A fresh, uninitialized `rec` for every case: the refused read itself has to leave it
        // empty, with nothing of the lines that were still valid. That is also why no release
        // follows.
        zv_record rec;
        EXPECT_EQ(zv_read_record(&ctx, "r", "p", &rec), zv::kRecordUnreadable) << c.what;
        EXPECT_EQ(rec.count, 0u) << c.what;
        EXPECT_EQ(rec.pkg.name, nullptr) << c.what;
    }
}

// Read as root from a tree its user owns: whatever stands in the record's
// place is not followed, not waited on and not read when too large.
TEST_F(Record, OnlyABoundedRegularFileIsRead)
{
    install_by_hand(ctx, "r", "p", "1.0.0", {{"a", "x"}});
    const std::string path = store + "/r/p-1.0.0::record";
    // The file behind the link is a valid record, so only the link itself can be the reason for
    // the refusal.
    write_file("/tmp/elsewhere", "zarvane-record 1\nname p\nrepo r\nversion 1 0 0\nentries 0\nend\n");
    ASSERT_EQ(::symlink("/tmp/elsewhere", path.c_str()), 0);
    zv_record rec;
    EXPECT_EQ(zv_read_record(&ctx, "r", "p", &rec), zv::kRecordUnreadable);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // A plain open for reading would wait here for a writer, and the test would never end.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(zv_read_record(&ctx, "r", "p", &rec), zv::kRecordUnreadable);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(zv_read_record(&ctx, "r", "p", &rec), zv::kRecordUnreadable);
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    write_file(path, "zarvane-record 1\n");
    // The limit is 256 MiB and this file is 268435457 bytes, one more. Growing it by truncate
    // stores no data, so the test needs neither the memory nor the time to write it.
    ASSERT_EQ(::truncate(path.c_str(), (256 << 20) + 1), 0); // sparse on tmpfs
    EXPECT_EQ(zv_read_record(&ctx, "r", "p", &rec), zv::kRecordUnreadable);

    // A planted link at the package level is not followed either.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::rename((store + "/r/p").c_str(), (store + "/p").c_str()), 0);
    // The package directory is still reachable through the link, with all its contents. The result
    // is "not installed" because the level above the record fails first, whereas a link in the
    // record's own place gives "unreadable".
    ASSERT_EQ(::symlink((store + "/p").c_str(), (store + "/r/p").c_str()), 0);
    EXPECT_EQ(zv_read_record(&ctx, "r", "p", &rec), zv::kRecordNotInstalled);
}
