// Layout constants, live contexts and zv_mkdir.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/sandbox.h"
#include "zarvane.h"

// Checks the fixed directory table, the paths a live context derives from scope and uid, and the
// creation of single directories from that same table. The mkdir tests work on the real /zarvane
// paths and capture output, so silence on success and the exact error text are checked along with
// the return value.
TEST(LayoutConstants, PathsAndModes)
{
    struct {
        const zv_dir &dir;
        const char *path;
        int mode;
    } cases[] = {
        {zv_root, "/zarvane", 0755},          {zv_sys, "/zarvane/sys", 0755},
        {zv_sys_index, "/zarvane/sys/index", 0755}, {zv_sys_store, "/zarvane/sys/store", 0755},
        {zv_usr, "/zarvane/usr", 0755},       {zv_usr_index, "/zarvane/usr/index", 0755},
        {zv_usr_store, "/zarvane/usr/store", 0755},
    };
    for (auto &c : cases) {
        EXPECT_STREQ(c.dir.path, c.path);
        EXPECT_EQ(c.dir.mode, c.mode) << c.path;
    }
}

TEST(LiveContext, UserSystemAndUnknownScopes)
{
    // The same context is filled again by the later calls, so each must overwrite what the
    // previous scope left behind.
    static zv_context ctx;
    ASSERT_EQ(zv_init_live_context(&ctx, ZV_SCOPE_USR, 1000), 0);
    EXPECT_STREQ(ctx.root, "/zarvane");
    EXPECT_STREQ(ctx.index, "/zarvane/usr/index/1000");
    EXPECT_STREQ(ctx.store, "/zarvane/usr/store/1000");
    EXPECT_STREQ(ctx.links, "/zarvane/usr/links/1000");
    EXPECT_EQ(ctx.uid, 1000u);
    EXPECT_EQ(ctx.staged, 0);
    EXPECT_EQ(ctx.lock_fd, -1);
    EXPECT_EQ(ctx.scope, ZV_SCOPE_USR);

    // The largest 32-bit uid must be printed unsigned; a signed conversion would end the path in
    // -1.
    ASSERT_EQ(zv_init_live_context(&ctx, ZV_SCOPE_USR, 4294967295u), 0);
    EXPECT_STREQ(ctx.index, "/zarvane/usr/index/4294967295");

    // System paths carry no uid component, yet the caller's uid is still recorded.
    ASSERT_EQ(zv_init_live_context(&ctx, ZV_SCOPE_SYS, 1234), 0);
    EXPECT_STREQ(ctx.index, "/zarvane/sys/index");
    EXPECT_STREQ(ctx.store, "/zarvane/sys/store");
    EXPECT_STREQ(ctx.links, "/zarvane/sys/links");
    EXPECT_EQ(ctx.uid, 1234u);

    // 7 matches neither scope: the call fails and empties the system paths set just before, so no
    // stale path stays usable.
    EXPECT_EQ(zv_init_live_context(&ctx, 7, 1000), -1);
    EXPECT_STREQ(ctx.index, "");
    EXPECT_STREQ(ctx.store, "");
    EXPECT_STREQ(ctx.links, "");
    EXPECT_EQ(zv_init_live_context(nullptr, ZV_SCOPE_USR, 1000), -1);
}

TEST(Mkdir, CreatesOneDirectoryWithItsModeWhateverTheUmask)
{
    ::umask(077);
    auto c = zvtest::capture([] {
        EXPECT_EQ(zv_mkdir(&zv_root), 0); // the tmpfs root already exists
        EXPECT_EQ(zv_mkdir(&zv_usr), 0);
        EXPECT_EQ(zv_mkdir(&zv_usr_index), 0);
        // Repeating the call on an existing directory must succeed silently.
        EXPECT_EQ(zv_mkdir(&zv_usr_index), 0);
    });
    EXPECT_EQ(c.out + c.err, "");
    // Under umask 077 a plain mkdir with 0755 would leave 0700, so 0755 here shows the umask does
    // not decide the final mode.
    EXPECT_EQ(zvtest::mode_of("/zarvane/usr"), 0755u);
    EXPECT_EQ(zvtest::mode_of("/zarvane/usr/index"), 0755u);
    ::umask(022);
}

TEST(Mkdir, ExistingFileIsSuccessAndParentsAreNeverMade)
{
    // A regular file takes the directory's name, so success below means only that the name exists,
    // not that it is a directory.
    zvtest::write_file("/zarvane/usr", "");
    auto c = zvtest::capture([] { EXPECT_EQ(zv_mkdir(&zv_usr), 0); });
    EXPECT_EQ(c.err, "");
    ::unlink("/zarvane/usr");
    // With usr gone, creating usr/index lacks its parent and fails with ENOENT.
    c = zvtest::capture([] { EXPECT_EQ(zv_mkdir(&zv_usr_index), -1); });
    EXPECT_EQ(c.err, "libzarvane: mkdir: No such file or directory\n");
    EXPECT_FALSE(zvtest::exists("/zarvane/usr"));
}
