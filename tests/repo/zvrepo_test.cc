// zvrepo from the outside: key pairs, publishing packages, the serial and
// the signature minisign checks.
#include <gtest/gtest.h>

#include "index_format.h"
#include "repo/repo_helpers.h"

using namespace zvtest;

namespace {

// The tests share fixed /tmp paths such as /tmp/key and /tmp/repo, and --keygen refuses a key that
// exists, so each test must start without the files of another. Results are read from outside:
// exit status, output and the files left on disk.
class Zvrepo : public testing::Test {
protected:
    void SetUp() override { keep_build_dir_visible(); }

    ToolRun zvrepo(const std::vector<std::string> &args) { return run_tool("zvrepo", args); }

    // Reads the index back with the project's own parser. The checks are EXPECT because gtest's
    // ASSERT macros only work in functions returning void, so after a parse failure the test is
    // marked failed but still goes on with whatever index came back.
    zvrepo::Index index_of(const std::string &dir)
    {
        zvrepo::Index index;
        std::string error;
        EXPECT_TRUE(zvrepo::parse_index(read_file(dir + "/zvrepo.index"), index, error)) << error;
        return index;
    }
};

TEST_F(Zvrepo, PublishesSignsAndRaisesTheSerial)
{
    ASSERT_EQ(zvrepo({"--keygen", "/tmp/key"}).status, 0);
    EXPECT_EQ(mode_of("/tmp/key.sec"), 0600u);
    std::string lib = write_repo_package({"lib", "1.0.0"});
    // The version carries a pre-release part, and app needs lib 1.0.0 and conflicts with oldapp.
    // These values must come back unchanged from the index below.
    std::string app = write_repo_package({"app", "2.0.0-rc1", "core", {{"lib", "1.0.0"}}, {"oldapp"}});

    // lib is given before app, so finding app as the first entry shows that the order comes from
    // sorting and not from the arguments.
    ToolRun first = zvrepo({"-s", "/tmp/key.sec", "/tmp/repo", lib, app});
    ASSERT_EQ(first.status, 0) << first;
    zvrepo::Index index = index_of("/tmp/repo");
    EXPECT_EQ(index.serial, 1u);
    ASSERT_EQ(index.entries.size(), 2u);
    const zvrepo::IndexEntry &e = index.entries[0];  // sorted by name
    EXPECT_EQ(e.name, "app");
    EXPECT_EQ(e.version.text(), "2.0.0-rc1");
    ASSERT_EQ(e.deps.size(), 1u);
    EXPECT_EQ(e.deps[0].name, "lib");
    EXPECT_EQ(e.conflicts, std::vector<std::string>{"oldapp"});
    EXPECT_EQ(e.description, "the app package");
    // The entry's file is relative to the repository directory. Comparing all bytes with the
    // source package shows that publishing copies it unaltered, and size must be the length of
    // those same bytes.
    EXPECT_EQ(read_file("/tmp/repo/" + e.file), read_file(app));
    EXPECT_EQ(e.size, read_file(app).size());

    // Verification runs the real minisign, so the signature is judged by a program other than the
    // one that made it. Without -x, minisign looks for the signature beside the index, under the
    // same name plus .minisig.
    ToolRun verify = run_program("/usr/bin/minisign", "minisign",
                                 {"-V", "-p", "/tmp/key.pub", "-m", "/tmp/repo/zvrepo.index"});
    EXPECT_EQ(verify.status, 0) << verify;
    // minisign prints the trusted comment once the signature holds, so finding the serial in its
    // output shows that the serial is itself signed.
    EXPECT_NE(verify.out.find("serial:1"), std::string::npos) << verify;

    // Publishing again: the same file is no change, the serial still grows.
    ToolRun again = zvrepo({"-s", "/tmp/key.sec", "/tmp/repo", lib});
    ASSERT_EQ(again.status, 0) << again;
    // Only lib was given this time. The serial goes from 1 to 2 while the entry count stays 2, so
    // app is kept although the command did not name it.
    EXPECT_EQ(index_of("/tmp/repo").serial, 2u);
    EXPECT_EQ(index_of("/tmp/repo").entries.size(), 2u);
}

TEST_F(Zvrepo, RefusesWhatWouldMisleadClients)
{
    ASSERT_EQ(zvrepo({"--keygen", "/tmp/key"}).status, 0);
    std::string lib = write_repo_package({"lib", "1.0.0"});
    ASSERT_EQ(zvrepo({"-s", "/tmp/key.sec", "/tmp/repo", lib}).status, 0);
    std::string before = read_file("/tmp/repo/zvrepo.index");

    // The same version with other contents.
    std::string changed = write_repo_package({"lib", "1.0.0"}, "/tmp/other");
    // Overwrites the archive just made under /tmp/other, so name, version and repository still
    // match the published lib and only the contents differ.
    write_package(changed, {file_member("lib-1.0.0/manifest.zvpm.cfg", manifest_text("lib", "1.0.0", "core")),
                            file_member("lib-1.0.0/files/bin/lib", "different\n")});
    ToolRun run = zvrepo({"-s", "/tmp/key.sec", "/tmp/repo", changed});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_NE(run.err.find("other contents"), std::string::npos) << run;

    // Not a package, and a key that is not ours to read.
    write_file("/tmp/junk", "not an archive");
    EXPECT_EQ(zvrepo({"-s", "/tmp/key.sec", "/tmp/repo", "/tmp/junk"}).status, 1);
    // lib is already published with these same bytes, which is accepted as no change, so the
    // refusal can only come from the public key standing where the secret one belongs.
    EXPECT_EQ(zvrepo({"-s", "/tmp/key.pub", "/tmp/repo", lib}).status, 1);
    EXPECT_EQ(read_file("/tmp/repo/zvrepo.index"), before);

    // --keygen never replaces a key.
    ToolRun keygen = zvrepo({"--keygen", "/tmp/key"});
    EXPECT_EQ(keygen.status, 1) << keygen;
    // Status 2 marks a command line that cannot be used, status 1 a run that was understood but
    // refused.
    EXPECT_EQ(zvrepo({"--bogus"}).status, 2);
    EXPECT_EQ(zvrepo({}).status, 2);
}

// A publication is all or nothing: every package is checked before any is
// copied, and a refusal leaves the repository as it was, said nothing was
// added and wrote no index.
TEST_F(Zvrepo, PublishesAllOrNothing)
{
    ASSERT_EQ(zvrepo({"--keygen", "/tmp/key"}).status, 0);
    std::string old = write_repo_package({"old", "1.0.0"});
    ASSERT_EQ(zvrepo({"-s", "/tmp/key.sec", "/tmp/repo", old}).status, 0);
    std::string lib = write_repo_package({"lib", "1.0.0"});
    std::string app = write_repo_package({"app", "1.0.0"});
    std::string dup = write_repo_package({"lib", "1.0.0"}, "/tmp/other");
    write_package(dup, {file_member("lib-1.0.0/manifest.zvpm.cfg", manifest_text("lib", "1.0.0", "core")),
                        file_member("lib-1.0.0/files/bin/lib", "different\n")});
    write_file("/tmp/junk", "not an archive");
    // Both are taken while only old is published. The directory listing catches a package file
    // copied in by a refused run, which comparing the index alone would miss.
    std::vector<std::string> before = list_dir("/tmp/repo");
    std::string index = read_file("/tmp/repo/zvrepo.index");

    struct Case {
        std::string name;
        std::vector<std::string> packages;
        std::string message;
    };
    // The bad package comes last on purpose: a tool that copied as it went would already have
    // placed lib by then. Each message is a part of the expected error output, so the last case
    // asks only that the missing path is named.
    const std::vector<Case> cases = {
        {"duplicate with other bytes last", {lib, app, dup}, "core/lib 1.0.0 is given twice with other contents"},
        {"not a package last", {lib, app, "/tmp/junk"}, "/tmp/junk: the file cannot be opened"},
        {"missing file last", {lib, "/tmp/none.tar.gz"}, "/tmp/none.tar.gz"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-s", "/tmp/key.sec", "/tmp/repo"};
        args.insert(args.end(), c.packages.begin(), c.packages.end());
        ToolRun run = zvrepo(args);
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run;
        EXPECT_EQ(run.out.find("Added"), std::string::npos) << run;
        EXPECT_EQ(list_dir("/tmp/repo"), before);
        EXPECT_EQ(read_file("/tmp/repo/zvrepo.index"), index);
    }

    // The same file twice is one package; the lines come once it is done.
    ToolRun run = zvrepo({"-s", "/tmp/key.sec", "/tmp/repo", lib, app, lib});
    ASSERT_EQ(run.status, 0) << run;
    // Both lines are matched as one string, so they must follow each other directly and in
    // argument order, lib before app, unlike the index, which is sorted by name.
    EXPECT_NE(run.out.find("Added core/lib 1.0.0 as lib-1.0.0.core.zvpkg\nAdded core/app 1.0.0"),
              std::string::npos) << run;
    // The three entries are old, lib and app; naming lib a second time adds none.
    EXPECT_EQ(index_of("/tmp/repo").entries.size(), 3u);
}

// A package whose payload lies elsewhere than its manifest's version
// directory would install as an empty package: it is not published.
TEST_F(Zvrepo, RefusesAPackageWhosePayloadIsNotWhereItsManifestSays)
{
    // In the first case the payload directory agrees with the version as written, so only its form
    // is at fault. In the second the version is fine, but the files lie under lib-2.0.0 while the
    // manifest says 1.0.0.
    struct Case {
        const char *version;
        const char *payload;
        std::string why;
    } cases[] = {
        {"1.07.1", "lib-1.07.1/files/bin/lib",
         "the version (PKG_VER) \"1.07.1\" is not in canonical form: MAJOR.MINOR.PATCH are "
         "numbers without leading zeros, and this one reads as 1.7.1"},
        {"1.0.0", "lib-2.0.0/files/bin/lib",
         "member lib-2.0.0/files/bin/lib lies outside lib-1.0.0/files/, where its manifest puts "
         "the package's files"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        write_package("/tmp/lib.tar.gz", {file_member("manifest.zvpm.cfg",
                                                      manifest_text("lib", c.version, "core")),
                                          file_member(c.payload, "x")});
        ToolRun run = zvrepo({"/tmp/repo", "/tmp/lib.tar.gz"});
        EXPECT_EQ(run.status, 1) << run;
        // Escape sequences are removed first, since one inside the message would break the match.
        EXPECT_NE(strip_escapes(run.err).find("Cannot add /tmp/lib.tar.gz: " + c.why),
                  std::string::npos)
            << run;
        // Nothing was published here before, so a refused first package must leave no index at
        // all, not merely an unchanged one.
        EXPECT_FALSE(exists("/tmp/repo/zvrepo.index"));
    }
}

TEST_F(Zvrepo, SignsWithAKeyFromMinisignAndRefusesAnEncryptedOne)
{
    // -W makes a key without a password, the kind zvrepo can sign with unattended.
    ToolRun gen = run_program("/usr/bin/minisign", "minisign",
                              {"-G", "-W", "-p", "/tmp/m.pub", "-s", "/tmp/m.sec"});
    ASSERT_EQ(gen.status, 0) << gen;
    std::string lib = write_repo_package({"lib", "1.0.0"});
    ASSERT_EQ(zvrepo({"-s", "/tmp/m.sec", "/tmp/repo", lib}).status, 0);
    ToolRun verify = run_program("/usr/bin/minisign", "minisign",
                                 {"-V", "-p", "/tmp/m.pub", "-m", "/tmp/repo/zvrepo.index"});
    EXPECT_EQ(verify.status, 0) << verify;

    std::string sec = read_file("/tmp/m.sec");
    // Skips the comment line and overwrites the first four characters of the key line. The
    // replacement is just as long, so the rest of the key keeps its place.
    sec.replace(sec.find('\n') + 1, 4, "RWRT");
    write_file("/tmp/enc.sec", sec, 0600);
    ToolRun run = zvrepo({"-s", "/tmp/enc.sec", "/tmp/repo", lib});
    EXPECT_EQ(run.status, 1) << run;
    // The error must name the command that makes a usable key. lib was published just above, so
    // the package is no reason to refuse.
    EXPECT_NE(run.err.find("minisign -G -W"), std::string::npos) << run;
}

} // namespace

namespace {

// The library's warning reads as every tool's line: capitalised after
// its mark.
TEST_F(Zvrepo, WarnsOfAnUnsignedIndexAsTheOtherToolsWarn)
{
    std::string lib = write_repo_package({"lib", "1.0.0"});
    // Without -s the publication still succeeds; the missing signature is a warning and not an
    // error.
    ToolRun plain = zvrepo({"/tmp/plain", lib});
    EXPECT_EQ(plain.status, 0) << plain;
    // The whole error output is compared, so an extra line, an escape sequence or a lower-case
    // first letter fails the test.
    EXPECT_EQ(plain.err, "[!] The index of /tmp/plain is not signed (no -s); clients refuse it "
                         "unless they are run with --allow-untrusted\n");
}

} // namespace
