// Who may reach what: a user runs and queries their own istore and the
// system's, and no other user's; every mode is the one prescribed even
// under umask 077; a package's symbolic links reach the links tree; links
// a user plants in their own store lead root nowhere.
//
// Package archives are built with zvpack, and every user-side step runs
// in a child that drops to the uid and lets a shell exec the program.
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/tools_helpers.h"
#include "zarvane.h"

using namespace zvtest;

namespace {

const std::string kUsr = "/zarvane/usr";

bool contains(const std::string &text, const std::string &part)
{
    return strip_escapes(text).find(part) != std::string::npos;
}

#define EXPECT_HAS(text, part) EXPECT_TRUE(contains(text, part)) << "missing \"" << (part) << "\" in:\n" << (text)
#define EXPECT_LACKS(text, part) EXPECT_FALSE(contains(text, part)) << "unexpected \"" << (part) << "\" in:\n" << (text)

struct Payload {
    std::string path;
    std::string data;
    mode_t perm = 0644;
    unsigned type = AE_IFREG;
};

class Access : public testing::Test {
protected:
    void SetUp() override
    {
        keep_build_dir_visible();
        // sudo may run the tools so; no mode may depend on it.
        saved_umask_ = ::umask(077);
        mkdirs("/tmp/pkgs", 0755);
        ASSERT_EQ(::chmod("/tmp/pkgs", 0755), 0);
        ASSERT_EQ(::chmod("/tmp", 01777), 0);
    }
    void TearDown() override { ::umask(saved_umask_); }

    // Packs repo/name-version with zvpack into an archive readable by
    // everyone and returns its path. The source is written under umask
    // 022, as a packager's would be; the tools run under 077 afterwards.
    static std::string package(const std::string &name, const std::string &version,
                               const std::vector<Payload> &files, const std::string &repo = "demo")
    {
        const mode_t saved = ::umask(022);
        PackageSource src{name, version, repo, "", {}};
        for (const Payload &f : files)
            if (f.type != AE_IFLNK)
                src.files.push_back({f.path, f.data, f.perm});
        const std::string stem = name + "-" + version;
        std::filesystem::remove_all("/tmp/src/" + stem);
        const std::string dir = write_package_source(src);
        for (const Payload &f : files) {
            if (f.type != AE_IFLNK)
                continue;
            const std::string link = dir + "/files/" + f.path;
            mkdirs(link.substr(0, link.rfind('/')));
            EXPECT_EQ(::symlink(f.data.c_str(), link.c_str()), 0) << link;
        }
        ToolRun run = run_tool("zvpack", {dir, "-o", "/tmp/pkgs"});
        ::umask(saved);
        EXPECT_EQ(run.status, 0) << run;
        std::string path = "/tmp/pkgs/" + stem + ".tar.gz";
        EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
        return path;
    }

    static std::string hello(const std::string &version)
    {
        return package("hello", version,
                       {{"usr/bin/hello", "#!/bin/sh\necho hello " + version + "\n", 0755}});
    }

    // A tool run as root, acting for uid 1000 where it acts for a user.
    static ToolRun root_tool(const std::string &tool, const std::vector<std::string> &args)
    {
        return run_tool(tool, args);
    }

    // `command` run by /bin/sh as `uid`.
    static ToolRun as_user(int uid, const std::string &command, std::vector<std::string> env = {})
    {
        ToolOptions options;
        options.env = std::move(env);
        options.as_uid = uid;
        options.timeout = 60;
        return run_program("/bin/sh", "sh", {"-c", command}, options);
    }

    static std::string tool(const std::string &name) { return tool_path(name); }

    // A root run (for uid 1000) in which, once `skip` listings of a path
    // ending in `when` have gone by, the next one begins and `from` is
    // swapped for a link to `to`: a user's race, won for certain.
    static ToolOptions swap_on_listing(const std::string &when, int skip,
                                       const std::string &from, const std::string &to)
    {
        ToolOptions options;
        options.env = {"SUDO_UID=1000", preload_env("libzv_swap_on_open.so"),
                       "ZV_SWAP_WHEN=" + when, "ZV_SWAP_SKIP=" + std::to_string(skip),
                       "ZV_SWAP_FROM=" + from, "ZV_SWAP_TO=" + to};
        return options;
    }

    // The uid owns its three live trees, 0700.
    static void expect_user_trees(uid_t uid)
    {
        for (const char *tree : {"index", "store", "links"}) {
            std::string path = kUsr + "/" + tree + "/" + std::to_string(uid);
            EXPECT_EQ(owner_of(path), uid) << path;
            EXPECT_EQ(mode_of(path), 0700u) << path;
        }
    }

private:
    mode_t saved_umask_ = 0;
};

TEST_F(Access, WaysInAreOpenAndTheStageLockAndOldParentsAreNot)
{
    ASSERT_EQ(root_tool("zvstore", {"-n", "1000"}).status, 0);
    ASSERT_EQ(root_tool("zvpkg", {"-f", hello("1.0.0")}).status, 0);
    for (const char *way : {"/zarvane", "/zarvane/usr", "/zarvane/usr/index", "/zarvane/usr/store",
                            "/zarvane/usr/links"}) {
        EXPECT_EQ(mode_of(way), 0755u) << way;
        EXPECT_EQ(owner_of(way), 0u) << way;
    }
    for (const char *closed : {"/zarvane/usr/lock", "/zarvane/usr/stage"})
        EXPECT_EQ(mode_of(closed), 0700u) << closed;
    expect_user_trees(1000);
    const std::string v = kUsr + "/store/1000/demo/hello/hello-1.0.0";
    for (const std::string &dir : {kUsr + "/store/1000/demo", kUsr + "/store/1000/demo/hello", v,
                                   v + "/usr", kUsr + "/links/1000/bin"}) {
        EXPECT_EQ(mode_of(dir), 0755u) << dir;
        EXPECT_EQ(owner_of(dir), 0u) << dir;
    }
    EXPECT_EQ(mode_of(v + "/usr/bin/hello"), 0755u);
}

TEST_F(Access, NarrowerWaysInOfAnOlderIstoreAreWidenedOnce)
{
    mkdirs("/zarvane/usr/index", 0700);
    mkdirs("/zarvane/usr/store", 0700);
    ASSERT_EQ(::chmod("/zarvane", 0750), 0);
    ASSERT_EQ(::chmod("/zarvane/usr", 0700), 0);
    ToolRun run = root_tool("zvstore", {"-V", "-n", "1000"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.out, "Widened /zarvane from mode 0750 to 0755");
    EXPECT_HAS(run.out, "Widened /zarvane/usr/store from mode 0700 to 0755");
    for (const char *way : {"/zarvane", "/zarvane/usr", "/zarvane/usr/index", "/zarvane/usr/store"})
        EXPECT_EQ(mode_of(way), 0755u) << way;
    run = root_tool("zvstore", {"-V", "-s", "1000"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_LACKS(run.out, "Widened");
}

TEST_F(Access, UserRunsAndQueriesTheirIstoreThroughEveryChangeAndNoOtherUserReadsIt)
{
    ASSERT_EQ(root_tool("zvstore", {"-n", "1000"}).status, 0);
    ASSERT_EQ(root_tool("zvstore", {"-n", "1001"}).status, 0);
    const std::string program = kUsr + "/links/1000/bin/hello";

    ToolRun run = root_tool("zvpkg", {"-f", hello("1.0.0")});
    ASSERT_EQ(run.status, 0) << run;
    expect_user_trees(1000);
    run = as_user(1000, "exec " + program);
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.out, "hello 1.0.0\n");
    run = as_user(1000, "exec " + tool("zvquery") + " -l");
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.out, "hello");

    const std::string zvquery = tool("zvquery");
    run = as_user(1000, "exec " + zvquery + " -o " + program);
    EXPECT_EQ(run.out, "demo/hello 1.0.0\n") << run;
    // A path inside a version directory, and one reached through a link
    // of the links tree that stays inside it.
    run = as_user(1000, "exec " + zvquery + " -o " + kUsr +
                            "/store/1000/demo/hello/hello-1.0.0/usr/bin/hello");
    EXPECT_EQ(run.out, "demo/hello 1.0.0\n") << run;
    run = as_user(1000, "ln -s bin " + kUsr + "/links/1000/mine && exec " + zvquery + " -o " +
                            kUsr + "/links/1000/mine/hello");
    EXPECT_EQ(run.out, "demo/hello 1.0.0\n") << run;
    run = as_user(1000, "ln -s /etc/passwd " + kUsr + "/links/1000/out && exec " + zvquery +
                            " -o " + kUsr + "/links/1000/out");
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_HAS(run.err, "is not a link into the store of the istore of uid 1000");
    // Another user's istore is refused plainly, not with the system's
    // "Permission denied".
    run = as_user(1001, "exec " + zvquery + " -u 1000 -l");
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_HAS(run.err, "[x] the istore of uid 1000 is not yours; only root may read another "
                        "user's istore");
    run = as_user(1001, "exec " + zvquery + " -l");
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.out + run.err, "");

    // Another user cannot look into any of the three trees.
    for (const char *tree : {"index", "store", "links"}) {
        run = as_user(1001, "exec ls " + kUsr + "/" + tree + "/1000");
        EXPECT_NE(run.status, 0) << tree << "\n" << run;
    }
    run = as_user(1001, "exec " + program);
    EXPECT_NE(run.status, 0) << run;

    run = root_tool("zvpkg", {"-u", hello("1.1.0")});
    ASSERT_EQ(run.status, 0) << run;
    expect_user_trees(1000);
    EXPECT_EQ(as_user(1000, "exec " + program).out, "hello 1.1.0\n");

    run = root_tool("zvstore", {"-s", "1000"});
    ASSERT_EQ(run.status, 0) << run;
    expect_user_trees(1000);
    EXPECT_EQ(as_user(1000, "exec " + program).out, "hello 1.1.0\n");
    run = as_user(1000, "exec " + tool("zvquery") + " -l");
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.out, "hello");

    run = root_tool("zvpkg", {"-x", "hello"});
    ASSERT_EQ(run.status, 0) << run;
    expect_user_trees(1000);
    EXPECT_NE(as_user(1000, "exec " + program).status, 0);
    run = as_user(1000, "exec " + tool("zvquery") + " -l");
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.out, "");
}

TEST_F(Access, SystemProgramsRunAndItsIndexReadsForEveryUser)
{
    ToolRun run = root_tool("zvsys", {"-f", hello("2.0.0")});
    ASSERT_EQ(run.status, 0) << run;
    for (const char *dir : {"/zarvane/sys", "/zarvane/sys/index", "/zarvane/sys/store",
                            "/zarvane/sys/links"})
        EXPECT_EQ(mode_of(dir), 0755u) << dir;
    std::string current = "/zarvane/sys/index/" + link_target("/zarvane/sys/index/current");
    EXPECT_EQ(mode_of(current), 0644u);
    for (int uid : {1000, 1001, 4242}) {
        run = as_user(uid, "exec /zarvane/sys/links/bin/hello");
        EXPECT_EQ(run.out, "hello 2.0.0\n") << uid << "\n" << run;
        run = as_user(uid, "exec " + tool("zvquery") + " -s -l");
        EXPECT_EQ(run.status, 0) << run;
        EXPECT_HAS(run.out, "hello");
    }
}

TEST_F(Access, NoUserReachesTheStageDuringATransaction)
{
    ASSERT_EQ(root_tool("zvstore", {"-n", "1000"}).status, 0);
    zv_context stage{};
    stage.lock_fd = -1;
    ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), 0);
    EXPECT_EQ(owner_of(kUsr + "/stage/1000"), 1000u);
    ToolRun run = as_user(1000, "ls " + kUsr + "/stage/1000 || exit 3; mv " + kUsr +
                                    "/stage/1000/store " + kUsr + "/stage/1000/t");
    EXPECT_EQ(run.status, 3) << run;
    EXPECT_TRUE(is_dir(std::string(stage.store)));
    zv_abort_transaction(&stage);
}

// A user owns their uid-level store and may rename, replace and link what
// is in it. Root's rebuild of the index and links must not follow what
// they planted into another user's store.
TEST_F(Access, LinksPlantedInTheUsersStoreLeadRootNowhere)
{
    ASSERT_EQ(root_tool("zvstore", {"-n", "1000"}).status, 0);
    ASSERT_EQ(root_tool("zvstore", {"-n", "1001"}).status, 0);
    ToolRun run = run_tool("zvpkg", {"-f", package("secret", "1.0.0", {{"bin/secret", "x", 0755}},
                                                   "private")},
                           ToolOptions{{"SUDO_UID=1001"}});
    ASSERT_EQ(run.status, 0) << run;
    ASSERT_EQ(root_tool("zvpkg", {"-f", hello("1.0.0")}).status, 0);

    const std::string other = kUsr + "/store/1001/private";
    const std::string mine = kUsr + "/store/1000";
    // A repository link, and a package link in a repository directory the
    // user made in place of root's.
    run = as_user(1000, "ln -s " + other + " " + mine + "/r && mv " + mine + "/demo " + mine +
                            "/was && mkdir " + mine + "/demo && ln -s " + other + "/secret " +
                            mine + "/demo/secret");
    ASSERT_EQ(run.status, 0) << run;

    run = root_tool("zvstore", {"-s", "1000"});
    ASSERT_EQ(run.status, 0) << run;
    std::string index = read_file(kUsr + "/index/1000/current");
    EXPECT_LACKS(index, "secret");
    EXPECT_LACKS(index, "r::");
    for (const std::string &entry : tree(kUsr + "/links/1000"))
        EXPECT_EQ(entry.find("secret"), std::string::npos) << entry;
    expect_user_trees(1000);
}

// A sparse file costs its user nothing however large it is; root reading
// it through the user's `current` link must not take it in whole.
TEST_F(Access, AnIndexFileOfAbsurdSizeIsRefusedUnread)
{
    ASSERT_EQ(root_tool("zvstore", {"-n", "1000"}).status, 0);
    ASSERT_EQ(root_tool("zvpkg", {"-f", hello("1.0.0")}).status, 0);
    ToolRun run = as_user(1000, "cd " + kUsr + "/index/1000 && truncate -s 1G index-huge && "
                                "ln -sfn index-huge current");
    ASSERT_EQ(run.status, 0) << run;
    ToolRun query = root_tool("zvquery", {"-l"});
    EXPECT_EQ(query.status, 1) << query;
    EXPECT_HAS(query.err, "index-huge is larger than");
}

// The file-conflict walk of a dry run goes over the user's live store,
// where the user owns whole repository directories. A directory swapped for
// a link after it was listed must not lead the walk outside: here the
// package would otherwise clash with what a root-only directory holds.
TEST_F(Access, ADirectorySwappedForALinkDuringTheConflictWalkLeadsRootNowhere)
{
    ASSERT_EQ(root_tool("zvstore", {"-n", "1000"}).status, 0);
    mkdirs("/tmp/outside/bin", 0700);
    write_file("/tmp/outside/bin/tool", "root's\n");
    const std::string version = kUsr + "/store/1000/mine/own/own-1.0.0";
    ToolRun run = as_user(1000, "mkdir -p " + version + "/swapdir/bin");
    ASSERT_EQ(run.status, 0) << run;
    const std::string incoming =
        package("tool", "1.0.0", {{"swapdir/bin/tool", "#!/bin/sh\n", 0755}});

    ToolRun dry = run_tool("zvpkg", {"--dry-run", "-f", incoming},
                           swap_on_listing("swapdir", 0, version + "/swapdir", "/tmp/outside"));
    EXPECT_TRUE(is_symlink(version + "/swapdir")) << "the swap did not happen";
    EXPECT_EQ(dry.status, 0) << dry;
    EXPECT_LACKS(dry.out + dry.err, "publishes the same paths");
}

// The relink after the index rebuild walks the user's store as well: a
// repository directory swapped for a link once the relink has listed it
// must not have root publish what a root-only directory holds.
TEST_F(Access, ARepositorySwappedForALinkDuringTheRelinkLeadsRootNowhere)
{
    ASSERT_EQ(root_tool("zvstore", {"-n", "1000"}).status, 0);
    mkdirs("/tmp/outside/own/own-1.0.0/bin", 0700);
    write_file("/tmp/outside/own/own-1.0.0/bin/secret", "root's\n");
    const std::string repo = kUsr + "/store/1000/mine";
    ToolRun run = as_user(1000, "mkdir -p " + repo + "/own/own-1.0.0/bin");
    ASSERT_EQ(run.status, 0) << run;

    // The sync mirrors the live store into its stage first (the swap there
    // would go with the old trees); the second listing is the relink's, of
    // the live store the commit put in place.
    ToolRun sync = run_tool("zvstore", {"-s", "1000"},
                            swap_on_listing("/store/1000/mine/own", 1, repo, "/tmp/outside"));
    EXPECT_TRUE(is_symlink(repo)) << "the swap did not happen";
    EXPECT_EQ(sync.status, 0) << sync;
    for (const std::string &entry : tree(kUsr + "/links/1000"))
        EXPECT_EQ(entry.find("secret"), std::string::npos) << entry;
}

// A shared library with its soname link and a program linked against it,
// built here with the C compiler.
TEST_F(Access, ProgramFindsItsLibraryThroughThePackagesSonameLink)
{
    ::umask(022);
    mkdirs("/tmp/cc");
    write_file("/tmp/cc/greet.c", "#include <stdio.h>\nvoid greet(void) { puts(\"greetings\"); }\n");
    write_file("/tmp/cc/main.c", "void greet(void);\nint main(void) { greet(); return 0; }\n");
    ToolRun cc = run_program("/bin/sh", "sh",
                             {"-c", "cd /tmp/cc && cc -shared -fPIC -Wl,-soname,libgreet.so.1 -o "
                                    "libgreet.so.1.0.0 greet.c && cc -o greet main.c "
                                    "./libgreet.so.1.0.0"});
    ASSERT_EQ(cc.status, 0) << cc;
    ::umask(077);
    std::string archive = package("greet", "1.0.0",
                                  {{"usr/lib/libgreet.so.1.0.0", read_file("/tmp/cc/libgreet.so.1.0.0"), 0755},
                                   {"usr/lib/libgreet.so.1", "libgreet.so.1.0.0", 0777, AE_IFLNK},
                                   {"usr/bin/greet", read_file("/tmp/cc/greet"), 0755}});
    ASSERT_EQ(root_tool("zvstore", {"-n", "1000"}).status, 0);
    ToolRun run = root_tool("zvpkg", {"-f", archive});
    ASSERT_EQ(run.status, 0) << run;

    const std::string links = kUsr + "/links/1000";
    EXPECT_EQ(link_target(links + "/lib/libgreet.so.1"),
              kUsr + "/store/1000/demo/greet/greet-1.0.0/usr/lib/libgreet.so.1");
    const std::vector<std::string> env{"LD_LIBRARY_PATH=" + links + "/lib"};
    run = as_user(1000, "exec " + links + "/bin/greet", env);
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.out, "greetings\n");
    run = as_user(1000, "exec ldd " + links + "/bin/greet", env);
    EXPECT_HAS(run.out, "libgreet.so.1 => " + links + "/lib/libgreet.so.1");
}

// Debian packages link a directory (lib -> usr/lib) that another package
// fills: the links tree cannot hold both, so the second merge is refused.
TEST_F(Access, SymbolicLinkWhereAnotherPackageHasADirectoryIsAConflictInBothOrders)
{
    const std::string linker = package("base", "1.0.0", {{"lib", "usr/lib", 0777, AE_IFLNK}});
    const std::string filler = package("libx", "1.0.0", {{"usr/lib/libx.so.1", "elf", 0755}});
    struct Order {
        std::string first, second, second_label;
    } orders[] = {{linker, filler, "demo/libx 1.0.0"}, {filler, linker, "demo/base 1.0.0"}};
    for (const Order &order : orders) {
        ASSERT_EQ(root_tool("zvstore", {"-n", "1000"}).status, 0);
        ToolRun run = root_tool("zvpkg", {"-f", order.first});
        ASSERT_EQ(run.status, 0) << run;
        std::vector<std::string> links_before = tree(kUsr + "/links/1000");
        run = root_tool("zvpkg", {"-f", order.second});
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_HAS(run.err, "Cannot merge " + order.second_label +
                                ": lib is a symbolic link in demo/base and a directory in "
                                "demo/libx");
        EXPECT_EQ(tree(kUsr + "/links/1000"), links_before);
        // Nothing was left that a later run refuses.
        run = root_tool("zvstore", {"-s", "1000"});
        EXPECT_EQ(run.status, 0) << run;
        EXPECT_EQ(tree(kUsr + "/links/1000"), links_before);
        ASSERT_EQ(root_tool("zvstore", {"-x", "1000"}).status, 0);
    }
    // One command line with both is refused as well.
    ASSERT_EQ(root_tool("zvstore", {"-n", "1000"}).status, 0);
    ToolRun run = root_tool("zvpkg", {"-f", linker, filler});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_HAS(run.err, "lib is a symbolic link in demo/base and a directory in demo/libx");
}

} // namespace
