// The link mapping, linking one version directory and relinking a store.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "istoreutils/link_farm.h"
#include "domain/link_mapping.h"
#include "support/linkfarm_helpers.h"
#include "support/planted_link_helpers.h"
#include "support/sandbox.h"

using namespace zvtest;
using Tree = std::vector<std::string>;

namespace {

class LinkFarm : public ::testing::Test {
protected:
    zv_context ctx = user_context();
    const std::string store = ctx.store;
    const std::string links = ctx.links;

    // A version directory of the store, created empty.
    std::string version(const std::string &repo, const std::string &pkg, const std::string &ver)
    {
        std::string dir = store + "/" + repo + "/" + pkg + "/" + pkg + "-" + ver;
        mkdirs(dir, 0700);
        return dir;
    }

    // A file below `dir`, with the directories on its way.
    static void add(const std::string &dir, const std::string &rel, const std::string &text = "x")
    {
        std::string path = dir + "/" + rel;
        mkdirs(path.substr(0, path.rfind('/')), 0700);
        write_file(path, text);
    }
};

} // namespace

TEST(LinkMapping, DropsOneSlashThenOneLeadingUsr)
{
    const std::string v = "/zarvane/usr/store/1000/core/tool/tool-1.0.0";
    struct Case {
        const char *below;
        const char *link;
    } cases[] = {
        {"/usr/bin/tool", "L/bin/tool"},
        {"/usr/share/doc/x", "L/share/doc/x"},
        {"/etc/tool.conf", "L/etc/tool.conf"},
        {"/tool", "L/tool"},
        {"/usr", "L/usr"},          // the directory usr keeps its name
        {"/opt/usr/x", "L/opt/usr/x"}, // only a leading usr/ is dropped
        {"/usrx/y", "L/usrx/y"},
        {"/usr/usr/x", "L/usr/x"}, // dropped once
        {"", "L/"},                // nothing below the version directory
    };
    zv::Path out;
    for (const Case &c : cases) {
        std::string path = v + c.below;
        zv::link_path_of("L", path.c_str(), v.size(), out);
        EXPECT_STREQ(out.c_str(), c.link) << c.below;
    }
    // A path cut shorter than the version directory has nothing below it.
    zv::link_path_of("L", "/zarvane", v.size(), out);
    EXPECT_STREQ(out.c_str(), "L/");
}

TEST(LinkMapping, LongLinkPathIsCutAtTheBuffer)
{
    const std::string links(4000, 'l');
    const std::string v = "/v";
    const std::string path = v + "/" + std::string(200, 'f');
    zv::Path out;
    zv::link_path_of(links.c_str(), path.c_str(), v.size(), out);
    EXPECT_EQ(out.size(), 4095u);
    EXPECT_EQ(std::string(out.c_str()), (links + "/" + std::string(200, 'f')).substr(0, 4095));
}

TEST_F(LinkFarm, LinksRegularFilesAtTheirMappedPaths)
{
    std::string v = version("core", "tool", "1.0.0");
    add(v, "usr/bin/tool");
    add(v, "usr/share/doc/tool/README");
    add(v, "usr/NOTES");
    add(v, "etc/tool.conf");
    add(v, "opt/usr/x");
    add(v, "top");
    add(v, ".hidden");
    add(v, "usr/.hidden/file");

    ::umask(022);
    ASSERT_EQ(zv_link_pkg(&ctx, v.c_str()), 0);
    EXPECT_EQ(tree(links), (Tree{
                               "NOTES -> " + v + "/usr/NOTES",
                               "bin/",
                               "bin/tool -> " + v + "/usr/bin/tool",
                               "etc/",
                               "etc/tool.conf -> " + v + "/etc/tool.conf",
                               "opt/",
                               "opt/usr/",
                               "opt/usr/x -> " + v + "/opt/usr/x",
                               "share/",
                               "share/doc/",
                               "share/doc/tool/",
                               "share/doc/tool/README -> " + v + "/usr/share/doc/tool/README",
                               "top -> " + v + "/top",
                               "usr/",
                           }));
    // Links belong to the user (in the process's group), the directories
    // of the tree to the process.
    EXPECT_EQ(owner_of(links + "/bin/tool"), 1000u);
    EXPECT_EQ(owner_of(links + "/share/doc/tool/README"), 1000u);
    struct stat st;
    ASSERT_EQ(::lstat((links + "/bin/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 0u);
    for (const char *dir : {"/bin", "/share", "/share/doc", "/share/doc/tool", "/opt/usr"})
        EXPECT_EQ(owner_of(links + dir), 0u) << dir;
    EXPECT_EQ(mode_of(links + "/share/doc"), 0755u);
    EXPECT_EQ(mode_of(links), 0700u);
    // The store side is untouched: the link's target is still the file.
    EXPECT_EQ(owner_of(v + "/usr/bin/tool"), 0u);
}

TEST_F(LinkFarm, ReplacesAFileOrLinkAtALinkPath)
{
    std::string v = version("core", "tool", "1.0.0");
    add(v, "usr/bin/a");
    add(v, "usr/bin/b");
    mkdirs(links + "/bin", 0700);
    write_file(links + "/bin/a", "stale");
    ASSERT_EQ(::symlink("/nowhere", (links + "/bin/b").c_str()), 0);

    ASSERT_EQ(zv_link_pkg(&ctx, v.c_str()), 0);
    EXPECT_EQ(link_target(links + "/bin/a"), v + "/usr/bin/a");
    EXPECT_EQ(link_target(links + "/bin/b"), v + "/usr/bin/b");
    EXPECT_EQ(owner_of(links + "/bin/b"), 1000u);
}

TEST_F(LinkFarm, DirectoryAtALinkPathFails)
{
    std::string v = version("core", "tool", "1.0.0");
    add(v, "usr/bin/tool");
    mkdirs(links + "/bin/tool/inner", 0700);

    EXPECT_EQ(zv_link_pkg(&ctx, v.c_str()), -1);
    EXPECT_TRUE(is_dir(links + "/bin/tool/inner"));
}

TEST_F(LinkFarm, FileWhereALinkDirectoryIsNeededFails)
{
    std::string v = version("core", "tool", "1.0.0");
    add(v, "usr/bin/tool");
    add(v, "etc/tool.conf");
    mkdirs(links, 0700);
    write_file(links + "/bin", "in the way");

    EXPECT_EQ(zv_link_pkg(&ctx, v.c_str()), -1);
    EXPECT_EQ(read_file(links + "/bin"), "in the way");
}

TEST_F(LinkFarm, SymbolicLinksInAVersionArePublishedNotEntered)
{
    std::string v = version("core", "tool", "1.0.0");
    add(v, "usr/bin/tool");
    add("/zarvane/outside", "sub/secret");
    ASSERT_EQ(::symlink("/zarvane/outside/sub/secret", (v + "/usr/bin/alias").c_str()), 0);
    ASSERT_EQ(::symlink("/zarvane/outside/sub", (v + "/usr/sub").c_str()), 0);
    ASSERT_EQ(::mkfifo((v + "/usr/bin/fifo").c_str(), 0600), 0);

    ASSERT_EQ(zv_link_pkg(&ctx, v.c_str()), 0);
    EXPECT_EQ(tree(links), (Tree{"bin/", "bin/alias -> " + v + "/usr/bin/alias",
                                 "bin/tool -> " + v + "/usr/bin/tool", "sub -> " + v + "/usr/sub",
                                 "usr/"}));
}

TEST_F(LinkFarm, VersionReachedThroughALinkIsStillLinked)
{
    // The store walk hands over version directories found through links.
    std::string real = version("core", "tool", "1.0.0");
    add(real, "usr/bin/tool");
    std::string v = store + "/core/tool/tool-1.0.1";
    ASSERT_EQ(::symlink(real.c_str(), v.c_str()), 0);

    ASSERT_EQ(zv_link_pkg(&ctx, v.c_str()), 0);
    EXPECT_EQ(link_target(links + "/bin/tool"), v + "/usr/bin/tool");
}

TEST_F(LinkFarm, MissingVersionDirectoryLinksNothing)
{
    EXPECT_EQ(zv_link_pkg(&ctx, (store + "/core/tool/tool-1.0.0").c_str()), 0);
    EXPECT_FALSE(exists(links));
}

TEST_F(LinkFarm, AtMost4096DirectoriesWaitToBeWalked)
{
    std::string v = version("core", "big", "1.0.0");
    const int total = 4100;
    for (int i = 0; i < total; ++i) {
        const std::string number = std::to_string(i); // see hostile_archive_test.cc
        add(v, "d" + number + "/f");
    }
    std::vector<std::string> order = listing_order(v);
    ASSERT_EQ(order.size(), static_cast<size_t>(total));

    ASSERT_EQ(zv_link_pkg(&ctx, v.c_str()), 0);
    for (int i = 0; i < total; ++i) {
        const std::string &d = order[static_cast<size_t>(i)];
        ASSERT_TRUE(is_dir(links + "/" + d)) << d;
        if (i < 4096) {
            ASSERT_TRUE(is_symlink(links + "/" + d + "/f")) << i;
            ASSERT_EQ(link_target(links + "/" + d + "/f"), v + "/" + d + "/f") << i;
        } else {
            ASSERT_TRUE(list_dir(links + "/" + d).empty()) << i;
        }
    }
}

TEST_F(LinkFarm, RelinkTheLastListedVersionWins)
{
    std::string a = version("core", "tool", "1.0.0");
    std::string b = version("core", "tool", "2.0.0");
    add(a, "usr/bin/tool");
    add(b, "usr/bin/tool");
    add(a, "usr/bin/only-a");
    mkdirs(links + "/stale", 0700);
    ASSERT_EQ(::symlink("/gone", (links + "/stale/link").c_str()), 0);

    ASSERT_EQ(zv_relink_store(&ctx), 0);
    std::vector<std::string> order = listing_order(store + "/core/tool");
    ASSERT_EQ(order.size(), 2u);
    const std::string last = store + "/core/tool/" + order[1];
    EXPECT_EQ(tree(links), (Tree{"bin/", "bin/only-a -> " + a + "/usr/bin/only-a",
                                 "bin/tool -> " + last + "/usr/bin/tool", "usr/"}));
    EXPECT_EQ(owner_of(links + "/bin/tool"), 1000u);
}

TEST_F(LinkFarm, RelinkWalksEveryPackageAndFollowsNoStoreLink)
{
    add(version("core", "a", "1.0.0"), "bin/a");
    add(version("extra", "b", "0.1.0"), "usr/lib/b.so");
    add("/zarvane/elsewhere/c/c-3.0.0", "share/c");
    ASSERT_EQ(::symlink("/zarvane/elsewhere", (store + "/linked").c_str()), 0);
    add(store + "/.hidden/h/h-1.0.0", "bin/h");
    add(store, "core/a/stray-file");
    add(store, "plain-file");

    ASSERT_EQ(zv_relink_store(&ctx), 0);
    EXPECT_EQ(tree(links), (Tree{
                               "bin/",
                               "bin/a -> " + store + "/core/a/a-1.0.0/bin/a",
                               "lib/",
                               "lib/b.so -> " + store + "/extra/b/b-0.1.0/usr/lib/b.so",
                               "usr/",
                           }));
}

TEST_F(LinkFarm, RelinkWithoutStoreLeavesAnEmptyLinksDirectory)
{
    // Neither tree there.
    ASSERT_EQ(zv_relink_store(&ctx), 0);
    EXPECT_TRUE(is_dir(links));
    EXPECT_TRUE(list_dir(links).empty());

    // A links tree but no store.
    mkdirs(links + "/bin", 0700);
    ASSERT_EQ(::symlink("/gone", (links + "/bin/tool").c_str()), 0);
    ASSERT_EQ(zv_relink_store(&ctx), 0);
    EXPECT_TRUE(list_dir(links).empty());

    // A store without packages, and no links tree.
    ASSERT_EQ(::rmdir(links.c_str()), 0);
    mkdirs(store + "/core", 0700);
    ASSERT_EQ(zv_relink_store(&ctx), 0);
    EXPECT_TRUE(is_dir(links));
    EXPECT_TRUE(list_dir(links).empty());
}

TEST_F(LinkFarm, RelinkClearsHiddenEntriesOfTheLinksTree)
{
    add(version("core", "tool", "1.0.0"), "usr/bin/tool");
    mkdirs(links + "/etc", 0700);
    write_file(links + "/etc/.keep", "");
    write_file(links + "/.top", "");

    EXPECT_EQ(zv_relink_store(&ctx), 0);
    EXPECT_EQ(tree(links), (Tree{"bin/", "bin/tool -> " + store + "/core/tool/tool-1.0.0/usr/bin/tool",
                                 "usr/"}));
}

// What no removal can take (a mount point) stops the relink.
TEST_F(LinkFarm, RelinkStopsAtAnEntryThatCannotBeRemoved)
{
    add(version("core", "tool", "1.0.0"), "usr/bin/tool");
    mkdirs(links + "/etc", 0700);
    mount_tmpfs(links + "/etc/busy");
    write_file(links + "/etc/other", "");
    write_file(links + "/top", "");

    EXPECT_EQ(zv_relink_store(&ctx), -1);
    EXPECT_EQ(tree(links), (Tree{"etc/", "etc/busy/"}));
}

TEST_F(LinkFarm, RelinkFailures)
{
    // A store that is not a directory: the links tree is left empty.
    mkdirs(store.substr(0, store.rfind('/')), 0700);
    write_file(store, "not a directory");
    EXPECT_EQ(zv_relink_store(&ctx), -1);
    EXPECT_TRUE(is_dir(links));
    EXPECT_TRUE(list_dir(links).empty());
    ASSERT_EQ(::unlink(store.c_str()), 0);

    // Links that is a file cannot be opened as a tree: nothing changes.
    ASSERT_EQ(::rmdir(links.c_str()), 0);
    write_file(links, "file");
    EXPECT_EQ(zv_relink_store(&ctx), -1);
    EXPECT_EQ(read_file(links), "file");
    ASSERT_EQ(::unlink(links.c_str()), 0);

    // A version whose link must stand where another version made a
    // directory: one of the two cannot be linked, whatever the order.
    add(version("core", "a", "1.0.0"), "bin");
    add(version("core", "b", "1.0.0"), "usr/bin/b");
    EXPECT_EQ(zv_relink_store(&ctx), -1);
}

// Until its first commit the links tree is the user's, as zv_init_user
// gives it: a link the user plants there never takes root's links, or the
// removal of what stands at a link path, outside the tree.
TEST_F(LinkFarm, LinkPlantedByTheUserInTheLinksTreeIsNotFollowed)
{
    std::string v = version("core", "evil", "1.0.0");
    add(v, "etc/ld.so.preload", "mine");
    add(v, "etc/sub/inner", "mine");
    mkdirs("/tmp/etc", 0755);
    write_file("/tmp/etc/ld.so.preload", "system");
    mkdirs(links, 0700);
    ASSERT_EQ(::chown(links.c_str(), 1000, 1000), 0);
    let_user_reach_own_trees();
    plant_link_as_user("/tmp/etc", links + "/etc");

    EXPECT_EQ(zv_link_pkg(&ctx, v.c_str()), -1);
    EXPECT_EQ(tree("/tmp/etc"), Tree{"ld.so.preload"});
    EXPECT_EQ(read_file("/tmp/etc/ld.so.preload"), "system");
    EXPECT_EQ(link_target(links + "/etc"), "/tmp/etc");
}

// A links root that is itself a link takes nothing: linking fails at the
// first link, and relinking does not rebuild through it.
TEST_F(LinkFarm, LinksRootThatIsALinkTakesNothing)
{
    std::string v = version("core", "tool", "1.0.0");
    add(v, "usr/bin/tool");
    add(v, "top");
    mkdirs("/tmp/out", 0755);
    mkdirs(links.substr(0, links.rfind('/')), 0700);
    ASSERT_EQ(::symlink("/tmp/out", links.c_str()), 0);

    EXPECT_EQ(zv_link_pkg(&ctx, v.c_str()), -1);
    EXPECT_EQ(zv_relink_store(&ctx), -1);
    EXPECT_EQ(tree("/tmp/out"), Tree{});
    EXPECT_EQ(link_target(links), "/tmp/out");
}
