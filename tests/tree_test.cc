// Directory chains, tree removal and the hard-link mirror.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/sandbox.h"
#include "base/tree.h"
#include "domain/make_path.h"

namespace {

// Armed: the removal of an entry of this name first moves `moved_from` to
// `moved_to`, as another process could at that moment.
struct MoveDuringWalk {
    std::string trigger, moved_from, moved_to;
} g_move;

} // namespace

// Interposed for this binary, which links the library statically.
extern "C" int unlinkat(int dir, const char *path, int flags) noexcept
{
    using Fn = int (*)(int, const char *, int);
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "unlinkat"));
    if (!g_move.trigger.empty() && g_move.trigger == path) {
        g_move.trigger.clear();
        if (std::rename(g_move.moved_from.c_str(), g_move.moved_to.c_str()) != 0)
            std::abort();
    }
    return real(dir, path, flags);
}

using namespace zvtest;

TEST(MakePath, CreatesTheMissingChainOnly)
{
    mkdirs("/zarvane/a", 0755);
    ::umask(0);
    EXPECT_EQ(make_path("/zarvane/a/b/c", 0710), 0);
    EXPECT_EQ(mode_of("/zarvane/a"), 0755u);
    EXPECT_EQ(mode_of("/zarvane/a/b"), 0710u);
    EXPECT_EQ(mode_of("/zarvane/a/b/c"), 0710u);
    EXPECT_EQ(make_path("/zarvane/a/b/c", 0700), 0);
    EXPECT_EQ(mode_of("/zarvane/a/b/c"), 0710u);
    EXPECT_EQ(make_path("/zarvane/x/y/", 0700), 0);
    EXPECT_TRUE(is_dir("/zarvane/x/y"));
    ::umask(022);
}

TEST(MakePath, FileOnTheWayGivesEnotdir)
{
    mkdirs("/zarvane/a");
    write_file("/zarvane/a/b", "");
    errno = 0;
    EXPECT_EQ(make_path("/zarvane/a/b/c", 0700), -1);
    EXPECT_EQ(errno, ENOTDIR);
}

TEST(MakePath, LongPathIsCutAt4095Characters)
{
    // /zarvane/ then components of 100 characters: the 4095-character cut
    // falls inside the 41st component.
    std::string path = "/zarvane";
    const std::string part(99, 'd');
    while (path.size() < 4300)
        path += "/" + part;
    EXPECT_EQ(make_path(path.c_str(), 0700), 0);
    std::string cut = path.substr(0, 4095);
    EXPECT_TRUE(is_dir(cut));
    EXPECT_FALSE(exists(path.substr(0, 4096)));
}

TEST(RemoveTree, MissingPathOrFileRemovesNothing)
{
    EXPECT_EQ(zv_rmdir_recursive("/zarvane/none"), -1);
    EXPECT_EQ(errno, ENOENT);
    write_file("/zarvane/file", "x");
    EXPECT_EQ(zv_rmdir_recursive("/zarvane/file"), -1);
    EXPECT_TRUE(exists("/zarvane/file"));
}

TEST(RemoveTree, HiddenEntriesGoWithTheTree)
{
    mkdirs("/zarvane/t/x");
    mkdirs("/zarvane/t/.y/z");
    write_file("/zarvane/t/x/.hidden", "");
    write_file("/zarvane/t/x/plain", "");
    write_file("/zarvane/t/.y/z/f", "");
    write_file("/zarvane/t/.top", "");
    EXPECT_EQ(zv_rmdir_recursive("/zarvane/t"), 0);
    EXPECT_FALSE(exists("/zarvane/t"));
}

// An entry that cannot go (a mount point) keeps its directories; the rest
// goes all the same.
TEST(RemoveTree, AnEntryThatStaysKeepsItsDirectoriesAndTheRestGoes)
{
    mkdirs("/zarvane/t/x/busy");
    mkdirs("/zarvane/t/y/z");
    mount_tmpfs("/zarvane/t/x/busy");
    write_file("/zarvane/t/x/plain", "");
    write_file("/zarvane/t/y/z/f", "");
    write_file("/zarvane/t/top", "");
    EXPECT_EQ(zv_rmdir_recursive("/zarvane/t"), -1);
    EXPECT_EQ(tree("/zarvane/t"), (std::vector<std::string>{"x/", "x/busy/"}));
}

TEST(RemoveTree, SymbolicLinksAreRemovedNotFollowed)
{
    mkdirs("/zarvane/elsewhere/inner");
    write_file("/zarvane/elsewhere/inner/keep", "k");
    mkdirs("/zarvane/t");
    ASSERT_EQ(::symlink("/zarvane/elsewhere", "/zarvane/t/link"), 0);
    ASSERT_EQ(::symlink("/zarvane/elsewhere/inner/keep", "/zarvane/t/filelink"), 0);
    EXPECT_EQ(zv_rmdir_recursive("/zarvane/t"), 0);
    EXPECT_FALSE(exists("/zarvane/t"));
    EXPECT_EQ(read_file("/zarvane/elsewhere/inner/keep"), "k");
    // A top that is itself a link is not followed either.
    ASSERT_EQ(::symlink("/zarvane/elsewhere", "/zarvane/top"), 0);
    EXPECT_EQ(zv_rmdir_recursive("/zarvane/top"), -1);
    EXPECT_TRUE(exists("/zarvane/elsewhere/inner/keep"));
}

TEST(Mirror, MissingSourceIsEmptyAndFileSourceFails)
{
    mkdirs("/zarvane/dst");
    EXPECT_EQ(hardlink_tree("/zarvane/none", "/zarvane/dst"), 0);
    EXPECT_TRUE(list_dir("/zarvane/dst").empty());
    write_file("/zarvane/file", "");
    EXPECT_EQ(hardlink_tree("/zarvane/file", "/zarvane/dst"), -1);
    // A source that is a link is not mirrored, even to a directory; a
    // dangling one is not a missing source either.
    mkdirs("/zarvane/elsewhere");
    write_file("/zarvane/elsewhere/secret", "");
    ASSERT_EQ(::symlink("/zarvane/elsewhere", "/zarvane/linked"), 0);
    ASSERT_EQ(::symlink("/zarvane/gone", "/zarvane/dangling"), 0);
    EXPECT_EQ(hardlink_tree("/zarvane/linked", "/zarvane/dst"), -1);
    EXPECT_EQ(hardlink_tree("/zarvane/dangling", "/zarvane/dst"), -1);
    EXPECT_TRUE(list_dir("/zarvane/dst").empty());
}

TEST(Mirror, FilesShareInodesLinksKeepTargetsHiddenEntriesIncluded)
{
    mkdirs("/zarvane/src/sub");
    ::chmod("/zarvane/src/sub", 04750);
    write_file("/zarvane/src/sub/file", "data");
    write_file("/zarvane/src/.hidden", "h");
    ASSERT_EQ(::symlink("../relative/target", "/zarvane/src/link"), 0);
    mkdirs("/zarvane/dst");
    nlink_t before = links_of("/zarvane/src/sub/file");

    ASSERT_EQ(hardlink_tree("/zarvane/src", "/zarvane/dst"), 0);
    EXPECT_EQ(tree("/zarvane/dst"), (std::vector<std::string>{
                                        ".hidden", "link -> ../relative/target", "sub/", "sub/file"}));
    EXPECT_EQ(inode_of("/zarvane/dst/sub/file"), inode_of("/zarvane/src/sub/file"));
    EXPECT_EQ(links_of("/zarvane/src/sub/file"), before + 1);
    EXPECT_EQ(mode_of("/zarvane/dst/sub"), 0750u); // special bits dropped
}

TEST(Mirror, ExistingDestinationEntriesAreAccepted)
{
    mkdirs("/zarvane/src/sub");
    write_file("/zarvane/src/sub/file", "new");
    ASSERT_EQ(::symlink("target", "/zarvane/src/link"), 0);
    mkdirs("/zarvane/dst/sub");
    write_file("/zarvane/dst/sub/file", "old");
    write_file("/zarvane/dst/link", "a file where the link goes");
    ASSERT_EQ(hardlink_tree("/zarvane/src", "/zarvane/dst"), 0);
    EXPECT_EQ(read_file("/zarvane/dst/sub/file"), "old");
    EXPECT_EQ(read_file("/zarvane/dst/link"), "a file where the link goes");
}

TEST(Mirror, LinkPlantedInTheDestinationIsNotFollowed)
{
    mkdirs("/zarvane/src/sub");
    write_file("/zarvane/src/sub/file", "x");
    mkdirs("/zarvane/dst");
    mkdirs("/zarvane/victim");
    ASSERT_EQ(::symlink("/zarvane/victim", "/zarvane/dst/sub"), 0);
    EXPECT_EQ(hardlink_tree("/zarvane/src", "/zarvane/dst"), -1);
    EXPECT_TRUE(list_dir("/zarvane/victim").empty());
}

// A package's symbolic links live in the store: one the mirror cannot
// carry fails it, as a file does, rather than leaving a stage without it.
TEST(Mirror, ALinkThatCannotBeMadeFailsTheMirror)
{
    mkdirs("/zarvane/src");
    ASSERT_EQ(::symlink("libx.so.1.0.0", "/zarvane/src/libx.so.1"), 0);
    // Another file system refuses the hard link, and one without a free
    // inode the copy.
    mount_tmpfs("/zarvane/full", "nr_inodes=1");
    EXPECT_EQ(hardlink_tree("/zarvane/src", "/zarvane/full"), -1);
    ::umount2("/zarvane/full", 0);
}

TEST(Mirror, OtherFileSystemFails)
{
    mkdirs("/zarvane/src");
    write_file("/zarvane/src/file", "x");
    mount_tmpfs("/zarvane/other");
    EXPECT_EQ(hardlink_tree("/zarvane/src", "/zarvane/other"), -1);
    EXPECT_EQ(errno, EXDEV);
    ::umount2("/zarvane/other", 0);
}

// ------------------------------------------------------------------------
// Deep trees

// A chain of `depth` directories "d" below `top` with one file at its
// end, made relative to descriptors (its path is longer than a path may
// be).
static void make_chain(const std::string &top, int depth, const char *file)
{
    mkdirs(top);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(next, 0);
        ::close(fd);
        fd = next;
    }
    int f = ::openat(fd, file, O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
    ::close(fd);
}

// The depth of the chain of "d" directories below `top`, and whether the
// file is at its end.
static int chain_depth(const std::string &top, const char *file, bool &has_file)
{
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    int depth = 0;
    for (int next; fd >= 0 && (next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY)) >= 0; ++depth) {
        ::close(fd);
        fd = next;
    }
    struct stat st;
    has_file = fd >= 0 && ::fstatat(fd, file, &st, 0) == 0;
    if (fd >= 0)
        ::close(fd);
    return depth;
}

// Far deeper than the descriptors a process may hold open and than
// recursion would go on a small stack.
TEST(DeepTree, MirrorAndRemovalTakeAnyDepthWithFewDescriptors)
{
    make_chain("/zarvane/src", 3000, "leaf");
    mkdirs("/zarvane/dst");
    int status = run_in_child([] {
        struct rlimit fds{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &fds) != 0)
            return 10;
        if (hardlink_tree("/zarvane/src", "/zarvane/dst") != 0)
            return 11;
        if (zv_rmdir_recursive("/zarvane/src") != 0)
            return 12;
        return 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_FALSE(exists("/zarvane/src"));
    bool has_file = false;
    EXPECT_EQ(chain_depth("/zarvane/dst", "leaf", has_file), 3000);
    EXPECT_TRUE(has_file);
}

// A directory that the walk closed and later reopens through ".." is
// moved out of the tree meanwhile: the walk stops instead of working in
// the directory it now leads to.
TEST(DeepTree, DirectoryMovedDuringAWalkStopsIt)
{
    make_chain("/zarvane/t", 40, "leaf");
    // What the walk would remove next if it took the moved directory's
    // new parent for the tree's: an empty directory of the same name.
    mkdirs("/zarvane/outside/d");
    // The fifth level leaves the tree while the walk is at the bottom.
    g_move = {"leaf", "/zarvane/t/d/d/d/d/d", "/zarvane/outside/moved"};
    EXPECT_EQ(zv_rmdir_recursive("/zarvane/t"), -1);
    EXPECT_TRUE(g_move.trigger.empty());
    EXPECT_TRUE(is_dir("/zarvane/outside/d"));
    EXPECT_TRUE(is_dir("/zarvane/outside/moved"));
    EXPECT_TRUE(is_dir("/zarvane/t/d/d/d/d"));
}
