// zvsys -b and -r: the system istore backed up with its members relative
// to /zarvane/sys, restored in one transaction that replaces it, with a
// warning for the users it leaves without a dependency, and the backups
// that are refused with the system istore left as it was.
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "repo/repo_helpers.h"
#include "support/sandbox.h"
#include "support/tools_helpers.h"
#include "support/txn_helpers.h"
#include "zarvane.h"

using namespace zvtest;

namespace {

const std::string kSys = "/zarvane/sys";
const std::string kBackup = "/tmp/sys.tar.gz";

#define EXPECT_HAS(text, part) \
    EXPECT_NE(strip_escapes(text).find(part), std::string::npos) << "missing \"" << (part) << "\" in:\n" << (text)

// The member names of a backup, as tar lists them.
std::vector<std::string> members(const std::string &file)
{
    ToolRun run = run_program("/bin/sh", "sh", {"-c", "tar -tzf " + file});
    EXPECT_EQ(run.status, 0) << run;
    std::vector<std::string> out;
    for (std::size_t at = 0, nl; (nl = run.out.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(run.out.substr(at, nl - at));
    return out;
}

bool has(const std::vector<std::string> &list, const std::string &item)
{
    for (const std::string &entry : list)
        if (entry == item || entry == item + "/")
            return true;
    return false;
}

class SystemRestore : public testing::Test {
protected:
    void SetUp() override
    {
        keep_build_dir_visible();
        for (const char *name : {"lib", "app", "extra"})
            write_repo_package({name});
        write_repo_package({"lib", "2.0.0"});
        ToolRun merged = zvsys({"-f", pkg("lib"), pkg("app")});
        ASSERT_EQ(merged.status, 0) << merged;
        ToolRun backup = zvsys({"-b", kBackup});
        ASSERT_EQ(backup.status, 0) << backup;
        EXPECT_HAS(backup.out, "Backed up the system istore into " + kBackup);
    }

    static std::string pkg(const std::string &name, const std::string &version = "1.0.0")
    {
        return "/tmp/pkgs/core-" + name + "-" + version + ".tar.gz";
    }
    static ToolRun zvsys(const std::vector<std::string> &args) { return run_tool("zvsys", args); }
};

TEST_F(SystemRestore, TheBackupNamesItsMembersRelativeToTheSystemIstore)
{
    const std::vector<std::string> names = members(kBackup);
    for (const char *member : {"index", "store", "links", "store/core/lib/lib-1.0.0/bin/lib",
                               "store/core/lib-1.0.0::record", "links/bin"})
        EXPECT_TRUE(has(names, member)) << member;
    for (const std::string &name : names)
        EXPECT_NE(name[0], '/') << name;
    EXPECT_EQ(mode_of(kBackup), 0600u);
    // Nothing is written through what exists.
    ToolRun again = zvsys({"-b", kBackup});
    EXPECT_EQ(again.status, 1) << again;
    EXPECT_HAS(again.err, "Cannot back up the system istore: " + kBackup +
                              " exists already; give a new file name");
    // The backup takes the lock, as every change does.
    zv_context held;
    ASSERT_EQ(zv_init_stage_context(&held, ZV_SCOPE_SYS, 0), 0);
    ToolRun locked = zvsys({"-b", "/tmp/locked.tar.gz"});
    EXPECT_EQ(locked.status, 1) << locked;
    EXPECT_HAS(locked.err, "Cannot back up the system istore: ");
    EXPECT_FALSE(exists("/tmp/locked.tar.gz"));
    ASSERT_EQ(zv_abort_transaction(&held), 0);

    for (const std::vector<std::string> &bad :
         {std::vector<std::string>{"-b"}, {"-r"}, {"-b", "/tmp/a", "-f", pkg("extra")},
          {"-b", "/tmp/a", "/tmp/b"}, {"-b", "/tmp/a", "-r", kBackup}, {"-n", "-r", kBackup}})
        EXPECT_EQ(zvsys(bad).status, 2) << bad[0] << " " << bad[1];
}

// What changed since the backup goes, what it held comes back, and the
// links, the index and the index files' mode follow.
TEST_F(SystemRestore, TheRestoreReplacesTheSystemIstoreWhole)
{
    const std::vector<std::string> links = tree(kSys + "/links");
    ASSERT_EQ(zvsys({"-x", "app"}).status, 0);
    ASSERT_EQ(zvsys({"-u", pkg("lib", "2.0.0")}).status, 0);
    ASSERT_EQ(zvsys({"-f", pkg("extra")}).status, 0);

    ToolRun run = zvsys({"-r", kBackup});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.out, "Restored the system istore from " + kBackup);
    EXPECT_EQ(tree(kSys + "/links"), links);
    EXPECT_EQ(read_file(kSys + "/links/bin/lib"), "lib 1.0.0\n");
    EXPECT_FALSE(exists(kSys + "/store/core/extra"));
    ToolRun listed = run_tool("zvquery", {"-s", "-l"});
    EXPECT_EQ(listed.out, "core/app 1.0.0\ncore/lib 1.0.0\n") << listed;
    for (const std::string &name : list_dir(kSys + "/index"))
        if (!is_symlink(kSys + "/index/" + name)) {
            EXPECT_EQ(mode_of(kSys + "/index/" + name), 0644u) << name;
            EXPECT_EQ(owner_of(kSys + "/index/" + name), 0u) << name;
        }
    EXPECT_EQ(mode_of(kSys + "/store"), 0755u);
    EXPECT_FALSE(exists(kSys + "/stage"));
    EXPECT_EQ(run_tool("zvquery", {"-s", "-k"}).status, 0);
    // A change like any: a rollback takes it back.
    ToolRun back = zvsys({"--rollback"});
    EXPECT_EQ(back.status, 0) << back;
    EXPECT_EQ(run_tool("zvquery", {"-s", "-l"}).out, "core/extra 1.0.0\ncore/lib 2.0.0\n");
    ASSERT_EQ(zvsys({"--rollback"}).status, 0);
    EXPECT_EQ(run_tool("zvquery", {"-s", "-l"}).out, "core/app 1.0.0\ncore/lib 1.0.0\n");
    // The next change works on the restored istore.
    ToolRun next = zvsys({"-f", pkg("extra")});
    EXPECT_EQ(next.status, 0) << next;
    EXPECT_EQ(read_file(kSys + "/links/bin/extra"), "extra 1.0.0\n");
}

// A user's package that depends on what the restore removes is named, and
// the restore goes on.
TEST_F(SystemRestore, UsersLeftWithoutADependencyAreWarnedOf)
{
    write_repo_package({"tool", "1.0.0", "core", {{"extra", "1.0.0"}}});
    ASSERT_EQ(zvsys({"-f", pkg("extra")}).status, 0);
    ASSERT_EQ(run_tool("zvstore", {"-n", "1000"}).status, 0);
    ToolRun user = run_tool("zvpkg", {"-f", pkg("tool")});
    ASSERT_EQ(user.status, 0) << user;
    ToolRun run = zvsys({"-r", kBackup});
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.err, "[!] core/tool of uid 1000 depends on extra 1.0.0, which removing "
                        "core/extra 1.0.0 leaves unmet");
    EXPECT_FALSE(exists(kSys + "/store/core/extra"));
}

TEST_F(SystemRestore, BadBackupsAreRefusedAndTheSystemIstoreStays)
{
    ASSERT_EQ(run_tool("zvstore", {"-n", "1000"}).status, 0);
    ASSERT_EQ(run_tool("zvstore", {"-b", "1000", "/tmp/user.tar.gz"}).status, 0);
    const std::string good = read_file(kBackup);
    write_file("/tmp/truncated.tar.gz", good.substr(0, good.size() * 2 / 3));
    ASSERT_EQ(std::system("cd /tmp && mkdir -p e/index e/store e/links e/etc && "
                          "echo x > e/etc/passwd && tar -czf extra.tar.gz -C e index store links etc && "
                          "tar -czf nostore.tar.gz -C e index links && "
                          "mkdir -p d/store && tar -czf dots.tar.gz -C d ./store"),
              0);
    ASSERT_EQ(zvsys({"-f", pkg("extra")}).status, 0);
    const std::vector<std::string> before = tree(kSys);
    struct Case {
        std::string file, message;
    };
    const std::vector<Case> cases = {
        {"/tmp/user.tar.gz", "it is a backup of uid 1000, not of the system istore"},
        {"/tmp/truncated.tar.gz", "it is damaged or truncated"},
        {"/tmp/extra.tar.gz", "member 'etc' is none of the index, store and links trees"},
        {"/tmp/nostore.tar.gz", "it holds no store tree of the system istore"},
        {"/tmp/dots.tar.gz", "is not a plain relative path"},
        {"/tmp", "not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        ToolRun run = zvsys({"-r", c.file});
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_HAS(run.err, c.message);
        EXPECT_EQ(tree(kSys), before);
    }
    // The other way round: the system's backup is no user's.
    ASSERT_EQ(run_tool("zvstore", {"-x", "1000"}).status, 0);
    ToolRun user = run_tool("zvstore", {"-r", "1000", kBackup});
    EXPECT_EQ(user.status, 1) << user;
    EXPECT_HAS(user.err, "it is a backup of the system istore, not of uid 1000");
}

} // namespace
