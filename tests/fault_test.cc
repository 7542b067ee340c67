// Faults while writing: every write that installation, index rebuild,
// commit and backup make is failed in turn, with EIO, with ENOSPC and as a
// short write, and the disk fills up for real on a small tmpfs. Each
// operation gives its documented result; nothing reports success when its
// data did not all reach the disk; and a following abort or removal leaves
// the istore as it was.
//
// The calls are interposed in this binary (the library is linked into it
// statically, and libarchive's writes resolve here too). Writes are
// counted on regular files only, so the test's own output never counts.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <filesystem>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/archive_helpers.h"
#include "support/hostile_helpers.h"
#include "support/package_helpers.h"
#include "support/sandbox.h"
#include "support/txn_helpers.h"
#include "zarvane.h"

using namespace zvtest;

namespace zvtest {
void PrintTo(const IstoreState &s, std::ostream *os) { *os << "\n" << describe(s); }
} // namespace zvtest

namespace {

enum class Fault { Eio, Enospc, Short };

const char *name_of(Fault f)
{
    return f == Fault::Eio ? "EIO" : f == Fault::Enospc ? "ENOSPC" : "short write";
}

// The armed fault: the `nth` call of the family `call` ("write", "rename"
// or "sync") fails, and so do the `extra` calls of that family after it.
struct Injector {
    const char *call = nullptr;
    long nth = 0;
    long extra = 0;
    Fault fault = Fault::Eio;
    long seen = 0;
    bool hit = false;
    std::string hit_path; // the file a failed write went to
    bool paused = false;  // calls pass and are not counted
};
Injector g_fault;

// Lets the calls of a step that is not under test pass uncounted.
void pause_faults() { g_fault.paused = true; }
void resume_faults() { g_fault.paused = false; }

template <class Fn>
Fn real(const char *name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

bool fires(const char *call)
{
    if (!g_fault.call || g_fault.paused || std::strcmp(g_fault.call, call) != 0)
        return false;
    ++g_fault.seen;
    if (g_fault.seen < g_fault.nth || g_fault.seen > g_fault.nth + g_fault.extra)
        return false;
    g_fault.hit = true;
    return true;
}

std::string path_of_fd(int fd)
{
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

int failure(Fault f)
{
    errno = f == Fault::Enospc ? ENOSPC : EIO;
    return -1;
}

} // namespace

extern "C" {

ssize_t write(int fd, const void *buf, size_t count)
{
    static auto fn = real<ssize_t (*)(int, const void *, size_t)>("write");
    struct stat st;
    if (fd > 2 && g_fault.call && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        fires("write")) {
        g_fault.hit_path = path_of_fd(fd);
        if (g_fault.fault == Fault::Short)
            return fn(fd, buf, count / 2);
        return failure(g_fault.fault);
    }
    return fn(fd, buf, count);
}

int rename(const char *from, const char *to) noexcept
{
    static auto fn = real<int (*)(const char *, const char *)>("rename");
    return fires("rename") ? failure(g_fault.fault) : fn(from, to);
}

int fsync(int fd)
{
    static auto fn = real<int (*)(int)>("fsync");
    return fires("sync") ? failure(Fault::Eio) : fn(fd);
}

int syncfs(int fd) noexcept
{
    static auto fn = real<int (*)(int)>("syncfs");
    return fires("sync") ? failure(Fault::Eio) : fn(fd);
}

} // extern "C"

namespace {

const std::string kArchive = "/tmp/tool.tar.gz";

// What an istore publishes: its store, its index, and the links of its
// links tree. Links-tree directories are left out: removal never removes
// them, even when it leaves them empty.
IstoreState published(const zv_context &ctx)
{
    IstoreState s = istore_state(ctx);
    std::erase_if(s.links, [](const std::string &e) { return e.back() == '/'; });
    return s;
}

std::string incompressible(std::size_t size)
{
    std::mt19937 gen(5);
    std::string data(size, '\0');
    for (char &c : data)
        c = static_cast<char>(gen());
    return data;
}

// Sweeps a fault over every call of a family that `run` makes: the first
// call, then the second, and so on until a run makes fewer calls than the
// fault's place. `run` checks its own case. Returns how many cases ran.
template <class Fn>
int sweep(const char *call, Fault fault, Fn run, long extra = 0)
{
    int cases = 0;
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE(std::string(call) + " #" + std::to_string(nth) + " fails with " +
                     name_of(fault));
        g_fault = Injector{};
        g_fault.call = call;
        g_fault.nth = nth;
        g_fault.extra = extra;
        g_fault.fault = fault;
        run();
        bool hit = g_fault.hit;
        g_fault = Injector{};
        if (!hit)
            return cases;
        ++cases;
        if (::testing::Test::HasFatalFailure() || nth > 1000)
            return cases;
    }
}

class Faults : public ::testing::Test {
public:
    void SetUp() override
    {
        saved_umask_ = ::umask(022);
        make_user_istore();
        live = live_context();
        install_by_hand(live, "core", "base", "1.0.0", {{"bin/base", "base"}});
        write_package(kArchive,
                      {manifest_member("tool", "1.0.0", "core"),
                       dir_member("tool-1.0.0/files/bin", 0755),
                       file_member("tool-1.0.0/files/bin/tool", incompressible(20000), 0755),
                       file_member("tool-1.0.0/files/share/doc/tool/README", "read me")});
        before = published(live);
    }
    void TearDown() override
    {
        g_fault = Injector{};
        ::umask(saved_umask_);
        std::printf("%s: %d fault cases, %d states lost\n",
                    ::testing::UnitTest::GetInstance()->current_test_info()->name(), cases,
                    lost);
    }

    // The result documented for an installation whose write to `path`
    // failed: the manifest copy, the store, or the index.
    static int install_result_for(const std::string &path)
    {
        if (path.rfind("/tmp/zvpkg_manifest_", 0) == 0)
            return 2;
        if (path.find("/index/") != std::string::npos)
            return 4;
        return 3;
    }

    // Counts a lost state when the live istore is not as it was.
    void expect_unchanged(const char *after)
    {
        IstoreState now = published(live);
        if (now != before)
            ++lost;
        EXPECT_EQ(now, before) << "after " << after << ":\n" << describe(now);
    }

    zv_context live{};
    IstoreState before;
    int cases = 0;
    int lost = 0;

private:
    mode_t saved_umask_ = 0;
};

// The state that a fault-free installation of the tool package gives,
// staged and committed or live; the package is removed again.
IstoreState installed_state(bool staged)
{
    zv_context live = live_context();
    if (staged) {
        zv_context stage;
        EXPECT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), 0);
        EXPECT_EQ(zv_install_pkg(&stage, kArchive.c_str()), 0);
        EXPECT_EQ(zv_commit_transaction(&stage), 0);
    } else {
        EXPECT_EQ(zv_install_pkg(&live, kArchive.c_str()), 0);
    }
    IstoreState s = published(live);
    EXPECT_EQ(zv_remove_pkg(&live, "tool", "core"), 0);
    return s;
}

TEST_F(Faults, StagedInstallationThenAbort)
{
    for (Fault fault : {Fault::Eio, Fault::Enospc, Fault::Short}) {
        cases += sweep("write", fault, [&] {
            zv_context stage;
            pause_faults();
            ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), 0);
            resume_faults();
            int rc = zv_install_pkg(&stage, kArchive.c_str());
            pause_faults();
            if (!g_fault.hit) {
                EXPECT_EQ(zv_abort_transaction(&stage), 0);
                return;
            }
            int expected = install_result_for(g_fault.hit_path);
            // The index writer finishes a short write with a second one;
            // then, and only then, the installation may succeed.
            if (fault == Fault::Short && expected == 4 && rc == 0) {
                EXPECT_EQ(current_index(stage.index),
                          (std::vector<std::string>{"core::base::1.0.0", "core::tool::1.0.0"}));
            } else {
                EXPECT_EQ(rc, expected) << g_fault.hit_path;
            }
            EXPECT_EQ(zv_abort_transaction(&stage), 0);
            expect_unchanged("abort");
        });
    }
}

TEST_F(Faults, LiveInstallationThenRemoval)
{
    const IstoreState installed = installed_state(false);
    ASSERT_EQ(published(live), before);
    for (Fault fault : {Fault::Eio, Fault::Enospc, Fault::Short}) {
        cases += sweep("write", fault, [&] {
            int rc = zv_install_pkg(&live, kArchive.c_str());
            pause_faults();
            if (!g_fault.hit) {
                EXPECT_EQ(zv_remove_pkg(&live, "tool", "core"), 0);
                return;
            }
            int expected = install_result_for(g_fault.hit_path);
            if (fault == Fault::Short && expected == 4 && rc == 0) {
                EXPECT_EQ(published(live), installed);
            } else {
                EXPECT_EQ(rc, expected) << g_fault.hit_path;
            }
            // A manifest that never arrived installed nothing to remove.
            EXPECT_EQ(zv_remove_pkg(&live, "tool", "core"), rc == 2 ? 1 : 0);
            expect_unchanged("removal");
        });
    }
}

TEST_F(Faults, InstallationIntoAFullStore)
{
    // The live store on a file system too small for the package.
    std::string store = live.store;
    std::filesystem::remove_all(store);
    mount_tmpfs(store, "size=16k,mode=0700");
    install_by_hand(live, "core", "base", "1.0.0", {{"bin/base", "base"}});
    before = published(live);
    ++cases;
    EXPECT_EQ(zv_install_pkg(&live, kArchive.c_str()), 3);
    EXPECT_EQ(zv_remove_pkg(&live, "tool", "core"), 0);
    expect_unchanged("removal");
}

// An index file from an earlier minute, so that `current` is not the name
// a rebuild writes.
void age_current_index(const zv_context &ctx)
{
    std::string dir = ctx.index;
    std::string name = link_target(dir + "/current");
    ASSERT_EQ(::rename((dir + "/" + name).c_str(), (dir + "/index-01_01_2000@00:00").c_str()), 0);
    ASSERT_EQ(::unlink((dir + "/current").c_str()), 0);
    ASSERT_EQ(::symlink("index-01_01_2000@00:00", (dir + "/current").c_str()), 0);
}

// A failed rebuild leaves `current` naming the file it named, as long as
// that file is from an earlier minute. One written in the same minute is
// the file a rebuild replaces: it is removed first and the failed rebuild
// leaves its own partial file under that name, so the index cannot be
// read until the next rebuild, which brings it back whole.
TEST_F(Faults, IndexRebuild)
{
    install_by_hand(live, "extra", "more", "2.0.0", {{"lib/more", "more"}});
    before = published(live);
    for (bool same_minute : {false, true}) {
        for (Fault fault : {Fault::Eio, Fault::Enospc, Fault::Short}) {
            cases += sweep("write", fault, [&] {
                pause_faults();
                if (same_minute) {
                    ASSERT_EQ(zv_rebuild_index(&live), 0);
                } else {
                    age_current_index(live);
                }
                const std::string current_text = read_file(std::string(live.index) + "/current");
                resume_faults();
                int rc = zv_rebuild_index(&live);
                pause_faults();
                if (!g_fault.hit)
                    return;
                if (fault == Fault::Short && rc == 0) {
                    // Finished by a second write: the whole index is there.
                    EXPECT_EQ(published(live), before);
                } else {
                    EXPECT_EQ(rc, -1);
                    if (!same_minute) {
                        EXPECT_EQ(read_file(std::string(live.index) + "/current"), current_text);
                        expect_unchanged("the failed rebuild");
                    }
                }
                EXPECT_EQ(zv_rebuild_index(&live), 0);
                expect_unchanged("the next rebuild");
            });
        }
    }
}

TEST_F(Faults, IndexRebuildIntoAFullIndexDirectory)
{
    // The index directory on a small file system, filled up.
    std::string index = live.index;
    std::string kept = read_file(index + "/current");
    mount_tmpfs(index, "size=16k,mode=0700");
    write_file(index + "/index-01_01_2000@00:00", kept);
    ASSERT_EQ(::symlink("index-01_01_2000@00:00", (index + "/current").c_str()), 0);
    int fd = ::open((index + "/.filler").c_str(), O_WRONLY | O_CREAT, 0600);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    ++cases;
    EXPECT_EQ(zv_rebuild_index(&live), -1);
    EXPECT_EQ(read_file(index + "/current"), kept);
    ASSERT_EQ(::unlink((index + "/.filler").c_str()), 0);
    EXPECT_EQ(zv_rebuild_index(&live), 0);
    expect_unchanged("the next rebuild");
}

class CommitFaults : public Faults {
public:
    void SetUp() override
    {
        Faults::SetUp();
        committed = installed_state(true);
        ASSERT_EQ(published(live), before);
    }

    // A stage holding the tool package, ready to commit.
    void stage_tool(zv_context &stage)
    {
        ASSERT_EQ(zv_init_stage_context(&stage, ZV_SCOPE_USR, 1000), 0);
        ASSERT_EQ(zv_install_pkg(&stage, kArchive.c_str()), 0);
    }

    // Runs one commit of a staged tool package with the armed fault on the
    // commit alone. A failed commit leaves the live istore as it was,
    // before and after the abort; one that succeeds despite the fault has
    // published the whole stage, and the package is removed again.
    void commit_case(bool may_succeed, bool undo_fails = false)
    {
        zv_context stage;
        pause_faults();
        stage_tool(stage);
        resume_faults();
        int rc = zv_commit_transaction(&stage);
        pause_faults();
        if (rc == 0) {
            if (g_fault.hit) {
                EXPECT_TRUE(may_succeed);
                EXPECT_EQ(published(live), committed);
            }
            EXPECT_EQ(zv_remove_pkg(&live, "tool", "core"), 0);
        } else {
            EXPECT_EQ(rc, 4);
            // An undo that fails leaves its tree where it is, for the
            // abort to roll back.
            if (!undo_fails)
                expect_unchanged("the failed commit");
            EXPECT_EQ(zv_abort_transaction(&stage), 0);
        }
        expect_unchanged("the abort or removal");
    }

    IstoreState committed;
};

TEST_F(CommitFaults, EveryRenameOfTheSwap)
{
    for (Fault fault : {Fault::Eio, Fault::Enospc})
        cases += sweep("rename", fault, [&] { commit_case(false); });
}

// The swap's rename fails and so does the first undo: the tree stays where
// that left it until the abort rolls the swap back.
TEST_F(CommitFaults, RenameAndItsUndoBothFail)
{
    cases += sweep("rename", Fault::Eio, [&] { commit_case(false, true); }, 1);
}

// The syncs after the swap are not examined: a commit may succeed then.
TEST_F(CommitFaults, EverySync)
{
    cases += sweep("sync", Fault::Eio, [&] { commit_case(true); });
}

TEST_F(CommitFaults, CommitOnAFullFileSystem)
{
    // Every inode of /zarvane taken once the stage is built: the commit
    // cannot create its old directory.
    ASSERT_EQ(::umount2("/zarvane", MNT_DETACH), 0);
    mount_tmpfs("/zarvane", "size=4m,nr_inodes=200,mode=0755");
    make_user_istore();
    install_by_hand(live, "core", "base", "1.0.0", {{"bin/base", "base"}});
    before = published(live);
    zv_context stage;
    stage_tool(stage);
    mkdirs("/zarvane/filler", 0700);
    for (int i = 0;; ++i) {
        int fd = ::open(("/zarvane/filler/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT,
                        0600);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOSPC);
            break;
        }
        ::close(fd);
    }
    ++cases;
    EXPECT_EQ(zv_commit_transaction(&stage), 4);
    expect_unchanged("the failed commit");
    EXPECT_EQ(zv_abort_transaction(&stage), 0);
    expect_unchanged("the abort");
}

class BackupFaults : public Faults {
public:
    void SetUp() override
    {
        Faults::SetUp();
        ASSERT_EQ(zv_install_pkg(&live, kArchive.c_str()), 0);
        before = published(live);
        ASSERT_EQ(zv_backup_istore(kReference.c_str(), "/zarvane/usr", "1000"), 0);
        reference = read_archive(kReference).members;
        ASSERT_FALSE(reference.empty());
    }

    const std::string kReference = "/zarvane/reference.tar.gz";
    const std::string kOut = "/zarvane/backup.tar.gz";
    std::vector<Member> reference;
};

TEST_F(BackupFaults, EveryWriteOfTheArchive)
{
    for (Fault fault : {Fault::Eio, Fault::Enospc, Fault::Short}) {
        cases += sweep("write", fault, [&] {
            int rc = zv_backup_istore(kOut.c_str(), "/zarvane/usr", "1000");
            pause_faults();
            if (!g_fault.hit)
                return;
            if (rc == 0) {
                // Only a short write can be finished by the next one.
                EXPECT_EQ(fault, Fault::Short);
                ReadBack back = read_archive(kOut);
                EXPECT_TRUE(back.clean_end);
                EXPECT_EQ(back.members, reference);
            } else {
                EXPECT_GE(rc, 3);
                EXPECT_LE(rc, 6);
            }
            expect_unchanged("the backup");
        });
    }
}

TEST_F(BackupFaults, BackupOntoAFullFileSystem)
{
    mount_tmpfs("/zarvane/small", "size=16k");
    ++cases;
    int rc = zv_backup_istore("/zarvane/small/backup.tar.gz", "/zarvane/usr", "1000");
    EXPECT_GE(rc, 3);
    EXPECT_LE(rc, 6);
    expect_unchanged("the backup");
}

} // namespace
