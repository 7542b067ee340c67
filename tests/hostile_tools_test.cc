// Hostile packages and istores met by the tools: what zvpkg says when it
// refuses a package (the member and the cause), and what it leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/hostile_helpers.h"
#include "support/package_helpers.h"
#include "support/sandbox.h"
#include "support/sanitizer.h"
#include "support/tools_helpers.h"

using namespace zvtest;

namespace {

RawMember manifest_of(const std::string &version)
{
    return RawMember{"manifest.zvpm.cfg", AE_IFREG, 0644, manifest_text("tool", version, "core")};
}

class HostileTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        keep_build_dir_visible();
        mkdirs("/tmp/pkgs");
    }

    static void new_istore()
    {
        ToolRun run = run_tool("zvstore", {"-n", "1000"});
        ASSERT_EQ(run.status, 0) << run;
    }

    static ToolRun zvpkg(const std::vector<std::string> &args) { return run_tool("zvpkg", args); }

    const std::string archive = "/tmp/pkgs/tool.tar.gz";
};

// An archive whose payload lies under another directory than its manifest
// names is no package of that manifest: zvpkg refuses it before the
// istore is touched, where it used to merge an empty package.
TEST_F(HostileTools, PayloadNotInTheManifestsVersionDirectoryIsRefused)
{
    new_istore();
    struct Case {
        std::vector<RawMember> members;
        std::string message;
    } cases[] = {
        {{manifest_of("1.07.1"), RawMember{"tool-1.07.1/files/bin/tool", AE_IFREG, 0755, "x"}},
         "[x] Cannot use " + archive +
             ": the version (PKG_VER) \"1.07.1\" is not in canonical form: MAJOR.MINOR.PATCH are "
             "numbers without leading zeros, and this one reads as 1.7.1\n"},
        {{manifest_of("1.0.0"), RawMember{"tool-2.0.0/files/bin/tool", AE_IFREG, 0755, "x"}},
         "[x] Cannot use " + archive +
             ": member tool-2.0.0/files/bin/tool lies outside tool-1.0.0/files/, where its "
             "manifest puts the package's files\n"},
    };
    const Snapshot before = snapshot({"/zarvane"});
    for (const Case &c : cases) {
        write_raw_archive(archive, c.members);
        ToolRun run = zvpkg({"-f", archive});
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_EQ(strip_escapes(run.err), c.message) << run;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(snapshot({"/zarvane"}), before);
    }
}

// A member written again after a hard link to it was made: the merge
// leaves what its record says, and zvquery -k finds it intact at once.
TEST_F(HostileTools, AFreshInstallPassesItsOwnCheck)
{
    new_istore();
    const std::string prefix = "tool-1.0.0/files/";
    write_raw_archive(archive, {manifest_of("1.0.0"), RawMember{prefix + "a", AE_IFREG, 0644, "old"},
                                RawMember{prefix + "b", AE_IFREG, 0644, "", "", prefix + "a"},
                                RawMember{prefix + "a", AE_IFREG, 0644, "new content"}});
    ToolRun merged = zvpkg({"-f", archive});
    ASSERT_EQ(merged.status, 0) << merged;
    ToolRun checked = run_tool("zvquery", {"-k", "tool"});
    EXPECT_EQ(checked.status, 0) << checked;
    EXPECT_EQ(checked.out, "");
}

// A member that cannot be written: zvpkg says which and why after the
// result's text, and nothing changes. A directory member whose parents
// are no members is taken, as other tar tools take it.
TEST_F(HostileTools, AMemberThatCannotBeWrittenIsNamedWithItsCause)
{
    const std::string prefix = "tool-1.0.0/files/";
    const std::string long_name = prefix + std::string(256, 'c');
    struct Case {
        std::vector<RawMember> members;
        std::string member, cause;
    } cases[] = {
        {{RawMember{long_name, AE_IFREG, 0644, "x"}}, long_name, "File name too long"},
        {{RawMember{prefix + "b", AE_IFREG, 0644, "", "", prefix + "a"}}, prefix + "b",
         "its target " + prefix + "a is no earlier regular file of the package"},
        {{RawMember{prefix + "f/.", AE_IFREG, 0644, "x"}}, prefix + "f/.",
         "the name ends in \"/.\", which names a directory, and the member is none"},
        {{RawMember{prefix + "x", AE_IFDIR, 0755}, RawMember{prefix + "x", AE_IFREG, 0644, "x"}},
         prefix + "x", "an earlier member of the same name is a directory"},
    };
    new_istore();
    const Snapshot before = snapshot({"/zarvane/usr/store", "/zarvane/usr/links", "/zarvane/usr/index"});
    for (const Case &c : cases) {
        std::vector<RawMember> members{manifest_of("1.0.0")};
        members.insert(members.end(), c.members.begin(), c.members.end());
        write_raw_archive(archive, members);
        ToolRun run = zvpkg({"-f", archive});
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_EQ(strip_escapes(run.err),
                  "[x] Cannot install core/tool 1.0.0 from " + archive +
                      ": writing the package into the store failed: " + c.member + ": " + c.cause +
                      "\n[x] Nothing was changed in the istore of uid 1000\n")
            << run;
        EXPECT_EQ(snapshot({"/zarvane/usr/store", "/zarvane/usr/links", "/zarvane/usr/index"}),
                  before);
    }

    write_raw_archive(archive, {manifest_of("1.0.0"), RawMember{prefix + "a/b", AE_IFDIR, 0755},
                                RawMember{prefix + "a/b/f", AE_IFREG, 0644, "x"}});
    ToolRun merged = zvpkg({"-f", archive});
    EXPECT_EQ(merged.status, 0) << merged;
    EXPECT_EQ(read_file("/zarvane/usr/store/1000/core/tool/tool-1.0.0/a/b/f"), "x");
}

TEST_F(HostileTools, AFullFileSystemIsNamedWithTheMember)
{
    mkdirs("/zarvane/usr", 0755);
    mount_tmpfs("/zarvane/usr", "size=256k,mode=0755");
    new_istore();
    write_raw_archive(archive, {manifest_of("1.0.0"), RawMember{"tool-1.0.0/files/big", AE_IFREG,
                                                                0644, std::string(512 * 1024, 'b')}});
    ToolRun run = zvpkg({"-f", archive});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_EQ(strip_escapes(run.err),
              "[x] Cannot install core/tool 1.0.0 from " + archive +
                  ": writing the package into the store failed: tool-1.0.0/files/big: No space "
                  "left on device\n[x] Nothing was changed in the istore of uid 1000\n")
        << run;
    EXPECT_EQ(list_dir("/zarvane/usr/store/1000"), std::vector<std::string>{});
}

// zvpkg -f with too little memory, from a limit below what loading the
// program takes to one where it merges: no run ends by a signal (an
// exception that escaped), each failure says that memory ran out, and a
// run that failed changed nothing.
TEST_F(HostileTools, MemoryThatRunsOutIsSaidAndChangesNothing)
{
    if (ZV_TEST_UNDER_ASAN)
        GTEST_SKIP() << "AddressSanitizer reserves more address space than the limits leave";
    new_istore();
    std::vector<RawMember> members{manifest_of("1.0.0")};
    std::string noise(4 << 20, '\0');
    uint32_t seed = 7;
    for (char &c : noise)
        c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    members.push_back(RawMember{"tool-1.0.0/files/share/noise", AE_IFREG, 0644, noise});
    for (int i = 0; i < 200; ++i)
        members.push_back(RawMember{"tool-1.0.0/files/share/f" + std::to_string(i), AE_IFREG,
                                    0644, std::to_string(i)});
    write_raw_archive(archive, members);
    const std::vector<std::string> live{"/zarvane/usr/index/1000", "/zarvane/usr/store/1000",
                                        "/zarvane/usr/links/1000"};
    const Snapshot before = snapshot(live);

    // Below some limit the program does not even load: the loader and
    // the C runtime fail before main (status 127, or a signal), which
    // says nothing of the tool. The sweep begins where main is reached.
    auto limited = [](rlim_t kib) {
        ToolOptions options;
        options.address_space = kib << 10;
        return options;
    };
    rlim_t start = 40 << 10;
    for (; start < 160 << 10; start += 64) {
        const int status = run_tool("zvpkg", {"--version"}, limited(start)).status;
        if (status == 0 || status == 1)
            break;
    }

    // In steps of 64 KiB: memory runs out at a different place in each,
    // until the merge gets all it needs (its worker threads included).
    int merged = 0, refused = 0, not_loaded = 0;
    for (rlim_t kib = start; kib <= 160 << 10 && merged < 8; kib += 64) {
        ToolRun run = run_tool("zvpkg", {"-f", archive}, limited(kib));
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        ASSERT_NE(run.status, -1) << run;
        // The loader could not map the program and its libraries.
        if (run.status == 127) {
            ++not_loaded;
            continue;
        }
        if (run.status == 0) {
            ++merged;
            ASSERT_EQ(run_tool("zvpkg", {"-x", "tool"}).status, 0);
            continue;
        }
        ++refused;
        EXPECT_EQ(run.status, 1) << run;
        const std::string said = strip_escapes(run.out + run.err);
        EXPECT_NE(said.find("[x] Memory ran out\n"), std::string::npos) << run;
        for (const char *wrong : {"writing the package", "cannot be read to its end",
                                  "cannot be opened as", "terminate called"})
            EXPECT_EQ(said.find(wrong), std::string::npos) << run;
        EXPECT_EQ(snapshot(live), before);
    }
    std::printf("under RLIMIT_AS: %d runs could not load, %d refused, %d merged\n", not_loaded,
                refused, merged);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(merged, 8);
}

// Names that are not UTF-8 (a repository, a file) are shown as \xHH by
// every text answer, as control characters are, and JSON stays JSON.
TEST_F(HostileTools, NamesThatAreNotUtf8AreEscapedInText)
{
    new_istore();
    const std::string repo = "r\xff" "e\xc3";
    write_raw_archive(archive,
                      {RawMember{"manifest.zvpm.cfg", AE_IFREG, 0644, manifest_text("tool", "1.0.0", repo)},
                       RawMember{"tool-1.0.0/files/bin/caf\xc3\xa9-\xe9\x01", AE_IFREG, 0644, "x"}});
    const std::string shown_repo = "r\\xffe\\xc3";
    const std::string shown_file = "/zarvane/usr/links/1000/bin/caf\xc3\xa9-\\xe9\\x01";

    ToolRun merged = zvpkg({"-f", archive});
    ASSERT_EQ(merged.status, 0) << merged;
    EXPECT_EQ(strip_escapes(merged.out),
              "[*] Merged " + shown_repo + "/tool 1.0.0 into the istore of uid 1000\n");

    // A package file that is only looked at, named so itself.
    const std::string other = "/tmp/pkgs/other.tar.gz";
    write_raw_archive(other, {RawMember{"manifest.zvpm.cfg", AE_IFREG, 0644,
                                        manifest_text("\xe9t", "1.0.0", "core")}});

    struct Case {
        std::vector<std::string> args;
        std::string out;
        bool json;
    } cases[] = {
        {{"-L", "tool"}, shown_file + "\n", true},
        {{"-l"}, shown_repo + "/tool 1.0.0\n", true},
        {{"-o", "/zarvane/usr/links/1000/bin/caf\xc3\xa9-\xe9\x01"}, shown_repo + "/tool 1.0.0\n",
         false},
        {{"-I", "tool"}, "Repository:  " + shown_repo + "\n", true},
        {{"-i", other}, "Package: \\xe9t\n", true},
    };
    for (const Case &c : cases) {
        ToolRun text = run_tool("zvquery", c.args);
        EXPECT_EQ(text.status, 0) << text;
        EXPECT_EQ(text.out.substr(0, c.out.size()), c.out) << text;
        if (!c.json)
            continue;
        std::vector<std::string> json_args = c.args;
        json_args.push_back("--json");
        ToolRun json = run_tool("zvquery", json_args);
        write_file("/tmp/answer.json", json.out);
        ToolRun parsed = run_program("/usr/bin/python3", "python3",
                                     {"-c", "import json; json.load(open('/tmp/answer.json'))"});
        EXPECT_EQ(parsed.status, 0) << parsed << json;
    }
}

} // namespace
