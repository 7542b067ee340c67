// Which repositories of a store hold a package.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/linkfarm_helpers.h"
#include "support/sandbox.h"
#include "zarvane.h"

using namespace zvtest;

namespace {

class RepoLookup : public ::testing::Test {
protected:
    zv_context ctx = user_context();
    // A copy taken when the fixture is built, after ctx, which must be declared first. It keeps
    // naming the user's store even when a test points ctx.store elsewhere.
    const std::string store = ctx.store;

    // Both lookups, checked against each other: the first of the list is
    // what zv_find_pkg_repo returns.
    std::vector<std::string> holders(const char *name)
    {
        zv_repo_list list = zv_find_pkg_repos(&ctx, name);
        // The names are copied into strings because the list is freed before they are returned.
        std::vector<std::string> names(list.repos, list.repos + list.count);
        if (list.count == 0) {
            EXPECT_EQ(list.repos, nullptr);
        }
        char *first = zv_find_pkg_repo(&ctx, name);
        if (names.empty()) {
            EXPECT_EQ(first, nullptr);
        } else {
            EXPECT_STREQ(first, names[0].c_str());
        }
        // The caller owns the returned string; when nothing was found this frees null, which does
        // nothing.
        std::free(first);
        zv_free_repo_list(&list);
        return names;
    }
};

} // namespace

TEST_F(RepoLookup, PackageInNoRepository)
{
    EXPECT_TRUE(holders("tool").empty()); // no store at all
    mkdirs(store + "/core/other", 0700);
    EXPECT_TRUE(holders("tool").empty());
}

TEST_F(RepoLookup, EveryHoldingRepositoryInListingOrder)
{
    for (const char *repo : {"core", "extra", "testing", "misc"})
        mkdirs(store + "/" + repo, 0700);
    mkdirs(store + "/core/tool", 0700);
    mkdirs(store + "/extra/tool", 0700);
    mkdirs(store + "/misc/tool", 0700);

    std::vector<std::string> expected;
    // Directory order depends on the file system, so the expected order is read from the store
    // itself. testing holds no tool and is left out, leaving three of the four.
    for (const std::string &repo : listing_order(store))
        if (repo != "testing")
            expected.push_back(repo);
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(holders("tool"), expected);
}

TEST_F(RepoLookup, HiddenRepositoriesAndPlainFilesDoNotCount)
{
    // This is a real package directory, so only the leading dot of its repository keeps it out.
    // The two files below stand where a package and a repository directory would be.
    mkdirs(store + "/.cache/tool", 0700);
    mkdirs(store + "/core", 0700);
    write_file(store + "/core/tool", "not a package directory");
    write_file(store + "/file", "");
    EXPECT_TRUE(holders("tool").empty());
}

// The user owns the store: a planted repository or package link names
// nothing (a repository link to /home would let root list what it holds).
TEST_F(RepoLookup, SymbolicLinksAreNotFollowed)
{
    // The link targets are real directories, so a lookup that followed links would report linked
    // and core as well.
    mkdirs("/zarvane/elsewhere/repo/tool", 0700);
    mkdirs("/zarvane/elsewhere/pkg", 0700);
    mkdirs(store + "/core", 0700);
    ASSERT_EQ(::symlink("/zarvane/elsewhere/repo", (store + "/linked").c_str()), 0);
    ASSERT_EQ(::symlink("/zarvane/elsewhere/pkg", (store + "/core/tool").c_str()), 0);
    // A link to nowhere is no package.
    mkdirs(store + "/broken", 0700);
    ASSERT_EQ(::symlink("/zarvane/none", (store + "/broken/tool").c_str()), 0);
    // The one true directory shows that the links are passed over without ending the search.
    mkdirs(store + "/real/tool", 0755);

    EXPECT_EQ(holders("tool"), (std::vector<std::string>{"real"}));
}

TEST_F(RepoLookup, ANameThatIsNotOneComponentMatchesNothing)
{
    // Joined to the path unchecked, these names would reach directories that exist: "../core"
    // leads back to core itself, and "tool/sub" to the directory made here.
    mkdirs(store + "/core/tool/sub", 0700);
    for (const char *name : {"", ".", "..", "tool/sub", "../core"})
        EXPECT_TRUE(holders(name).empty()) << '"' << name << '"';
    EXPECT_TRUE(holders(nullptr).empty());
}

TEST_F(RepoLookup, AStageContextSearchesTheStageStore)
{
    mkdirs(store + "/core/tool", 0700);
    ctx.staged = 1;
    // The user's store still holds core/tool, so the empty result shows that the search has moved.
    std::snprintf(ctx.store, sizeof ctx.store, "%s", "/zarvane/usr/stage/1000/store");
    EXPECT_TRUE(holders("tool").empty());
    mkdirs("/zarvane/usr/stage/1000/store/extra/tool", 0700);
    EXPECT_EQ(holders("tool"), (std::vector<std::string>{"extra"}));
}

TEST(RepoList, FreeingIsHarmlessOnEmptyReleasedAndNull)
{
    zv_repo_list list{nullptr, 0};
    zv_free_repo_list(&list);
    EXPECT_EQ(list.repos, nullptr);
    EXPECT_EQ(list.count, 0u);

    // An allocated array with no names is released too.
    list.repos = static_cast<char **>(std::malloc(sizeof(char *)));
    // With a count of 0 the array must still go, so release cannot depend on the count.
    zv_free_repo_list(&list);
    EXPECT_EQ(list.repos, nullptr);

    // The array and both names are separate heap allocations, because releasing the list releases
    // them all.
    list.repos = static_cast<char **>(std::malloc(2 * sizeof(char *)));
    list.repos[0] = ::strdup("core");
    list.repos[1] = ::strdup("extra");
    list.count = 2;
    zv_free_repo_list(&list);
    EXPECT_EQ(list.repos, nullptr);
    EXPECT_EQ(list.count, 0u);
    // The first release left null and 0, which is what makes a second one harmless.
    zv_free_repo_list(&list);
    zv_free_repo_list(nullptr);
}
