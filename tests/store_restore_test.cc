// zvstore -r: a backup restored into a new istore, and the backups that
// are refused before anything is written.
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/package_helpers.h"
#include "support/sandbox.h"
#include "support/tools_helpers.h"
#include "support/txn_helpers.h"

using namespace zvtest;

namespace {

// The paths of uid 1000's istore, one tree each for store, links and index. The fixture, the tests
// and the expected messages all build on these, so the uid here has to match the "1000" passed to
// the tools.
const std::string kUsr = "/zarvane/usr";
const std::string kStore = kUsr + "/store/1000";
const std::string kLinks = kUsr + "/links/1000";
const std::string kIndex = kUsr + "/index/1000";

// Every path of a tree with its mode, and a file's contents.
std::vector<std::string> contents(const std::string &root)
{
    std::vector<std::string> out;
    for (const std::string &entry : tree(root)) {
        std::string path = root + "/" + entry;
        // A link's entry already holds its target after the arrow, so it is compared as it stands.
        // Joined to the root it would name no path that a mode or contents could be read from.
        if (entry.find(" -> ") != std::string::npos) {
            out.push_back(entry);
            continue;
        }
        // Only the path loses the slash; the entry keeps it, so a directory and a file of the same
        // name still give different lines.
        if (entry.back() == '/')
            path.pop_back();
        // The mode is printed in decimal: a directory usr/bin/ with mode 0755 gives "usr/bin/
        // 493". That is enough for comparing two snapshots.
        std::string line = entry + " " + std::to_string(mode_of(path));
        if (entry.back() != '/')
            line += " = " + read_file(path);
        out.push_back(line);
    }
    return out;
}

class StoreRestore : public testing::Test {
protected:
    // Each test starts with an istore for uid 1000 that holds one merged package, and with a
    // backup of it. The order matters: the merge needs the istore, and the backup has to be taken
    // after the merge to contain the package. A failed ASSERT here keeps the test body from
    // running.
    void SetUp() override
    {
        keep_build_dir_visible();
        ASSERT_EQ(run_tool("zvstore", {"-n", "1000"}).status, 0);
        write_package("/tmp/tool.tar.gz",
                      {manifest_member("tool", "1.0.0", "core"),
                       dir_member("tool-1.0.0/files/usr", 0755),
                       dir_member("tool-1.0.0/files/usr/bin", 0755),
                       file_member("tool-1.0.0/files/usr/bin/tool", "#!/bin/sh\necho restored\n", 0755),
                       file_member("tool-1.0.0/files/usr/share/tool/data", "data\n")});
        ToolRun merged = run_tool("zvpkg", {"-f", "/tmp/tool.tar.gz"});
        ASSERT_EQ(merged.status, 0) << merged;
        // The backup lies outside /zarvane, so it outlives both the deletion of the istore and the
        // wiping of the whole root.
        ToolRun backup = run_tool("zvstore", {"-b", "1000", "/tmp/backup.tar.gz"});
        ASSERT_EQ(backup.status, 0) << backup;
    }

    // Checks nothing itself, since some callers expect success and others a refusal.
    static ToolRun restore(const std::string &uid, const std::string &file)
    {
        return run_tool("zvstore", {"-r", uid, file});
    }
};

} // namespace

TEST_F(StoreRestore, BackupDeleteRestoreGivesTheIstoreBack)
{
    // Taken before the deletion, as the state that the restore has to reproduce.
    const std::vector<std::string> store = contents(kStore), links = tree(kLinks);
    const std::vector<std::string> index = current_index(kIndex);
    ASSERT_EQ(run_tool("zvstore", {"-x", "1000"}).status, 0);
    // With the store gone, the comparisons below can't be met by files that were never deleted.
    ASSERT_FALSE(exists(kStore));

    ToolRun run = restore("1000", "/tmp/backup.tar.gz");
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_NE(strip_escapes(run.out).find("Restored the istore of uid 1000 from /tmp/backup.tar.gz"),
              std::string::npos)
        << run;
    EXPECT_EQ(contents(kStore), store);
    EXPECT_EQ(tree(kLinks), links);
    EXPECT_EQ(current_index(kIndex), index);
    for (const std::string &tree_dir : {kIndex, kStore, kLinks}) {
        EXPECT_EQ(owner_of(tree_dir), 1000u) << tree_dir;
        EXPECT_EQ(mode_of(tree_dir), 0700u) << tree_dir;
    }
    // Nothing of the private directory is left.
    for (const std::string &name : list_dir(kUsr))
        EXPECT_EQ(name.find(".restore"), std::string::npos) << name;
    // Started through the links tree, so this passes only if the link, the file it leads to and
    // its execute permission all came back.
    ToolRun program = run_program(kLinks + "/bin/tool", "tool", {});
    EXPECT_EQ(program.out, "restored\n") << program;
    EXPECT_EQ(run_tool("zvquery", {"-k"}).status, 0);
}

// A new machine: nothing under /zarvane but the backup to restore.
TEST_F(StoreRestore, RestoresOntoAnEmptyRoot)
{
    const std::vector<std::string> store = contents(kStore);
    // This takes /zarvane/usr away too, so the restore has to create the parent directories as
    // well as the three trees.
    ASSERT_EQ(std::system("rm -rf /zarvane/*"), 0);
    ToolRun run = restore("1000", "/tmp/backup.tar.gz");
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(contents(kStore), store);
    EXPECT_EQ(run_program(kLinks + "/bin/tool", "tool", {}).out, "restored\n");
}

TEST_F(StoreRestore, BadBackupsAreRefusedBeforeAnythingIsWritten)
{
    // Another uid's backup, made from the same trees under its number.
    ASSERT_EQ(std::system("cd /tmp && mkdir o && cp -a /zarvane/usr/index/1000 o/ && "
                          "mkdir -p o2/1001 && cp -a /zarvane/usr/index/1000 o2/1001/index && "
                          "cp -a /zarvane/usr/store/1000 o2/1001/store && mkdir o2/1001/links && "
                          "tar -czf other.tar.gz -C o2 1001"),
              0);
    const std::string good = read_file("/tmp/backup.tar.gz");
    // The first two thirds keep the gzip header, so 900 bytes would become 600 that still start
    // like a backup but end early. The text file lacks even that header, hence the different
    // message.
    write_file("/tmp/truncated.tar.gz", good.substr(0, good.size() * 2 / 3));
    write_file("/tmp/text.tar.gz", "not a backup\n");
    // Both archives have the right uid and all three trees, and differ from a valid layout in one
    // thing each: a fifo inside store, or a fourth directory beside the trees.
    ASSERT_EQ(std::system("cd /tmp && mkdir -p e/1000/index e/1000/store e/1000/links && "
                          "mkfifo e/1000/store/fifo && tar -czf fifo.tar.gz -C e 1000 && "
                          "mkdir -p x/1000/index x/1000/store x/1000/links x/1000/stage && "
                          "tar -czf extra.tar.gz -C x 1000"),
              0);
    // Comes after the copies above, which need the live trees, and before the restores, which
    // would otherwise be refused because the istore exists.
    ASSERT_EQ(run_tool("zvstore", {"-x", "1000"}).status, 0);
    // One baseline serves all cases, so anything a refused restore left behind would also fail the
    // cases after it.
    const std::vector<std::string> before = tree("/zarvane");

    struct Case {
        std::string file, uid, message;
    };
    const std::vector<Case> cases = {
        {"/tmp/text.tar.gz", "1000", "it is not a backup"},
        {"/tmp/truncated.tar.gz", "1000", "it is damaged or truncated"},
        {"/tmp/other.tar.gz", "1000", "it is a backup of uid 1001, not of uid 1000"},
        {"/tmp/fifo.tar.gz", "1000", "is neither a directory, a regular file nor a symbolic link"},
        {"/tmp/extra.tar.gz", "1000", "is none of the index, store and links trees"},
        {"/tmp/missing.tar.gz", "1000", "No such file or directory"},
        {"/tmp", "1000", "not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        ToolRun run = restore(c.uid, c.file);
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_NE(strip_escapes(run.err).find(c.message), std::string::npos) << run;
        EXPECT_EQ(tree("/zarvane"), before);
    }
}

TEST_F(StoreRestore, AnExistingIstoreIsNeverOverwritten)
{
    const std::vector<std::string> store = contents(kStore);
    ToolRun run = restore("1000", "/tmp/backup.tar.gz");
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_NE(strip_escapes(run.err).find("it exists already (" + kIndex +
                                          "); delete it first with 'zvstore -x 1000'"),
              std::string::npos)
        << run;
    EXPECT_EQ(contents(kStore), store);

    // A missing INFILE is a usage error with status 2, unlike the status 1 of a refused restore.
    EXPECT_EQ(run_tool("zvstore", {"-r", "1000"}).status, 2);
    ToolRun help = run_tool("zvstore", {"-h"});
    EXPECT_NE(help.out.find("{-r --restore} UID INFILE"), std::string::npos) << help;
}

// What restores of uid 1000 cut short left in /zarvane/usr goes with the
// next restore, deletion or creation of that istore; another uid's stays.
TEST_F(StoreRestore, LeftoversOfCutShortRestoresGoWithTheNextRestoreDeletionOrCreation)
{
    // Plants two leftovers for uid 1000 and one for 1001. The suffix AbC123 appears under both
    // uids, so a cleanup has to go by the uid, and the nested file means that it has to remove
    // whole trees.
    auto plant = [] {
        for (const char *dir : {"/zarvane/usr/.restore-1000-AbC123/t/1000/store/core",
                                "/zarvane/usr/.restore-1000-xYz789/t/1000/index",
                                "/zarvane/usr/.restore-1001-AbC123/t/1001/store"})
            mkdirs(dir, 0700);
        write_file("/zarvane/usr/.restore-1000-AbC123/t/1000/store/core/big", "unpacked");
    };
    auto leftovers = [] {
        std::vector<std::string> out;
        for (const std::string &name : list_dir(kUsr))
            if (name.rfind(".restore-", 0) == 0)
                out.push_back(name);
        return out;
    };
    const std::vector<std::string> others = {".restore-1001-AbC123"};
    struct Step {
        std::vector<std::string> args;
        int status;
    };
    // The steps build on each other: the istore from SetUp is deleted, restored, deleted, created
    // and deleted again. The last deletion finds no istore and fails with 1, yet the leftovers
    // still have to go.
    const std::vector<Step> steps = {
        {{"-x", "1000"}, 0},
        {{"-r", "1000", "/tmp/backup.tar.gz"}, 0},
        {{"-x", "1000"}, 0},
        {{"-n", "1000"}, 0},
        {{"-V", "-x", "1000"}, 0},
        {{"-x", "1000"}, 1},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.args[0] + " " + step.args[1]);
        // Planted anew for each step, because the step before removed the two of uid 1000. The one
        // of uid 1001 is still there from the second step on.
        plant();
        ToolRun run = run_tool("zvstore", step.args);
        EXPECT_EQ(run.status, step.status) << run;
        EXPECT_EQ(leftovers(), others);
        if (step.args[0] == "-V") {
            EXPECT_NE(strip_escapes(run.out).find("Removed 2 private directories that restores of "
                                                  "uid 1000 cut short left behind"),
                      std::string::npos)
                << run;
        }
    }
}
