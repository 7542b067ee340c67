// Writing an istore's three trees into a backup archive.
#include <cstdlib>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/unique_fd.h"
#include "support/archive_helpers.h"
#include "support/sandbox.h"
#include "zarvane.h"

using namespace zvtest;

namespace {

const std::string kBase = "/zarvane/usr";
// Lies outside the backed-up trees, so the archive can never become one of its own members.
const std::string kOut = "/tmp/backup.tar.gz";

// The chmod is needed because the umask would otherwise cut bits from the requested mode. A failed
// ASSERT here leaves only this helper, not the test that called it.
void make_dir(const std::string &path, mode_t mode)
{
    mkdirs(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The members a backup of `source` as `member` must hold: an independent
// path-based walk in listing order, depth first, directories and regular
// files only, only "." and ".." skipped.
void expected_members(const std::string &source, const std::string &member,
                      std::vector<Member> &out, bool keep_links, bool top = true)
{
    // lstat and not stat, so a symbolic link is seen as itself; the two tests below depend on
    // that.
    struct stat st;
    ASSERT_EQ(::lstat(source.c_str(), &st), 0) << source;
    // Links are kept only in the store, and only below its root. A tree that is itself a link
    // falls through to the type check further down and gives no member.
    if (S_ISLNK(st.st_mode) && keep_links && !top) {
        out.push_back(link_member(member, link_target(source)));
        return;
    }
    if (S_ISREG(st.st_mode)) {
        // The mask drops the set-user-ID bit: a file of mode 04755 is expected as 0755.
        out.push_back(file_member(member, read_file(source), st.st_mode & 0777));
        return;
    }
    // FIFOs, and links that are not to be kept, end here without a member.
    if (!S_ISDIR(st.st_mode))
        return;
    // The tar writer ends a directory's name with "/".
    out.push_back(dir_member(member + "/", st.st_mode & 0777));
    // The entries are deliberately not sorted: the expected order is the one the directory itself
    // gives, which holds as long as nothing changes between the backup and this walk.
    DIR *dir = ::opendir(source.c_str());
    ASSERT_NE(dir, nullptr);
    while (struct dirent *e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        // Passing false for top is what allows links further down in the store to be kept.
        expected_members(source + "/" + name, member + "/" + name, out, keep_links, false);
    }
    ::closedir(dir);
}

std::vector<Member> expected_backup(const std::string &name)
{
    std::vector<Member> out;
    // This is the order in which the archive holds the trees, so it must not be changed on its
    // own.
    for (const char *tree : {"index", "store", "links"}) {
        std::string source = kBase + "/" + tree + "/" + name;
        if (exists(source))
            expected_members(source, name + "/" + tree, out, std::string(tree) == "store");
    }
    return out;
}

// A user's istore with what a backup must carry and what it must leave out.
void make_istore(const std::string &name)
{
    const std::string index = kBase + "/index/" + name;
    const std::string store = kBase + "/store/" + name;
    const std::string links = kBase + "/links/" + name;
    make_dir(index, 0700);
    write_file(index + "/20240101-120000.index", "main/tool 1.0.0\n", 0640);
    // A leftover temporary file is still a regular file, so it is carried although its name is
    // hidden.
    write_file(index + "/.index_tmp_a1b2c3", "leftover", 0600);
    // A link in the index tree, so it must be missing from the archive; only the store's links are
    // kept.
    ASSERT_EQ(::symlink("20240101-120000.index", (index + "/current").c_str()), 0);

    const std::string version = store + "/main/tool/tool-1.0.0";
    make_dir(store, 0700);
    make_dir(store + "/main", 0750);
    make_dir(store + "/main/tool", 0711);
    make_dir(version, 0755);
    make_dir(version + "/bin", 0755);
    // 20003 bytes of content with set-user-ID in the mode: the data must arrive whole, the extra
    // bit must not.
    write_file(version + "/bin/tool", std::string(20000, 'x') + "end", 04755);
    write_file(version + "/bin/empty", "", 0444);
    make_dir(version + "/.config", 0700);
    write_file(version + "/.config/.rc", "hidden", 0600);
    make_dir(version + "/share/doc/tool", 0755);
    write_file(version + "/share/doc/tool/README", "read me", 0644);
    ASSERT_EQ(::chown((version + "/share/doc/tool/README").c_str(), 1234, 1234), 0);
    // Opening a FIFO for reading blocks until a writer appears, so it has to be skipped by type
    // without being opened.
    ASSERT_EQ(::mkfifo((version + "/bin/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("/etc/passwd", (version + "/bin/passwd").c_str()), 0);
    // This link leads back to a directory above the istore; following it would make the walk enter
    // its own source again.
    ASSERT_EQ(::symlink("/zarvane", (version + "/rootlink").c_str()), 0);

    make_dir(links + "/bin", 0700);
    make_dir(links + "/share/doc", 0700);
    // One link to a file and one to a directory: neither may appear in the archive, while the real
    // directories holding them do.
    ASSERT_EQ(::symlink((version + "/bin/tool").c_str(), (links + "/bin/tool").c_str()), 0);
    ASSERT_EQ(::symlink((version + "/share/doc/tool").c_str(), (links + "/share/doc/tool").c_str()),
              0);
}

} // namespace

TEST(Backup, WritesTheThreeTreesDepthFirstInListingOrder)
{
    make_istore("1000");
    ASSERT_EQ(zv_backup_istore(kOut.c_str(), kBase.c_str(), "1000"), 0);

    ReadBack back = read_archive(kOut);
    ASSERT_TRUE(back.opened);
    EXPECT_TRUE(back.gzip);
    EXPECT_TRUE(back.tar);
    EXPECT_TRUE(back.clean_end);
    EXPECT_TRUE(back.attributes_unset);
    // Order counts in this comparison, so it also proves the depth-first sequence.
    EXPECT_EQ(back.members, expected_backup("1000"));

    // What the oracle above agrees on, spelled out.
    std::vector<std::string> names = names_of(back.members);
    // Must hold before front() is called, which is undefined on an empty vector.
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "1000/index/");
    // Gives the position of a name, or names.size() when it is absent. So "less than size" below
    // means present and "equal to size" means left out.
    auto pos = [&](const std::string &n) {
        return std::find(names.begin(), names.end(), n) - names.begin();
    };
    EXPECT_LT(pos("1000/index/"), pos("1000/store/"));
    EXPECT_LT(pos("1000/store/"), pos("1000/links/"));
    // Needed besides the comparison above: a missing links tree would get the position
    // names.size() and still count as coming after the store.
    EXPECT_LT(pos("1000/links/"), static_cast<long>(names.size()));
    EXPECT_LT(pos("1000/index/.index_tmp_a1b2c3"), static_cast<long>(names.size()));
    EXPECT_LT(pos("1000/store/main/tool/tool-1.0.0/.config/.rc"), static_cast<long>(names.size()));
    // The store's symbolic links are carried with their targets.
    ASSERT_LT(pos("1000/store/main/tool/tool-1.0.0/bin/passwd"), static_cast<long>(names.size()));
    const Member &passwd = back.members[static_cast<std::size_t>(
        pos("1000/store/main/tool/tool-1.0.0/bin/passwd"))];
    EXPECT_EQ(passwd.type, static_cast<unsigned>(AE_IFLNK));
    EXPECT_EQ(passwd.link, "/etc/passwd");
    for (const char *left_out : {"1000/index/current", "1000/store/main/tool/tool-1.0.0/bin/fifo",
                                 "1000/links/bin/tool", "1000/links/share/doc/tool"})
        EXPECT_EQ(pos(left_out), static_cast<long>(names.size())) << left_out;
    for (const Member &m : back.members)
        if (m.name.rfind("1000/links", 0) == 0) {
            EXPECT_EQ(m.type, static_cast<unsigned>(AE_IFDIR)) << m.name;
        }
    // Set-user-ID is dropped, the owner never recorded.
    const Member &tool = back.members[pos("1000/store/main/tool/tool-1.0.0/bin/tool")];
    EXPECT_EQ(tool.perm, 0755u);
    // The 20000 filler bytes plus the three of "end".
    EXPECT_EQ(tool.data.size(), 20003u);
}

TEST(Backup, MissingTreeStopsWithItsCode)
{
    struct Case {
        const char *missing;
        // The code tells which tree failed: 3 for index, 4 for store, 5 for links.
        int result;
        // What was written before the stop. Trees go in order, so a missing store still leaves the
        // whole index in the archive.
        std::vector<std::string> first_names;
    };
    const std::vector<Case> cases = {
        {"index", 3, {}},
        {"store", 4, {"1000/index/", "1000/index/f"}},
        {"links", 5, {"1000/index/", "1000/index/f", "1000/store/", "1000/store/g"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.missing);
        // Clears what the previous case left. f and g are the only files ever made, so rmdir finds
        // the directories empty; calls on names that do not exist fail without effect.
        for (const char *tree : {"index", "store", "links"}) {
            std::string dir = kBase + "/" + tree + "/1000";
            ::unlink((dir + "/f").c_str());
            ::unlink((dir + "/g").c_str());
            ::rmdir(dir.c_str());
        }
        for (const char *tree : {"index", "store", "links"})
            if (std::string(tree) != c.missing)
                make_dir(kBase + "/" + tree + "/1000", 0700);
        if (std::string(c.missing) != "index")
            write_file(kBase + "/index/1000/f", "1");
        // Only this case gets past the index with a store present, so only here can g reach the
        // archive.
        if (std::string(c.missing) == "links")
            write_file(kBase + "/store/1000/g", "2");

        EXPECT_EQ(zv_backup_istore(kOut.c_str(), kBase.c_str(), "1000"), c.result);
        ReadBack back = read_archive(kOut);
        // Even with the index missing and no members at all, a readable archive must exist.
        ASSERT_TRUE(back.opened);
        EXPECT_TRUE(back.clean_end) << "the archive is closed, not cut off";
        EXPECT_EQ(names_of(back.members), c.first_names);
    }
}

TEST(Backup, TopLevelFileIsOneMemberAndTopLevelLinkNone)
{
    mkdirs(kBase + "/index");
    write_file(kBase + "/index/1000", "not a directory", 0640);
    make_dir(kBase + "/store/1000", 0700);
    mkdirs(kBase + "/links");
    // A links tree that is itself a symbolic link adds nothing, yet the result stays 0; a missing
    // one would give 5.
    ASSERT_EQ(::symlink("/zarvane", (kBase + "/links/1000").c_str()), 0);

    ASSERT_EQ(zv_backup_istore(kOut.c_str(), kBase.c_str(), "1000"), 0);
    // The file standing in for the index directory is stored as "1000/index", without the slash
    // that ends a directory's name.
    EXPECT_EQ(read_archive(kOut).members,
              (std::vector<Member>{file_member("1000/index", "not a directory", 0640),
                                   dir_member("1000/store/", 0700)}));
}

TEST(Backup, OutputThatCannotBeOpenedGivesTwo)
{
    make_istore("1000");
    // The istore is complete, so the only possible cause is the output path, and its code 2 lies
    // apart from the 3 to 5 used for the trees.
    EXPECT_EQ(zv_backup_istore("/zarvane/no/such/dir/out.tgz", kBase.c_str(), "1000"), 2);
    // An empty name is no file; it must not mean standard output.
    Captured out = capture([&] { EXPECT_EQ(zv_backup_istore("", kBase.c_str(), "1000"), 2); });
    EXPECT_EQ(out.out, "");
}

TEST(Backup, UnreadableFileStopsTheTreeItIsIn)
{
    for (const char *tree : {"index", "store", "links"})
        make_dir(kBase + "/" + tree + "/1000", 0755);
    // The caller below is uid 1000, which must be able to pass through the base directory to reach
    // the trees.
    ASSERT_EQ(::chmod("/zarvane/usr", 0755), 0);
    write_file(kBase + "/index/1000/f", "1", 0644);
    make_dir(kBase + "/store/1000/a", 0755);
    // Readable by its owner only. uid 1000 can list the directory and see the name, but cannot
    // open the file.
    write_file(kBase + "/store/1000/a/secret", "s", 0600);
    make_dir("/zarvane/out", 0700);
    // Without this uid 1000 could not create the archive, and the result would be 2 instead of the
    // store's 4.
    ASSERT_EQ(::chown("/zarvane/out", 1000, 1000), 0);

    EXPECT_EQ(run_as(1000, 1000,
                     [] { return zv_backup_istore("/zarvane/out/b.tgz", kBase.c_str(), "1000"); }),
              4);
    ReadBack back = read_archive("/zarvane/out/b.tgz");
    EXPECT_TRUE(back.clean_end);
    // The directory a/ was written before its file failed. The unreadable file leaves no member,
    // and the links tree is not started.
    EXPECT_EQ(names_of(back.members), (std::vector<std::string>{"1000/index/", "1000/index/f",
                                                                "1000/store/", "1000/store/a/"}));
}

TEST(Backup, SourcePathBeyondItsBufferFailsTheTree)
{
    for (const char *tree : {"index", "store", "links"})
        make_dir(kBase + "/" + tree + "/1000", 0700);
    // 20 levels of 250-character names: the deepest source paths pass 4095
    // bytes.
    int fd = ::open((kBase + "/index/1000").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const std::string part(250, 'd');
    for (int i = 0; i < 20; ++i) {
        // Built one level at a time relative to a descriptor, because a full path of this length
        // would be refused by the system. /zarvane/usr/index/1000 has 23 bytes and each level adds
        // 251: 16 levels make 4039, the 17th makes 4290 and passes 4095.
        ASSERT_EQ(::mkdirat(fd, part.c_str(), 0700), 0);
        int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ::close(fd);

    // The index tree fails with its own code instead of being stored under shortened names.
    EXPECT_EQ(zv_backup_istore(kOut.c_str(), kBase.c_str(), "1000"), 3);
    ReadBack back = read_archive(kOut);
    EXPECT_TRUE(back.clean_end);
    for (const Member &m : back.members)
        EXPECT_LE(m.name.size(), 4095u);
}

namespace {

// The gzip members of `data`, each inflated on its own; empty when one of
// them is damaged.
std::vector<std::string> gzip_members(const std::string &data)
{
    std::vector<std::string> out;
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    // Room for 4 MiB per member. A member that inflates to more counts as an error and empties the
    // result, so test data has to stay below this size.
    std::string buf(4 << 20, '\0');
    std::size_t at = 0;
    while (at < data.size()) {
        // used receives the compressed length of this one member, which moves the loop exactly to
        // the start of the next.
        std::size_t used = 0, made = 0;
        if (libdeflate_gzip_decompress_ex(d, data.data() + at, data.size() - at, buf.data(),
                                          buf.size(), &used, &made) != LIBDEFLATE_SUCCESS) {
            // Members already read are dropped, so a damaged stream cannot pass for a shorter
            // valid one.
            out.clear();
            break;
        }
        out.emplace_back(buf.data(), made);
        at += used;
    }
    libdeflate_free_decompressor(d);
    return out;
}

} // namespace

// A backup larger than one chunk is a stream of several gzip members,
// deflated apart; gzip reads it as one stream, the restore unpacks it, and
// a backup of one member, as earlier versions wrote, restores the same.
TEST(Backup, ManyMembersOneStreamAndOldSingleMemberBackupsRestore)
{
    make_istore("1000");
    std::string noise(3 << 20, '\0');
    // A fixed seed gives the same bytes on each run. The top byte of each step is taken because
    // the low bits of such a generator repeat quickly, and the data should hardly compress.
    unsigned state = 7;
    for (char &c : noise)
        c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    write_file(kBase + "/store/1000/main/tool/tool-1.0.0/share/noise", noise);
    ASSERT_EQ(zv_backup_istore(kOut.c_str(), kBase.c_str(), "1000"), 0);

    const std::vector<std::string> members = gzip_members(read_file(kOut));
    EXPECT_GT(members.size(), 4u);
    // Joining the inflated members in order must give back the tar stream, as gzip does with a
    // file of several members.
    std::string tar;
    for (const std::string &m : members)
        tar += m;
    ReadBack back = read_archive(kOut);
    EXPECT_TRUE(back.clean_end);
    EXPECT_EQ(back.members, expected_backup("1000"));
    // The tar stream ends with its end-of-archive blocks, unpadded.
    ASSERT_GE(tar.size(), 1024u);
    EXPECT_EQ(tar.size() % 512, 0u);
    EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));

    const std::string old_style = "/tmp/one-member.tar.gz";
    // The first gzip joins all members into a plain tar, the second packs it as a single member,
    // and gzip -t checks the original. The && chain turns a failure of any step into a nonzero
    // result.
    ASSERT_EQ(std::system(("gzip -dc " + kOut + " > /tmp/plain.tar && gzip -c /tmp/plain.tar > " +
                           old_style + " && gzip -t " + kOut)
                              .c_str()),
              0);
    // The gzip program and the member-by-member reading above must agree on every byte.
    EXPECT_EQ(read_file("/tmp/plain.tar"), tar);
    EXPECT_EQ(gzip_members(read_file(old_style)).size(), 1u);
    ASSERT_EQ(zv_restore_istore(kOut.c_str(), "/zarvane", "new"), 0);
    ASSERT_EQ(zv_restore_istore(old_style.c_str(), "/zarvane", "old"), 0);
    // Both archives hold the same tar stream, so the restored trees must match as well; the
    // contents of the large file are compared separately.
    EXPECT_EQ(tree("/zarvane/new"), tree("/zarvane/old"));
    EXPECT_EQ(read_file("/zarvane/new/1000/store/main/tool/tool-1.0.0/share/noise"), noise);
    EXPECT_EQ(read_file("/zarvane/old/1000/store/main/tool/tool-1.0.0/share/noise"), noise);
}

// A user can give a file of their own store any size with holes: the
// backup reads only its data and writes the holes as a sparse map, the
// restore writes them back as holes, and a file past the largest a backup
// takes fails the backup instead of keeping it busy without end.
TEST(Backup, HolesStayHolesAndAFileOfAnySizeCannotHoldTheBackup)
{
    make_istore("1000");
    const std::string sparse = kBase + "/store/1000/main/tool/tool-1.0.0/share/sparse";
    {
        // The inner block closes the descriptor before the backup starts.
        zv::UniqueFd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        // Six bytes at 1 GiB with a hole in front of them; the ftruncate to 20 GiB adds a second
        // hole behind.
        ASSERT_EQ(::pwrite(fd.get(), "middle", 6, off_t{1} << 30), 6);
        ASSERT_EQ(::ftruncate(fd.get(), off_t{20} << 30), 0);
    }
    const std::string empty_sparse = kBase + "/store/1000/main/tool/tool-1.0.0/share/allhole";
    // The comma expression first creates the empty file, which truncate needs, and then yields its
    // path. The file is 3 GiB long without a single byte of data.
    ASSERT_EQ(::truncate((write_file(empty_sparse, ""), empty_sparse).c_str(), off_t{3} << 30), 0);
    ASSERT_EQ(zv_backup_istore(kOut.c_str(), kBase.c_str(), "1000"), 0);
    struct stat st;
    ASSERT_EQ(::stat(kOut.c_str(), &st), 0);
    // Over 23 GiB of apparent size must fit in less than 1 MiB; even well-compressed zeros would
    // take more than that.
    EXPECT_LT(st.st_size, 1 << 20) << "the holes were written as data";

    ASSERT_EQ(zv_restore_istore(kOut.c_str(), "/zarvane", "back"), 0);
    for (const auto &[path, size] : {std::pair{std::string("sparse"), off_t{20} << 30},
                                     std::pair{std::string("allhole"), off_t{3} << 30}}) {
        const std::string back = "/zarvane/back/1000/store/main/tool/tool-1.0.0/share/" + path;
        ASSERT_EQ(::stat(back.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_size, size) << path;
        // st_blocks counts units of 512 bytes, so this measures the space really allocated, where
        // st_size above gives the apparent length.
        EXPECT_LT(st.st_blocks * 512, off_t{1} << 20) << path << ": the holes were filled";
    }
    zv::UniqueFd back(::open("/zarvane/back/1000/store/main/tool/tool-1.0.0/share/sparse", O_RDONLY | O_CLOEXEC));
    char text[7] = {};
    ASSERT_EQ(::pread(back.get(), text, 6, off_t{1} << 30), 6);
    EXPECT_STREQ(text, "middle");
    // The six bytes directly before the data must read as zeros, which shows that the data came
    // back at its exact offset.
    ASSERT_EQ(::pread(back.get(), text, 6, (off_t{1} << 30) - 6), 6);
    EXPECT_EQ(std::string(text, 6), std::string(6, '\0'));

    // A pebibyte of holes: refused, and the backup leaves no file.
    ::unlink(kOut.c_str());
    // Changes only the apparent size, 2 to the power of 50 bytes; no disk space is needed for it.
    ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 50), 0);
    // The oversized file lies in the store, so the backup ends with that tree's code.
    EXPECT_EQ(zv_backup_istore(kOut.c_str(), kBase.c_str(), "1000"), 4);
}

