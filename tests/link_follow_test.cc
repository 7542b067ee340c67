// The spare's links tree following a relink change by change, while the
// relink still works in the live tree: whatever lag the follower has
// behind the live tree, it ends where the live tree ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/unique_fd.h"
#include "istoreutils/link_changes.h"
#include "support/sandbox.h"
#include "transaction/tree_sync.h"

using namespace zvtest;
using zv::LinkChange;

namespace {

const std::string kLive = "/tmp/live";
const std::string kSpare = "/tmp/spare";

zv::UniqueFd open_dir(const std::string &path)
{
    return zv::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// One step of a relink in the live tree, with the changes it tells.
struct Step {
    std::function<void()> act;
    std::vector<LinkChange> told;
};

LinkChange removed(const char *rel) { return {LinkChange::Kind::Removed, rel}; }
LinkChange dir(const char *rel) { return {LinkChange::Kind::Dir, rel}; }
LinkChange link(const char *rel) { return {LinkChange::Kind::Link, rel}; }

void make_link(const std::string &rel, const char *target)
{
    ASSERT_EQ(::symlink(target, (kLive + "/" + rel).c_str()), 0) << rel;
}

void remove(const std::string &rel, bool directory)
{
    ASSERT_EQ(::unlinkat(AT_FDCWD, (kLive + "/" + rel).c_str(), directory ? AT_REMOVEDIR : 0), 0)
        << rel;
}

// A directory with a link goes and is made again with another link under
// the same name, then a link goes and a directory takes its name.
std::vector<Step> steps()
{
    return {
        {[] { mkdirs(kLive + "/d"); make_link("d/x", "/v1/x"); }, {dir("d"), link("d/x")}},
        {[] { remove("d/x", false); remove("d", true); }, {removed("d/x"), removed("d")}},
        {[] { mkdirs(kLive + "/d"); make_link("d/y", "/v2/y"); }, {dir("d"), link("d/y")}},
        {[] { make_link("e", "/v1/e"); }, {link("e")}},
        {[] { remove("e", false); mkdirs(kLive + "/e"); make_link("e/z", "/v2/z"); },
         {removed("e"), dir("e"), link("e/z")}},
    };
}

} // namespace

// `lag`: how many steps the live tree is ahead of the follower when it
// applies a step's changes (0: each as soon as it is told; past the
// number of steps: all of them after the relink, as the sequential pass).
TEST(LinkFollow, EndsAsTheLiveTreeWhateverItsLag)
{
    const std::vector<Step> all = steps();
    for (std::size_t lag : {0u, 1u, 2u, 99u}) {
        SCOPED_TRACE("lag " + std::to_string(lag));
        mkdirs(kLive);
        mkdirs(kSpare);
        {
            zv::UniqueFd live = open_dir(kLive), spare = open_dir(kSpare);
            zv::txn::LinkChangeFollower follower(live.get(), spare.get(), true);
            std::size_t applied = 0;
            auto apply_up_to = [&](std::size_t end) {
                for (; applied < end; ++applied)
                    for (const LinkChange &change : all[applied].told)
                        EXPECT_TRUE(follower.apply(change)) << change.rel;
            };
            for (std::size_t i = 0; i < all.size(); ++i) {
                all[i].act();
                if (i + 1 > lag)
                    apply_up_to(i + 1 - lag);
            }
            apply_up_to(all.size());
        }
        EXPECT_EQ(tree(kSpare), tree(kLive));
        EXPECT_EQ(tree(kSpare),
                  (std::vector<std::string>{"d/", "d/y -> /v2/y", "e/", "e/z -> /v2/z"}));
        ASSERT_EQ(std::system(("rm -rf " + kLive + " " + kSpare).c_str()), 0);
    }
}

// After the relink, a link whose directory is missing in the live tree
// cannot be carried: the sequential pass fails (and the spare is dropped)
// where a follower passes it over.
TEST(LinkFollow, AMissingDirectoryFailsOnlyTheSequentialPass)
{
    mkdirs(kLive);
    mkdirs(kSpare + "/d");
    zv::UniqueFd live = open_dir(kLive), spare = open_dir(kSpare);
    EXPECT_FALSE(zv::txn::apply_link_changes(live.get(), spare.get(), {link("d/x")}));
    zv::txn::LinkChangeFollower follower(live.get(), spare.get(), true);
    EXPECT_TRUE(follower.apply(link("d/x")));
}
