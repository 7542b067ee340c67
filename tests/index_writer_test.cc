// Rebuilding an index file from the store tree.
#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <dlfcn.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "istoreutils/index_writer.h"
#include "support/index_helpers.h"
#include "support/sandbox.h"
#include "zarvane.h"

using namespace zvtest;

namespace {

// Makes the next renameat fail, to reach the path where the finished file
// cannot take its name.
bool g_fail_rename = false;

} // namespace

extern "C" int renameat(int old_dir, const char *old_name, int new_dir, const char *new_name) noexcept
{
    if (g_fail_rename) {
        g_fail_rename = false;
        errno = EIO;
        return -1;
    }
    using Real = int (*)(int, const char *, int, const char *);
    static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat"));
    return real(old_dir, old_name, new_dir, new_name);
}

namespace {

const std::string kIndex = "/zarvane/usr/index/1000";
const std::string kStore = "/zarvane/usr/store/1000";

// The first name a listing of `dir` returns, hidden names skipped.
std::string first_listed(const std::string &dir)
{
    std::string first;
    DIR *d = ::opendir(dir.c_str());
    while (struct dirent *e = d ? ::readdir(d) : nullptr) {
        if (e->d_name[0] != '.') {
            first = e->d_name;
            break;
        }
    }
    if (d)
        ::closedir(d);
    return first;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class RebuildIndex : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdirs(kIndex, 0700);
        mkdirs(kStore, 0700);
        zv_init_live_context(&ctx_, ZV_SCOPE_USR, 1000);
    }

    // Rebuilds within one minute and returns the name of the file it
    // wrote: the minute's name, with the suffix that an earlier file of
    // that minute made it take. The result goes to rc_.
    std::string rebuild(const zv_context &ctx)
    {
        std::string name = in_one_minute([&] { rc_ = zv_rebuild_index(&ctx); });
        std::string current = std::string(ctx.index) + "/current";
        return rc_ == 0 && is_symlink(current) ? link_target(current) : name;
    }
    std::string rebuild() { return rebuild(ctx_); }

    // Index files in the directory (everything but `current`).
    static std::vector<std::string> index_files(const std::string &dir = kIndex)
    {
        std::vector<std::string> names = list_dir(dir);
        std::erase(names, "current");
        return names;
    }

    zv_context ctx_;
    int rc_ = -2;
};

TEST_F(RebuildIndex, EmptyStoreGivesThreeLinesOwnedByTheUid)
{
    ::umask(022);
    std::string name = rebuild();
    ASSERT_EQ(rc_, 0);
    EXPECT_EQ(index_files(), std::vector<std::string>{name});
    EXPECT_EQ(read_file(kIndex + "/" + name), "uid = 1000\nlisted = 0\n\n");
    EXPECT_EQ(mode_of(kIndex + "/" + name), 0600u);
    EXPECT_EQ(owner_of(kIndex + "/" + name), 1000u);
    ASSERT_TRUE(is_symlink(kIndex + "/current"));
    EXPECT_EQ(link_target(kIndex + "/current"), name);
    EXPECT_EQ(owner_of(kIndex + "/current"), 1000u); // the link itself
    EXPECT_EQ(read_file(kIndex + "/current"), "uid = 1000\nlisted = 0\n\n");
}

TEST_F(RebuildIndex, UidIsWrittenSigned)
{
    ctx_.uid = 3000000000u;
    std::string name = rebuild();
    ASSERT_EQ(rc_, 0);
    EXPECT_EQ(read_file(kIndex + "/" + name), "uid = -1294967296\nlisted = 0\n\n");
    EXPECT_EQ(owner_of(kIndex + "/" + name), 3000000000u);
}

TEST_F(RebuildIndex, VersionTextFromTheFirstListedEntry)
{
    const std::string tail70(70, 'v');
    struct Case {
        std::vector<std::string> entries; // in package directory foo
        std::string version;              // "" : whichever entry is listed first
    } cases[] = {
        {{"foo-1.2.3"}, "1.2.3"},
        {{"foobar-9"}, "ar-9"}, // dropped by count, not compared
        {{"foo-"}, "unknown"},
        {{"fo"}, "unknown"},
        {{}, "unknown"},
        {{".hidden-1.0.0", "foo-2.0.0"}, "2.0.0"},
        {{"foo-" + tail70}, tail70.substr(0, 63)},
        {{"foo-1.0.0", "foo-2.0.0"}, ""},
    };
    for (const Case &c : cases) {
        std::filesystem::remove_all(kStore + "/main");
        mkdirs(kStore + "/main/foo", 0700);
        for (const std::string &entry : c.entries)
            mkdirs(kStore + "/main/foo/" + entry, 0700);
        std::string version = c.version;
        if (version.empty())
            version = first_listed(kStore + "/main/foo").substr(4);
        std::string name = rebuild();
        ASSERT_EQ(rc_, 0);
        EXPECT_EQ(read_file(kIndex + "/" + name),
                  "uid = 1000\nlisted = 1\n\nmain::foo::" + version + "\n")
            << "first entry " << (c.entries.empty() ? "(none)" : c.entries[0]);
    }
}

TEST_F(RebuildIndex, VersionEntryNeedNotBeADirectory)
{
    mkdirs(kStore + "/main/foo", 0700);
    write_file(kStore + "/main/foo/foo-3.0.0", "");
    std::string name = rebuild();
    EXPECT_EQ(read_file(kIndex + "/" + name), "uid = 1000\nlisted = 1\n\nmain::foo::3.0.0\n");
}

TEST_F(RebuildIndex, FilesAndLinksAtTheRepositoryAndPackageLevels)
{
    mkdirs(kStore + "/main/foo/foo-1.2.3", 0700);
    write_file(kStore + "/README", "a file at the repository level");
    write_file(kStore + "/main/notes", "a file at the package level");
    mkdirs(kStore + "/.hidden/pkg/pkg-1.0.0", 0700);
    mkdirs(kStore + "/main/.pkg/.pkg-1.0.0", 0700);
    mkdirs("/zarvane/elsewhere/repo2/baz/baz-1.0.0", 0700);
    mkdirs("/zarvane/elsewhere/qux/qux-0.1.0", 0700);
    ASSERT_EQ(::symlink("/zarvane/elsewhere/repo2", (kStore + "/linked").c_str()), 0);
    ASSERT_EQ(::symlink("/zarvane/elsewhere/qux", (kStore + "/main/qux").c_str()), 0);
    ASSERT_EQ(::symlink("/zarvane/nowhere", (kStore + "/dangling").c_str()), 0);
    ASSERT_EQ(::symlink("/zarvane/elsewhere/repo2/baz/baz-1.0.0/x", (kStore + "/main/deadpkg").c_str()), 0);

    std::string name = rebuild();
    ASSERT_EQ(rc_, 0);
    std::vector<std::string> lines = lines_of(read_file(kIndex + "/" + name));
    // A link at either level is not followed: the user who owns the store
    // may have planted it.
    EXPECT_EQ(lines, (std::vector<std::string>{"uid = 1000", "listed = 1", "", "main::foo::1.2.3"}));
}

TEST_F(RebuildIndex, RebuildsInOneMinuteEachLeaveAFileOfTheirOwn)
{
    std::string name = in_one_minute([&] {
        std::filesystem::remove_all(kStore + "/main");
        EXPECT_EQ(zv_rebuild_index(&ctx_), 0);
        mkdirs(kStore + "/main/foo/foo-1.0.0", 0700);
        EXPECT_EQ(zv_rebuild_index(&ctx_), 0);
        mkdirs(kStore + "/main/bar/bar-2.0.0", 0700);
        EXPECT_EQ(zv_rebuild_index(&ctx_), 0);
    });
    EXPECT_EQ(index_files(), (std::vector<std::string>{name, name + ".2", name + ".3"}));
    EXPECT_EQ(read_file(kIndex + "/" + name), "uid = 1000\nlisted = 0\n\n");
    EXPECT_EQ(read_file(kIndex + "/" + name + ".2"), "uid = 1000\nlisted = 1\n\nmain::foo::1.0.0\n");
    EXPECT_EQ(link_target(kIndex + "/current"), name + ".3");
}

TEST_F(RebuildIndex, StageRebuildLeavesAHardLinkedLiveFileUnchanged)
{
    // A stage-like context: its index holds the live file by hard link.
    const std::string stage = "/zarvane/usr/stage/1000";
    zv_context staged = ctx_;
    std::snprintf(staged.index, sizeof staged.index, "%s/index", stage.c_str());
    std::snprintf(staged.store, sizeof staged.store, "%s/store", stage.c_str());
    staged.staged = 1;
    std::string live_content;
    std::string name = in_one_minute([&] {
        std::filesystem::remove_all(stage);
        mkdirs(stage + "/index", 0700);
        mkdirs(stage + "/store/main/new/new-2.0.0", 0700);
        EXPECT_EQ(zv_rebuild_index(&ctx_), 0);
        std::string live = kIndex + "/" + index_name_now();
        live_content = read_file(live);
        EXPECT_EQ(::link(live.c_str(), (stage + "/index/" + index_name_now()).c_str()), 0);
        EXPECT_EQ(zv_rebuild_index(&staged), 0);
    });
    // The stage's file takes a name of its own beside the live one's.
    EXPECT_EQ(read_file(kIndex + "/" + name), live_content);
    EXPECT_EQ(live_content, "uid = 1000\nlisted = 0\n\n");
    EXPECT_EQ(links_of(kIndex + "/" + name), 2u);
    EXPECT_EQ(read_file(stage + "/index/" + name + ".2"), "uid = 1000\nlisted = 1\n\nmain::new::2.0.0\n");
    EXPECT_EQ(link_target(stage + "/index/current"), name + ".2");
}

TEST_F(RebuildIndex, CurrentMovesFromAnOlderFile)
{
    write_file(kIndex + "/index-01_01_2000@00:00", "uid = 1000\nlisted = 0\n\n", 0600);
    ASSERT_EQ(::symlink("index-01_01_2000@00:00", (kIndex + "/current").c_str()), 0);
    std::string name = rebuild();
    ASSERT_EQ(rc_, 0);
    EXPECT_EQ(link_target(kIndex + "/current"), name);
    EXPECT_TRUE(exists(kIndex + "/index-01_01_2000@00:00")); // older files stay
}

TEST_F(RebuildIndex, FailuresBeforeAnythingIsWritten)
{
    EXPECT_EQ(zv_rebuild_index(nullptr), -1);

    zv_context no_store = ctx_;
    std::snprintf(no_store.store, sizeof no_store.store, "/zarvane/none");
    EXPECT_EQ(zv_rebuild_index(&no_store), -1);
    EXPECT_TRUE(list_dir(kIndex).empty());

    zv_context no_index = ctx_;
    std::snprintf(no_index.index, sizeof no_index.index, "/zarvane/none");
    EXPECT_EQ(zv_rebuild_index(&no_index), -1);
    EXPECT_FALSE(exists("/zarvane/none"));

    // An index directory reached through a link is refused.
    ASSERT_EQ(::symlink(kIndex.c_str(), "/zarvane/index-link"), 0);
    zv_context via_link = ctx_;
    std::snprintf(via_link.index, sizeof via_link.index, "/zarvane/index-link");
    EXPECT_EQ(zv_rebuild_index(&via_link), -1);
    EXPECT_TRUE(list_dir(kIndex).empty());
}

TEST_F(RebuildIndex, ADirectoryInPlaceOfTheFileOrOfCurrent)
{
    // The file's name is taken by a directory: the file takes the next
    // name, and the directory stays.
    std::string name = in_one_minute([&] {
        std::filesystem::remove_all(kIndex);
        mkdirs(kIndex + "/" + index_name_now() + "/inner", 0700);
        rc_ = zv_rebuild_index(&ctx_);
    });
    EXPECT_EQ(rc_, 0);
    EXPECT_TRUE(is_dir(kIndex + "/" + name + "/inner"));
    EXPECT_EQ(link_target(kIndex + "/current"), name + ".2");

    // `current` is a directory: the file is complete, the link is not made.
    name = in_one_minute([&] {
        std::filesystem::remove_all(kIndex);
        mkdirs(kIndex + "/current", 0700);
        rc_ = zv_rebuild_index(&ctx_);
    });
    EXPECT_EQ(rc_, -1);
    EXPECT_EQ(read_file(kIndex + "/" + name), "uid = 1000\nlisted = 0\n\n");
    EXPECT_TRUE(is_dir(kIndex + "/current"));
}

TEST_F(RebuildIndex, FailedWritesAreReportedAndCurrentStays)
{
    // Package lines of about 2.6 KB: on a one-page file system they fit
    // once but not twice, and about 5 KB never fit. The index directory
    // lies on that file system, the store does not.
    struct Case {
        int packages;
        bool lines_written;
    } cases[] = {{40, true}, {80, false}};
    for (const Case &c : cases) {
        std::filesystem::remove_all(kStore);
        for (int i = 0; i < c.packages; ++i) {
            std::string pkg = "package-with-a-long-name-" + std::to_string(1000 + i);
            mkdirs(kStore + "/main/" + pkg + "/" + pkg + "-1.0.0", 0700);
        }
        mount_tmpfs(kIndex, "size=4k");
        ASSERT_EQ(::symlink("index-older", (kIndex + "/current").c_str()), 0);
        std::string name = rebuild();
        EXPECT_EQ(rc_, -1) << c.packages;
        EXPECT_EQ(link_target(kIndex + "/current"), "index-older");
        // The timestamped file holds package lines without a header; no
        // temporary file is left.
        EXPECT_EQ(list_dir(kIndex), (std::vector<std::string>{"current", name}));
        std::string text = read_file(kIndex + "/" + name);
        EXPECT_EQ(text.rfind("main::package-with-a-long-name-", 0), 0u);
        if (c.lines_written) {
            EXPECT_EQ(lines_of(text).size(), static_cast<size_t>(c.packages));
        }
        ::umount2(kIndex.c_str(), MNT_DETACH);
    }
}

TEST_F(RebuildIndex, FailedRenameIsReportedAndCurrentStays)
{
    std::string name = in_one_minute([&] {
        std::filesystem::remove_all(kIndex);
        mkdirs(kIndex, 0700);
        g_fail_rename = true;
        rc_ = zv_rebuild_index(&ctx_);
        g_fail_rename = false;
    });
    EXPECT_EQ(rc_, -1);
    EXPECT_EQ(list_dir(kIndex), std::vector<std::string>{name});
    EXPECT_EQ(read_file(kIndex + "/" + name), ""); // lines only, no header
}

} // namespace

namespace {

// The rebuild from the previous index: the lines of the packages a
// change touched are made again, every other line is kept where it was.
TEST_F(RebuildIndex, FromThePreviousIndexOnlyTouchedLinesChange)
{
    const std::string base = "main::a::1.0.0\nmain::b::1.0.0\nmain::c::1.0.0\nother::x::1.0.0\n";
    using Touched = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char *what;
        std::vector<std::string> store; // REPO/NAME/VERSION-DIR
        Touched touched;
        std::string body;
    } cases[] = {
        {"nothing touched", {}, {}, base},
        {"a removal",
         {"main/a/a-1.0.0", "main/c/c-1.0.0", "other/x/x-1.0.0"},
         {{"main", "b"}},
         "main::a::1.0.0\nmain::c::1.0.0\nother::x::1.0.0\n"},
        {"an update in place",
         {"main/a/a-1.0.0", "main/b/b-2.0.0", "main/c/c-1.0.0", "other/x/x-1.0.0"},
         {{"main", "b"}},
         "main::a::1.0.0\nmain::b::2.0.0\nmain::c::1.0.0\nother::x::1.0.0\n"},
        {"a new package after its repository's last line and before the next, which changes",
         {"main/a/a-1.0.0", "main/b/b-1.0.0", "main/c/c-1.0.0", "main/d/d-1.0.0",
          "other/x/x-2.0.0"},
         {{"other", "x"}, {"main", "d"}},
         "main::a::1.0.0\nmain::b::1.0.0\nmain::c::1.0.0\nmain::d::1.0.0\nother::x::2.0.0\n"},
        {"the last of a repository replaced by a new one",
         {"main/a/a-1.0.0", "main/b/b-1.0.0", "main/d/d-1.0.0", "other/x/x-1.0.0"},
         {{"main", "c"}, {"main", "d"}},
         "main::a::1.0.0\nmain::b::1.0.0\nmain::d::1.0.0\nother::x::1.0.0\n"},
        {"new repositories at the end, in order",
         {"main/a/a-1.0.0", "main/b/b-1.0.0", "main/c/c-1.0.0", "other/x/x-1.0.0",
          "zed/z/z-1.0.0", "new/n/n-1.0.0", "other/y/y-1.0.0"},
         {{"zed", "z"}, {"new", "n"}, {"other", "y"}},
         base + "other::y::1.0.0\nnew::n::1.0.0\nzed::z::1.0.0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(kStore);
        mkdirs(kStore, 0700);
        for (const std::string &dir : c.store)
            mkdirs(kStore + "/" + dir, 0700);
        std::string name = rebuild();
        ASSERT_EQ(rc_, 0);
        // The previous index as a change left it, in an order of its own.
        write_file(kIndex + "/" + name, "uid = 1000\nlisted = 4\n\n" + base);
        std::string digest;
        in_one_minute([&] {
            rc_ = rebuild_index_from(&ctx_, current_index_digest(kIndex.c_str()), c.touched, digest);
        });
        ASSERT_EQ(rc_, 0);
        const std::string written = read_file(kIndex + "/current");
        EXPECT_EQ(written, "uid = 1000\nlisted = " + std::to_string(lines_of(c.body).size()) +
                               "\n\n" + c.body);
        EXPECT_EQ(digest, current_index_digest(kIndex.c_str()));
    }
}

} // namespace
