// The directory chain: paths in tree order cost only the steps that
// differ, any depth takes a fixed number of descriptors, and a climb that
// does not meet the directories it left starts over from the root.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/dir_chain.h"
#include "base/unique_fd.h"
#include "support/sandbox.h"

using namespace zvtest;

namespace {

int open_fds()
{
    int n = 0;
    DIR *dir = ::opendir("/proc/self/fd");
    while (dirent *e = ::readdir(dir))
        n += e->d_name[0] != '.';
    ::closedir(dir);
    return n;
}

ino_t inode_at(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

} // namespace

TEST(DirChain, WalksAnyDepthWithAFewDescriptors)
{
    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep += (i ? "/d" : "d") + std::to_string(i);
    mkdirs("/zarvane/t/" + deep + "/leaf");
    mkdirs("/zarvane/t/d0/d1/side");
    zv::UniqueFd root(::open("/zarvane/t", O_RDONLY | O_DIRECTORY));
    zv::DirChain chain(root.get());
    const int before = open_fds();
    EXPECT_EQ(inode_at(chain.dir(deep + "/leaf")), inode_of("/zarvane/t/" + deep + "/leaf"));
    EXPECT_LE(open_fds(), before + static_cast<int>(zv::DirChain::kOpenLevels) + 1);
    // Up a long way, then aside, then down again.
    EXPECT_EQ(inode_at(chain.dir("d0/d1/side")), inode_of("/zarvane/t/d0/d1/side"));
    EXPECT_EQ(inode_at(chain.dir("")), inode_of("/zarvane/t"));
    EXPECT_EQ(inode_at(chain.dir(deep)), inode_of("/zarvane/t/" + deep));
    EXPECT_LE(open_fds(), before + static_cast<int>(zv::DirChain::kOpenLevels) + 1);
    EXPECT_EQ(chain.dir("d0/missing"), -1);
    ASSERT_EQ(::symlink("d1", "/zarvane/t/d0/link"), 0);
    EXPECT_EQ(chain.dir("d0/link"), -1);
}

TEST(DirChain, AClimbThatMeetsAnotherDirectoryStartsOverFromTheRoot)
{
    std::string deep = "a";
    for (int i = 0; i < 40; ++i)
        deep += "/d" + std::to_string(i);
    mkdirs("/zarvane/t/" + deep);
    mkdirs("/zarvane/t/a/d0/d1/x");
    mkdirs("/zarvane/t/elsewhere");
    zv::UniqueFd root(::open("/zarvane/t", O_RDONLY | O_DIRECTORY));
    zv::DirChain chain(root.get());
    ASSERT_GE(chain.dir(deep), 0);
    // The open levels move away: ".." above them is no longer d1.
    ASSERT_EQ(::rename("/zarvane/t/a/d0/d1/d2", "/zarvane/t/elsewhere/d2"), 0);
    EXPECT_EQ(inode_at(chain.dir("a/d0/d1/x")), inode_of("/zarvane/t/a/d0/d1/x"));
}
