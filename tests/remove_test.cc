// Removing a package: its links (live context only), every version of it
// in the store, and its line in the index.
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "domain/results.h"
#include "support/linkfarm_helpers.h"
#include "support/planted_link_helpers.h"
#include "support/sandbox.h"
#include "support/txn_helpers.h"
#include "zarvane.h"

using namespace zvtest;

namespace {

// A user istore holding core/tool-1.0.0 and core/other-1.0.0, linked.
class Remove : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_user_istore();
        install_by_hand(live, "core", "tool", "1.0.0",
                        {{"usr/bin/tool", "tool"}, {"etc/tool.conf", "conf"},
                         {"usr/share/tool/a/b", "deep"}});
        install_by_hand(live, "core", "other", "1.0.0", {{"usr/bin/other", "other"}});
    }

    std::string store = live_context().store;
    std::string links = live_context().links;
    zv_context live = live_context();
};

} // namespace

TEST_F(Remove, LiveRemovalTakesLinksStoreAndIndexLine)
{
    EXPECT_EQ(zv_remove_pkg(&live, "tool", "core"), zv::kRemoveOk);
    EXPECT_FALSE(exists(store + "/core/tool"));
    EXPECT_EQ(current_index(live.index), (std::vector<std::string>{"core::other::1.0.0"}));
    // Links go, the directories of the links tree stay.
    EXPECT_EQ(tree(links), (std::vector<std::string>{
                               "bin/",
                               "bin/other -> " + store + "/core/other/other-1.0.0/usr/bin/other",
                               "etc/", "share/", "share/tool/", "share/tool/a/", "usr/"}));
}

TEST_F(Remove, BadNamesAndMissingPackagesTouchNothing)
{
    write_file(store + "/core/plain", "not a directory");
    const IstoreState before = istore_state(live);
    struct Case {
        const char *name;
        const char *repo;
    } cases[] = {
        {"", "core"},     {"tool", ""},      {"..", "core"},    {"tool", ".."},
        {".", "core"},    {"tool", "."},     {"core/tool", "core"}, {"tool", "core/.."},
        {"missing", "core"}, {"tool", "nope"}, {"plain", "core"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zv_remove_pkg(&live, c.name, c.repo), zv::kRemoveNotInstalled)
            << c.name << " in " << c.repo;
        EXPECT_EQ(istore_state(live), before) << c.name << " in " << c.repo;
    }
    EXPECT_EQ(zv_remove_pkg(nullptr, "tool", "core"), zv::kRemoveNotInstalled);
    EXPECT_EQ(zv_remove_pkg(&live, nullptr, "core"), zv::kRemoveNotInstalled);
    EXPECT_EQ(zv_remove_pkg(&live, "tool", nullptr), zv::kRemoveNotInstalled);
}

TEST_F(Remove, PackageWithOnlyHiddenEntriesIsNotInstalled)
{
    mkdirs(store + "/core/ghost/.partial", 0700);
    write_file(store + "/core/ghost/.note", "");
    const IstoreState before = istore_state(live);
    EXPECT_EQ(zv_remove_pkg(&live, "ghost", "core"), zv::kRemoveNotInstalled);
    EXPECT_EQ(istore_state(live), before);
}

TEST_F(Remove, HiddenEntriesGoWithThePackage)
{
    mkdirs(store + "/core/tool/tool-1.0.0/usr/share/doc/tool", 0700);
    write_file(store + "/core/tool/tool-1.0.0/usr/share/doc/tool/.keep", "");
    write_file(store + "/core/tool/.keep", "");
    EXPECT_EQ(zv_remove_pkg(&live, "tool", "core"), zv::kRemoveOk);
    EXPECT_FALSE(exists(store + "/core/tool"));
    EXPECT_FALSE(exists(links + "/bin/tool"));
    EXPECT_TRUE(is_symlink(links + "/bin/other"));
    EXPECT_EQ(current_index(live.index), (std::vector<std::string>{"core::other::1.0.0"}));
}

// What no removal can take (a mount point) keeps the package directory,
// and the index stays as it was.
TEST_F(Remove, AnEntryThatStaysKeepsThePackageDirectoryAndTheIndex)
{
    mount_tmpfs(store + "/core/tool/tool-1.0.0/busy");
    const std::vector<std::string> index = current_index(live.index);
    EXPECT_EQ(zv_remove_pkg(&live, "tool", "core"), zv::kRemoveDirFailed);
    EXPECT_EQ(current_index(live.index), index);
    EXPECT_TRUE(is_dir(store + "/core/tool/tool-1.0.0/busy"));
    EXPECT_FALSE(exists(store + "/core/tool/tool-1.0.0/usr"));
    EXPECT_FALSE(exists(links + "/bin/tool"));
    EXPECT_TRUE(is_symlink(links + "/bin/other"));
}

TEST_F(Remove, TwoVersionsAreDeletedButOnlyTheFirstListedLosesItsLinks)
{
    add_version(store, "core", "tool", "2.0.0", {{"usr/bin/tool", "two"}, {"usr/bin/tool2", "2"}});
    add_version(store, "core", "tool", "3.0.0", {{"usr/bin/tool3", "3"}});
    ASSERT_EQ(zv_relink_store(&live), 0);
    const std::vector<std::string> order = listing_order(store + "/core/tool");
    ASSERT_EQ(order.size(), 3u);
    const std::string first = order[0];

    EXPECT_EQ(zv_remove_pkg(&live, "tool", "core"), zv::kRemoveOk);
    EXPECT_FALSE(exists(store + "/core/tool"));
    // Each file of the other versions keeps its link unless the first
    // version has a file at the same link path.
    struct Link {
        const char *path;
        std::vector<std::string> versions; // those holding a file there
    } files[] = {{"bin/tool", {"tool-1.0.0", "tool-2.0.0"}},
                 {"bin/tool2", {"tool-2.0.0"}},
                 {"bin/tool3", {"tool-3.0.0"}},
                 {"etc/tool.conf", {"tool-1.0.0"}}};
    for (const Link &l : files) {
        bool in_first = std::find(l.versions.begin(), l.versions.end(), first) != l.versions.end();
        EXPECT_EQ(is_symlink(links + "/" + l.path), !in_first) << l.path << ", first " << first;
    }
    EXPECT_TRUE(is_symlink(links + "/bin/other"));
}

TEST_F(Remove, StageRemovalLeavesTheLinksTreeAsItWas)
{
    zv_context stage;
    ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), zv::kTxnOk);
    const std::vector<std::string> stage_links = tree(stage.links);
    const std::vector<std::string> live_links = tree(links);
    EXPECT_EQ(zv_remove_pkg(&stage, "tool", "core"), zv::kRemoveOk);
    EXPECT_EQ(tree(stage.links), stage_links);
    EXPECT_EQ(tree(links), live_links);
    EXPECT_FALSE(exists(std::string(stage.store) + "/core/tool"));
    EXPECT_TRUE(is_dir(store + "/core/tool/tool-1.0.0"));
    EXPECT_EQ(current_index(stage.index), (std::vector<std::string>{"core::other::1.0.0"}));
    EXPECT_EQ(zv_commit_transaction(&stage), zv::kTxnOk);
    EXPECT_FALSE(exists(links + "/bin/tool"));
    EXPECT_FALSE(exists(store + "/core/tool"));
}

TEST_F(Remove, FailedIndexRebuildGives3)
{
    // A directory standing at `current` keeps the link from being made.
    const std::string index = live.index;
    ASSERT_EQ(::unlink((index + "/current").c_str()), 0);
    mkdirs(index + "/current", 0700);
    EXPECT_EQ(zv_remove_pkg(&live, "tool", "core"), zv::kRemoveIndexFailed);
    EXPECT_FALSE(exists(store + "/core/tool"));
}

// The store and links trees belong to the user: links planted in them
// never lead the removal outside.
TEST_F(Remove, PlantedLinksAreNotFollowed)
{
    mkdirs("/tmp/victim/bin", 0755);
    write_file("/tmp/victim/bin/tool", "precious");
    write_file("/tmp/victim/keep", "precious");
    // The links tree's bin directory swapped for a link to elsewhere.
    ASSERT_EQ(std::system(("rm -rf " + links + "/bin").c_str()), 0);
    ASSERT_EQ(::symlink("/tmp/victim/bin", (links + "/bin").c_str()), 0);
    // A version subdirectory that is a link to elsewhere.
    ASSERT_EQ(::symlink("/tmp/victim", (store + "/core/tool/tool-1.0.0/share").c_str()), 0);
    EXPECT_EQ(zv_remove_pkg(&live, "tool", "core"), zv::kRemoveOk);
    EXPECT_EQ(read_file("/tmp/victim/bin/tool"), "precious");
    EXPECT_EQ(read_file("/tmp/victim/keep"), "precious");
    EXPECT_FALSE(exists(links + "/etc/tool.conf"));

    // A package directory, or a repository, that is a link is not removed
    // through.
    mkdirs("/tmp/victim/pkg/pkg-1.0.0", 0755);
    ASSERT_EQ(::symlink("/tmp/victim/pkg", (store + "/core/pkg").c_str()), 0);
    ASSERT_EQ(::symlink("/tmp/victim", (store + "/linked").c_str()), 0);
    EXPECT_EQ(zv_remove_pkg(&live, "pkg", "core"), zv::kRemoveNotInstalled);
    EXPECT_EQ(zv_remove_pkg(&live, "pkg", "linked"), zv::kRemoveNotInstalled);
    EXPECT_TRUE(is_dir("/tmp/victim/pkg/pkg-1.0.0"));
}

// A stage's store stands in the user's stage directory: swapped for a link
// to a store-like tree elsewhere, it is not removed through.
TEST_F(Remove, StageStoreSwappedForALinkDeletesNothingOutside)
{
    zv_context stage;
    ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), zv::kTxnOk);
    mkdirs("/tmp/victim/core/tool/tool-1.0.0", 0755);
    write_file("/tmp/victim/core/tool/tool-1.0.0/keep", "precious");
    let_user_reach_own_trees();
    swap_for_link_as_user(stage.store, "/tmp/victim");

    EXPECT_EQ(zv_remove_pkg(&stage, "tool", "core"), zv::kRemoveNotInstalled);
    EXPECT_EQ(read_file("/tmp/victim/core/tool/tool-1.0.0/keep"), "precious");
    EXPECT_EQ(zv_abort_transaction(&stage), zv::kTxnOk);
    EXPECT_EQ(read_file("/tmp/victim/core/tool/tool-1.0.0/keep"), "precious");
}

TEST_F(Remove, LinksRootThatIsALinkIsNotWalkedThrough)
{
    // The links root is never followed either: the package still goes, and
    // nothing is removed through the link.
    ASSERT_EQ(::rename(links.c_str(), "/zarvane/real-links"), 0);
    ASSERT_EQ(::symlink("/zarvane/real-links", links.c_str()), 0);
    EXPECT_EQ(zv_remove_pkg(&live, "tool", "core"), zv::kRemoveOk);
    EXPECT_FALSE(exists(store + "/core/tool"));
    EXPECT_TRUE(is_symlink("/zarvane/real-links/bin/tool"));
}
