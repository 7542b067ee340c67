// The checked restore through the C API, without a tool process: a whole
// backup restored with its steps and progress going to the call's sink
// only, damaged and hostile backups refused with nothing left behind, and
// the refusals before any backup is read.
#include <gtest/gtest.h>
#include <algorithm>
#include <archive_entry.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/hostile_helpers.h"
#include "support/one_core.h"
#include "support/package_helpers.h"
#include "support/restore_helpers.h"
#include "support/sandbox.h"
#include "base/unique_fd.h"
#include "zarvane_check.h"

using namespace zvtest;

namespace {

// Drives checked restores of uid 1000's istore and compares the result code, the exact message,
// the events and the tree left on disk. The fixture leaves a good backup in /tmp and no istore for
// uid 1000; a test then writes its own archive or takes that backup, opens it and hands the
// descriptor to the C API. The tests share fixed paths under /tmp and /zarvane, so a case that
// restores successfully has to remove the istore before the next one, or the restore answers that
// it exists already. Tests that compare whole trees begin and end one restore first, so that the
// lock file is already in the snapshot.
const std::string kUsr = "/zarvane/usr";
const std::string kBackup = "/tmp/backup.tar.gz";

// An owned copy of one event, so that a test can look at the events after the restore has
// returned.
struct Event {
    int32_t kind;
    std::string text;
    // Stays all zero for an event that carried no progress, such as a step.
    zv_progress progress{};
};

// The sink that restore() passes on: `user` is the caller's vector, and each event is appended in
// the order it arrives.
void record_event(const zv_restore_event *event, void *user)
{
    auto *events = static_cast<std::vector<Event> *>(user);
    Event e{event->kind, event->text};
    // The progress pointer may be null, so it is looked at before the struct is copied out.
    if (event->progress)
        e.progress = *event->progress;
    events->push_back(e);
}

// Counts calls of the process-wide progress callback, which a checked restore must leave alone; a
// plain global, reset by the test that reads it.
int g_process_progress_calls = 0;
void count_process_progress(const zv_progress *, void *) { ++g_process_progress_calls; }

// What one restore gave back; the message is a std::string here so that the C string can be freed
// at once.
struct Outcome {
    int result;
    std::string message;
};

// zv_restore_checked of `path` for uid 1000, with its events.
Outcome restore(const std::string &path, std::vector<Event> *events = nullptr,
                const char *label = "B")
{
    // The caller opens the backup and the library gets a descriptor, not a path; this one is
    // closed when the function returns.
    zv::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << path;
    char *message = nullptr;
    // Without `events` no sink is passed at all, so both forms of the call are exercised. The
    // label is what the messages call the backup, hence the "from B" in the expected texts.
    int result = zv_restore_checked(1000, fd.get(), label, events ? record_event : nullptr,
                                    events, &message);
    // A null message becomes "(none)", since building a std::string from a null pointer is
    // undefined. The copy is made before the free, because the message belongs to the caller and
    // is released with free().
    Outcome out{result, message ? message : "(none)"};
    std::free(message);
    return out;
}

// Names go into the archive as given, so a case can pass one that no honest backup would hold.
RawMember dir(const std::string &name) { return RawMember{name, AE_IFDIR, 0755}; }
RawMember file(const std::string &name) { return RawMember{name, AE_IFREG, 0644, "data"}; }

// The members of an empty backup of uid 1000, with `more` after them.
std::vector<RawMember> backup_with(std::vector<RawMember> more)
{
    // The uid's directory and its three trees come first. A restore demands all of them, so a case
    // built on this is judged by what `more` adds and not by a missing tree.
    std::vector<RawMember> members = {dir("1000"), dir("1000/index"), dir("1000/store"),
                                      dir("1000/links")};
    members.insert(members.end(), more.begin(), more.end());
    return members;
}

// Starts each test with a real backup of one installed package at kBackup and with uid 1000's
// istore gone, which is the state a restore needs: it refuses where an istore exists.
class CheckRestore : public testing::Test {
protected:
    void SetUp() override
    {
        zv_context ctx = user_istore();
        write_package("/tmp/tool.tar.gz",
                      {manifest_member("tool", "1.0.0", "core"),
                       file_member("tool-1.0.0/files/usr/bin/tool", "#!/bin/sh\necho restored\n",
                                   0755)});
        // The order matters: the backup must be taken after the install to hold the package, and
        // the istore can go only once the backup is written.
        ASSERT_EQ(zv_install_pkg(&ctx, "/tmp/tool.tar.gz"), 0);
        ASSERT_EQ(zv_backup_istore(kBackup.c_str(), kUsr.c_str(), "1000"), 0);
        remove_istore();
    }

    // Takes away uid 1000's three trees but leaves their parent directories and the lock file, so
    // that a tree listing taken before a restore matches again afterwards. A failed ASSERT here
    // returns from this helper only, not from the test that called it.
    static void remove_istore()
    {
        ASSERT_EQ(std::system("rm -rf /zarvane/usr/index/1000 /zarvane/usr/store/1000 "
                              "/zarvane/usr/links/1000"),
                  0);
    }
};

} // namespace

TEST_F(CheckRestore, AWholeBackupIsRestoredAndSaysSoToItsSinkOnly)
{
    // A process-wide callback is put in place to show that the checked restore does not call it:
    // its progress must reach the sink of the call and nothing else.
    zv_set_progress(count_process_progress, nullptr);
    g_process_progress_calls = 0;
    std::vector<Event> events;
    Outcome out;
    Captured printed = capture([&] { out = restore(kBackup, &events, kBackup.c_str()); });
    // Cleared before the first ASSERT, which could leave the test early with the callback still
    // set for the tests that follow.
    zv_set_progress(nullptr, nullptr);
    ASSERT_EQ(out.result, ZV_CHECKED_RESTORE_OK) << out.message;
    EXPECT_EQ(out.message, "Restored the istore of uid 1000 from " + kBackup);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(g_process_progress_calls, 0);

    // Two steps, at least one progress event and the closing one make four. This also keeps the
    // fixed indexes below within the vector.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0].kind, ZV_RESTORE_EVENT_STEP);
    EXPECT_EQ(events[0].text, "Reading the backup " + kBackup + " through");
    EXPECT_EQ(events[1].kind, ZV_RESTORE_EVENT_STEP);
    // rfind with position 0 matches at the start only, so this is a prefix test; the end of the
    // private directory's name differs from run to run and is left open.
    EXPECT_EQ(events[1].text.rfind("Unpacking the backup into " + kUsr + "/.restore-1000-", 0), 0u)
        << events[1].text;
    // The archive size reported with each progress event is that of the compressed file, not of
    // what it unpacks to.
    const auto size = static_cast<uint64_t>(read_file(kBackup).size());
    // Everything between the two steps and the last event must be progress. With five events, for
    // example, i takes 2 and 3, and index 4 is the done event checked below.
    for (std::size_t i = 2; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, ZV_RESTORE_EVENT_PROGRESS);
        EXPECT_EQ(events[i].text, "Restoring the istore of uid 1000");
        EXPECT_EQ(events[i].progress.operation, ZV_PROGRESS_RESTORE);
        EXPECT_EQ(events[i].progress.archive_size, size);
    }
    EXPECT_EQ(events.back().kind, ZV_RESTORE_EVENT_DONE);
    EXPECT_EQ(events.back().text, "Restoring the istore of uid 1000");

    for (const char *tree : {"index", "store", "links"}) {
        const std::string path = kUsr + "/" + tree + "/1000";
        EXPECT_EQ(owner_of(path), 1000u) << path;
        EXPECT_EQ(mode_of(path), 0700u) << path;
    }
    // The private directory named in the second step must be gone once its trees are in place.
    for (const std::string &name : list_dir(kUsr))
        EXPECT_EQ(name.find(".restore"), std::string::npos) << name;
    zv_context ctx;
    ASSERT_EQ(zv_init_live_context(&ctx, ZV_SCOPE_USR, 1000), 0);
    // Ownership and modes say nothing about contents, so the restored package is also verified
    // against what the istore recorded for it.
    zv_verification found{};
    EXPECT_EQ(zv_verify_package(&ctx, "core", "tool", &found), ZV_VERIFY_INTACT);
    zv_free_verification(&found);
}

// Whatever the backup holds, it is refused with the tool's words and
// nothing of it is left anywhere.
TEST_F(CheckRestore, DamagedAndHostileBackupsAreRefused)
{
    struct Case {
        const char *id;
        // Run inside the loop and not while the table is built, because every case writes the same
        // /tmp/bad.tar.gz.
        std::function<void()> write;
        std::string problem;
    };
    auto raw = [](std::vector<RawMember> members) {
        // The members are captured by value: the writer runs long after this call has returned and
        // its parameter is gone.
        return [members] { write_raw_archive("/tmp/bad.tar.gz", members); };
    };
    RawMember fifo{"1000/store/fifo", AE_IFIFO, 0644};
    // The entry's type says regular file and only the hard link field tells it apart, so a check
    // of the type alone would let it through.
    RawMember hardlink{"1000/store/passwd", AE_IFREG, 0644};
    hardlink.hardlink = "/etc/passwd";
    // Stands in for the store directory itself, so that members below it would land in /etc if the
    // link were followed. Its case lists the trees by hand, since backup_with would add a real
    // store directory as well.
    RawMember store_link{"1000/store", AE_IFLNK, 0777};
    store_link.symlink = "/etc";
    const std::vector<Case> cases = {
        {"not gzip", [] { write_file("/tmp/bad.tar.gz", "not a backup\n"); },
         "it is not a backup (not a gzip tar archive)"},
        {"truncated",
         [] {
             const std::string whole = read_file(kBackup);
             write_file("/tmp/bad.tar.gz", whole.substr(0, whole.size() * 2 / 3));
         },
         "it is damaged or truncated ("},
        {"another uid's",
         raw({dir("1001"), dir("1001/index"), dir("1001/store"), dir("1001/links")}),
         "it is a backup of uid 1001, not of uid 1000"},
        {"dot-dot", raw(backup_with({file("1000/store/../../../victim")})),
         "member '1000/store/../../../victim' is not a plain relative path"},
        {"absolute", raw(backup_with({file("/1000/store/x")})),
         "member '/1000/store/x' is not a plain relative path"},
        {"outside the istore", raw(backup_with({file("etc/passwd")})),
         "member 'etc/passwd' lies outside the istore of uid 1000"},
        {"FIFO", raw(backup_with({fifo})),
         "member '1000/store/fifo' is neither a directory, a regular file nor a symbolic link"},
        {"hard link", raw(backup_with({hardlink})),
         "member '1000/store/passwd' is neither a directory, a regular file nor a symbolic link"},
        {"a tree that is a link",
         raw({dir("1000"), dir("1000/index"), store_link, dir("1000/links")}),
         "member '1000/store' is not a directory"},
        {"a fourth tree", raw(backup_with({dir("1000/stage")})),
         "member '1000/stage' is none of the index, store and links trees"},
        {"no links tree", raw({dir("1000"), dir("1000/index"), dir("1000/store")}),
         "it holds no links tree of uid 1000"},
    };
    // The lock directory and file, made once.
    zv_restore *first = nullptr;
    ASSERT_EQ(zv_restore_begin(1000, &first, nullptr), ZV_CHECKED_RESTORE_OK);
    zv_restore_end(first);
    // Taken once the lock file exists; otherwise the first refused restore would create it and the
    // comparison would differ for that reason alone.
    const std::vector<std::string> before = tree("/zarvane");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        c.write();
        Outcome out = restore("/tmp/bad.tar.gz");
        EXPECT_EQ(out.result, ZV_CHECKED_RESTORE_REFUSED);
        // Only the head is compared exactly, because the truncated case goes on with the archive
        // library's own words after the opening bracket.
        const std::string head = "Cannot restore the istore of uid 1000 from B: " + c.problem;
        EXPECT_EQ(out.message.substr(0, head.size()), head);
        // The tail "; nothing was changed" is 21 characters long, so this takes exactly that much
        // from the end, whatever stands in between.
        EXPECT_EQ(out.message.substr(out.message.size() - 21), "; nothing was changed");
        EXPECT_EQ(tree("/zarvane"), before);
    }
}

// Pinned to one core, where the caller's thread inflates the backup as
// it unpacks it: a backup refused late has had the members before the
// refusal written into the private directory only, which is gone, and
// nothing else changed; a whole one is restored.
TEST_F(CheckRestore, OnOneCoreABackupRefusedLateLeavesNothing)
{
    // The good member comes before the one outside the istore, so there is something unpacked
    // already when the refusal comes.
    write_raw_archive("/tmp/bad.tar.gz", backup_with({file("1000/store/a"), file("etc/late")}));
    zv_restore *first = nullptr;
    ASSERT_EQ(zv_restore_begin(1000, &first, nullptr), ZV_CHECKED_RESTORE_OK);
    zv_restore_end(first);
    const std::vector<std::string> before = tree("/zarvane");
    // Pinning applies to the process that asks for it, so it is done in a child and the other
    // tests keep all their cores. Each failure has its own return value, 10 to 13, which tells
    // from the status how far the child came.
    int status = run_in_child([&before] {
        if (!pin_to_one_core())
            return 10;
        std::vector<Event> events;
        if (restore("/tmp/bad.tar.gz", &events).result != ZV_CHECKED_RESTORE_REFUSED)
            return 11;
        // The second event being a step shows that the unpacking had begun before the refusal, and
        // the last shows that the sink gets its done event for a refused restore too.
        if (events.size() < 3 || events[1].kind != ZV_RESTORE_EVENT_STEP ||
            events.back().kind != ZV_RESTORE_EVENT_DONE || tree("/zarvane") != before)
            return 12;
        // The good backup follows in the same process, so the refused restore must also have let
        // go of the istore's lock.
        return restore(kBackup).result == ZV_CHECKED_RESTORE_OK ? 0 : 13;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(CheckRestore, RefusalsBeforeTheBackupIsRead)
{
    zv_restore *held = nullptr;
    char *message = nullptr;
    // Misuse is told by the code alone: the handle and the message both stay null, so there is
    // nothing to end or to free.
    EXPECT_EQ(zv_restore_begin(999, &held, &message), ZV_CHECKED_RESTORE_MISUSE);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(zv_restore_begin(1000, nullptr, nullptr), ZV_CHECKED_RESTORE_MISUSE);

    // The handle holds the lock: a second restore cannot start.
    ASSERT_EQ(zv_restore_begin(1000, &held, nullptr), ZV_CHECKED_RESTORE_OK);
    zv_restore *second = nullptr;
    ASSERT_EQ(zv_restore_begin(1000, &second, &message), ZV_CHECKED_RESTORE_NOT_LOCKED);
    EXPECT_EQ(second, nullptr);
    EXPECT_STREQ(message,
                 "Cannot restore the istore of uid 1000: another operation is in progress on this "
                 "istore");
    std::free(message);

    // Anything but a regular file; once per handle.
    zv::UniqueFd dir(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A bad descriptor is turned away without using up the handle: the next call on it still gets
    // as far as looking at the file's type.
    EXPECT_EQ(zv_restore_run(held, -1, "B", nullptr, nullptr, nullptr), ZV_CHECKED_RESTORE_MISUSE);
    // With a null label the message says "from the backup" where it would otherwise name it.
    EXPECT_EQ(zv_restore_run(held, dir.get(), nullptr, nullptr, nullptr, &message),
              ZV_CHECKED_RESTORE_NOT_REGULAR);
    EXPECT_STREQ(message,
                 "Cannot restore the istore of uid 1000 from the backup: not a regular file");
    std::free(message);
    zv::UniqueFd backup(::open(kBackup.c_str(), O_RDONLY | O_CLOEXEC));
    // A regular file this time, but the run on the directory has already spent the handle, so this
    // is misuse although the descriptor is good.
    EXPECT_EQ(zv_restore_run(held, backup.get(), "B", nullptr, nullptr, nullptr),
              ZV_CHECKED_RESTORE_MISUSE);
    EXPECT_EQ(zv_restore_run(nullptr, backup.get(), "B", nullptr, nullptr, nullptr),
              ZV_CHECKED_RESTORE_MISUSE);
    // Ends the lock that the handle held, without which the restore below could not start. Ending
    // a null handle is accepted and does nothing that the test can see.
    zv_restore_end(held);
    zv_restore_end(nullptr);

    Outcome restored = restore(kBackup);
    ASSERT_EQ(restored.result, ZV_CHECKED_RESTORE_OK) << restored.message;
    // The descriptor stays the caller's.
    EXPECT_NE(::fcntl(backup.get(), F_GETFD), -1);

    // The same backup again, now over the istore just restored: an existing one is not replaced,
    // and the message names the tree found and the command that deletes it.
    Outcome exists = restore(kBackup);
    EXPECT_EQ(exists.result, ZV_CHECKED_RESTORE_EXISTS);
    EXPECT_EQ(exists.message, "Cannot restore the istore of uid 1000: it exists already "
                              "(/zarvane/usr/index/1000); delete it first with 'zvstore -x 1000'");

    remove_istore();
    // With a plain file where the directory should be, no parent for the trees can be made,
    // whoever runs the restore; taking away permissions would not stop root.
    ASSERT_EQ(std::system("rm -rf /zarvane/usr && touch /zarvane/usr"), 0);
    Outcome no_way = restore(kBackup);
    EXPECT_EQ(no_way.result, ZV_CHECKED_RESTORE_NO_WAYS_IN);
    EXPECT_EQ(no_way.message, "Cannot create /zarvane/usr/index");
}

namespace {

// A backup of uid 1000 with `files` files of random bytes (so that the
// compressed backup is about as large) below one version directory.
void write_random_backup(const std::string &path, int files, std::size_t size, unsigned seed)
{
    // A fixed seed gives the same bytes in every run, and another seed gives files that differ
    // from them.
    std::mt19937 random(seed);
    std::vector<RawMember> members = backup_with(
        {dir("1000/store/core"), dir("1000/store/core/big"), dir("1000/store/core/big/big-1.0.0")});
    // The files are named f0, f1 and so on, so a backup of one file has no f1, which tells the
    // backups of the rewriting test apart.
    for (int f = 0; f < files; ++f) {
        std::string data(size, '\0');
        for (char &c : data)
            c = static_cast<char>(random());
        members.push_back(RawMember{"1000/store/core/big/big-1.0.0/f" + std::to_string(f),
                                    AE_IFREG, 0644, data});
    }
    write_raw_archive(path, members);
}

// Rewrites the backup file in place, as its owner may at any moment.
struct Rewrite {
    std::string with; // the new contents
    int32_t kind;     // at the first event of this kind ...
    int skip;         // ... after this many of them
    int seen = 0;
    bool done = false;
};

void rewrite_on_event(const zv_restore_event *event, void *user)
{
    auto *rewrite = static_cast<Rewrite *>(user);
    // The order of the tests does the counting: `seen` goes up only for events of the right kind
    // and only until the rewrite is done. With kind STEP and skip 1, the first step finds 0 < 1
    // and returns; the second finds 1 < 1 false and goes on, which is when the unpacking is
    // announced.
    if (rewrite->done || event->kind != rewrite->kind || rewrite->seen++ < rewrite->skip)
        return;
    rewrite->done = true;
    // Opened with O_TRUNC and without O_CREAT, so the contents change in the very file that the
    // restore has open. Writing a new file and renaming it over the old one would leave the open
    // descriptor with the old contents, and nothing would be tested.
    zv::UniqueFd fd(::open("/tmp/rewritten.tar.gz", O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (fd)
        (void)!::write(fd.get(), rewrite->with.data(), rewrite->with.size());
}

} // namespace

// The owner of the backup file rewrites it while it is restored: with
// another backup of theirs, or cut short. What is restored is what was
// read and judged, whole, or nothing is.
TEST_F(CheckRestore, ABackupRewrittenWhileItIsRestoredIsRestoredAsReadOrNotAtAll)
{
    // Random bytes hardly compress, so this backup is about 6 x 512 KiB = 3 MiB, the small one
    // about 128 KiB and the other about 1 KiB. The large one is still being read when the rewrite
    // comes; the small one may have been read whole by then.
    write_random_backup("/tmp/large.tar.gz", 6, 512 * 1024, 1);
    write_random_backup("/tmp/small.tar.gz", 2, 64 * 1024, 1);
    write_random_backup("/tmp/other.tar.gz", 1, 1024, 2);
    const std::string other = read_file("/tmp/other.tar.gz");
    struct Case {
        const char *id;
        std::string original;
        std::string with;
        int32_t kind;
        int skip;
        bool one_core;
    };
    const std::string large = read_file("/tmp/large.tar.gz");
    const std::string small = read_file("/tmp/small.tar.gz");
    // The first third, about 1 MiB, of the very same bytes: a reader already past that point finds
    // the end of the file, not other data.
    const std::string cut = large.substr(0, large.size() / 3);
    const std::vector<Case> cases = {
        {"another backup, once the unpacking begins", large, other, ZV_RESTORE_EVENT_STEP, 1, true},
        {"another backup, once the unpacking begins, on every core", large, other,
         ZV_RESTORE_EVENT_STEP, 1, false},
        {"another backup, halfway through", large, other, ZV_RESTORE_EVENT_PROGRESS, 3, true},
        {"cut short, halfway through", large, cut, ZV_RESTORE_EVENT_PROGRESS, 3, false},
        {"another backup, after a small one was read", small, other, ZV_RESTORE_EVENT_STEP, 1,
         true},
    };
    zv_restore *first = nullptr;
    ASSERT_EQ(zv_restore_begin(1000, &first, nullptr), ZV_CHECKED_RESTORE_OK);
    zv_restore_end(first);
    // The state a refused case must come back to: no istore of uid 1000, but the lock file in
    // place.
    const std::vector<std::string> before = tree("/zarvane");
    int refused = 0, restored = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        // What the original restores to, when nothing rewrites it.
        write_file("/tmp/rewritten.tar.gz", c.original);
        // An undisturbed restore of the same bytes gives the tree and the contents to compare
        // with, so the expectation does not depend on how the backup was built.
        ASSERT_EQ(restore("/tmp/rewritten.tar.gz").result, ZV_CHECKED_RESTORE_OK);
        const std::vector<std::string> whole = tree(kUsr + "/store/1000");
        const std::string data = read_file(kUsr + "/store/1000/core/big/big-1.0.0/f1");
        remove_istore();

        write_file("/tmp/rewritten.tar.gz", c.original);
        // A child again, so that pinning to one core for one case does not carry over to the next.
        int status = run_in_child([&c] {
            if (c.one_core && !pin_to_one_core())
                return 20;
            Rewrite rewrite{c.with, c.kind, c.skip};
            zv::UniqueFd fd(::open("/tmp/rewritten.tar.gz", O_RDONLY | O_CLOEXEC));
            int rc = zv_restore_checked(1000, fd.get(), "B", rewrite_on_event, &rewrite, nullptr);
            // If the chosen event did not come, the backup was not rewritten and the outcome would
            // prove nothing, so that becomes 21 and fails the check of the status.
            return rewrite.done ? rc : 21;
        });
        ASSERT_TRUE(status == ZV_CHECKED_RESTORE_OK || status == ZV_CHECKED_RESTORE_REFUSED)
            << status;
        // Either outcome is right, depending on how much had been read when the rewrite came. What
        // must not happen is a mixture, so each outcome is held to its own full state: the old
        // tree, or the whole original.
        if (status == ZV_CHECKED_RESTORE_REFUSED) {
            ++refused;
            EXPECT_EQ(tree("/zarvane"), before);
        } else {
            ++restored;
            EXPECT_EQ(tree(kUsr + "/store/1000"), whole);
            // Both originals hold f1 and the backup written over them does not, so its bytes tell
            // whose data was restored. The plain == keeps a failure from printing half a megabyte
            // of random bytes.
            if (exists(kUsr + "/store/1000/core/big/big-1.0.0/f1")) {
                EXPECT_TRUE(read_file(kUsr + "/store/1000/core/big/big-1.0.0/f1") == data);
            }
            remove_istore();
        }
    }
    std::printf("backups rewritten while restored: %d refused, %d restored as read\n", refused,
                restored);
    // Were no case refused, the rewrites might all have come too late to matter; at least one must
    // have been noticed.
    EXPECT_GT(refused, 0);
}

// Every index file comes back as the user's own, 0600, as today's is, and
// so does the `current` link: the user reads their whole history.
TEST_F(CheckRestore, EveryRestoredIndexFileIsTheUsers)
{
    // The fixture's istore and backup are not used here: a fresh istore gets one more index file,
    // and the backup is taken again to hold it.
    remove_istore();
    user_istore();
    zv_context ctx;
    ASSERT_EQ(zv_init_live_context(&ctx, ZV_SCOPE_USR, 1000), 0);
    // Written with 0644 on purpose, so that the 0600 expected below must come from the restore and
    // not from the mode kept in the backup.
    write_file(std::string(ctx.index) + "/index-01_01_2020@00:00", "uid = 1000\nlisted = 0\n\n",
               0644);
    ASSERT_EQ(::chown((std::string(ctx.index) + "/index-01_01_2020@00:00").c_str(), 1000, 1000),
              0);
    ASSERT_EQ(zv_backup_istore(kBackup.c_str(), kUsr.c_str(), "1000"), 0);
    remove_istore();

    Outcome out = restore(kBackup);
    ASSERT_EQ(out.result, ZV_CHECKED_RESTORE_OK) << out.message;
    const std::string index = kUsr + "/index/1000";
    std::vector<std::string> names = list_dir(index);
    // The planted file, the `current` link and at least one index file of the istore itself; with
    // fewer, the loop could pass without having looked at them.
    ASSERT_GE(names.size(), 3u);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const std::string path = index + "/" + name;
        EXPECT_EQ(owner_of(path), 1000u);
        // A link's own mode is not something Linux lets one set, so only its owner is checked.
        if (!is_symlink(path)) {
            EXPECT_EQ(mode_of(path), 0600u);
        }
    }
    open_ways_in();
    // Read as uid 1000 and not as root, which could read the file whatever its owner and mode
    // were.
    EXPECT_EQ(run_as(1000, 1000, [] {
                  return read_file("/zarvane/usr/index/1000/index-01_01_2020@00:00").empty() ? 1
                                                                                             : 0;
              }),
              0);
}

// A user may have put any link into their own store, one that stands
// where the links tree needs a directory among them. The restore brings
// the store back as it was, leaves out that link alone, says which member
// it is and why, and the istore is the user's and in use.
TEST_F(CheckRestore, AStoredLinkThatCannotBeLinkedIsNamedAndTheIstoreIsUsable)
{
    const std::string v = "1000/store/demo/hello/hello-1.0.0";
    // Both members claim the links path `bin`: files below usr/bin are published under bin, so
    // usr/bin/hello needs a directory there, while this link at the top of the version would
    // itself be published as `bin`.
    RawMember planted{v + "/bin", AE_IFLNK, 0777};
    planted.symlink = "/etc";
    write_raw_archive("/tmp/planted.tar.gz",
                      backup_with({dir("1000/store/demo"), dir("1000/store/demo/hello"), dir(v),
                                   dir(v + "/usr"), dir(v + "/usr/bin"), planted,
                                   RawMember{v + "/usr/bin/hello", AE_IFREG, 0755, "#!/bin/sh\n"}}));
    Outcome out = restore("/tmp/planted.tar.gz");
    // Incomplete is a result of its own: the istore is in place and in use, unlike after a
    // refusal, and so the message does not end in "nothing was changed".
    EXPECT_EQ(out.result, ZV_CHECKED_RESTORE_INCOMPLETE);
    EXPECT_EQ(out.message, "The istore of uid 1000 was restored from B, but member '" + v +
                               "/bin' was not linked: the links tree has a directory at bin");
    for (const char *tree_name : {"index", "store", "links"}) {
        const std::string path = kUsr + "/" + tree_name + "/1000";
        EXPECT_EQ(owner_of(path), 1000u) << path;
        EXPECT_EQ(mode_of(path), 0700u) << path;
    }
    // Cuts off "1000/store/", 11 characters, to get the path below the uid's store. The link left
    // out of the links tree must still stand in the store, as it was in the backup.
    EXPECT_TRUE(is_symlink(kUsr + "/store/1000/" + v.substr(11) + "/bin"));
    EXPECT_EQ(link_target(kUsr + "/links/1000/bin/hello"),
              kUsr + "/store/1000/demo/hello/hello-1.0.0/usr/bin/hello");
    // The index tree in this backup is empty, so the entry must have been made by the restore from
    // the store's directories: demo/hello/hello-1.0.0 becomes demo::hello::1.0.0.
    EXPECT_EQ(current_index(kUsr + "/index/1000"), std::vector<std::string>{"demo::hello::1.0.0"});
    open_ways_in();
    EXPECT_EQ(run_as(1000, 1000,
                     [] { return list_dir("/zarvane/usr/links/1000/bin").size() == 1 ? 0 : 1; }),
              0);
}

// Whichever the store lists first, the directory at a link path wins
// over the files and links of the store that would be published there,
// in one version or across two, and the same member is named.
TEST_F(CheckRestore, ADirectoryWinsItsLinkPathWhicheverComesFirst)
{
    const std::string v = "1000/store/demo/hello/hello-1.0.0";
    const std::string w = "1000/store/demo/other/other-1.0.0";
    RawMember planted{v + "/bin", AE_IFLNK, 0777};
    planted.symlink = "/etc";
    const std::vector<RawMember> hello = {dir(v + "/usr"), dir(v + "/usr/bin"),
                                          RawMember{v + "/usr/bin/hello", AE_IFREG, 0755, "x"}};
    // Here the clash comes from a plain file named `bin` in another version, not from a link, so
    // the rule is shown for both kinds of entry.
    const std::vector<RawMember> other = {dir("1000/store/demo/other"), dir(w),
                                          file(w + "/bin")};
    // Puts the parts into the archive in the order given. The cases differ in that order alone, or
    // in which entry clashes, so a message that changed with the order would fail.
    auto members = [&](std::vector<std::vector<RawMember>> parts) {
        std::vector<RawMember> all = {dir("1000/store/demo"), dir("1000/store/demo/hello"),
                                      dir(v)};
        for (const std::vector<RawMember> &part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return backup_with(all);
    };
    const std::string said = "The istore of uid 1000 was restored from B, but member '";
    const std::string why = "' was not linked: the links tree has a directory at bin";
    struct Case {
        const char *id;
        std::vector<RawMember> members;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"the link first", members({{planted}, hello}), said + v + "/bin" + why},
        {"the directory first", members({hello, {planted}}), said + v + "/bin" + why},
        {"another version's file first", members({other, hello}), said + w + "/bin" + why},
        {"another version's file last", members({hello, other}), said + w + "/bin" + why},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        write_raw_archive("/tmp/clash.tar.gz", c.members);
        Outcome out = restore("/tmp/clash.tar.gz");
        EXPECT_EQ(out.result, ZV_CHECKED_RESTORE_INCOMPLETE);
        EXPECT_EQ(out.message, c.message);
        const std::string target = kUsr + "/store/1000/demo/hello/hello-1.0.0/usr/bin/hello";
        // The whole links tree: `bin` stays a directory with hello in it. The empty `usr` comes
        // from the version's own usr directory, whose bin is published one level up.
        EXPECT_EQ(tree(kUsr + "/links/1000"),
                  (std::vector<std::string>{"bin/", "bin/hello -> " + target, "usr/"}));
        EXPECT_EQ(owner_of(kUsr + "/links/1000/bin/hello"), 1000u);
        EXPECT_TRUE(restore_leftovers().empty());
        // Each case restores an istore, incomplete or not, and the next one could not start while
        // it stands.
        remove_istore();
    }

    // Two entries passed over at one path are both counted.
    write_raw_archive("/tmp/clash.tar.gz", members({{planted}, hello, other}));
    Outcome out = restore("/tmp/clash.tar.gz");
    EXPECT_EQ(out.result, ZV_CHECKED_RESTORE_INCOMPLETE);
    // Only the end of the message is compared, so the test does not fix which of the two entries
    // is named and which is counted.
    const std::string more = " (and 1 more were not linked)";
    EXPECT_TRUE(out.message.size() > more.size() &&
                out.message.substr(out.message.size() - more.size()) == more)
        << out.message;
}

// The links are made while the store is unpacked, version by version;
// whatever order the backup's members come in, every version is linked
// but the hidden ones, as a walk of the whole store links them.
TEST_F(CheckRestore, EveryVersionIsLinkedWhereverItsMembersLie)
{
    const std::string s = "1000/store/";
    const std::string v = s + "demo/hello/hello-1.0.0", w = s + "demo/other/other-1.0.0";
    const std::vector<RawMember> parents = {dir(s + "demo"), dir(s + "demo/hello"),
                                            dir(s + "demo/other")};
    // The shared parent directories go in first, so the cases can differ in the members of the
    // versions alone.
    auto with = [&](std::vector<RawMember> more) {
        std::vector<RawMember> all = parents;
        all.insert(all.end(), more.begin(), more.end());
        return backup_with(all);
    };
    // Turns a member name into the path its link points to:
    // "1000/store/demo/hello/hello-1.0.0/bin/a" loses its first 11 characters and gets the live
    // store's path in front.
    auto target = [&](const std::string &member) {
        return kUsr + "/store/1000/" + member.substr(s.size());
    };
    const std::string a = v + "/bin/a", b = w + "/bin/b", c = v + "/bin/c";
    struct Case {
        const char *id;
        std::vector<RawMember> members;
        std::vector<std::string> links;
    };
    // The second case leaves a version and comes back to it, so linking a version once when its
    // first run of members ends would lose bin/c. The third has no directory members at all. The
    // last hides a name at three depths: a version, a whole repository and a directory inside a
    // version; just bin/a may be linked.
    const std::vector<Case> cases = {
        {"each version in one run", with({dir(v), dir(v + "/bin"), file(a), dir(w), file(b)}),
         {"bin/", "bin/a -> " + target(a), "bin/b -> " + target(b)}},
        {"a version come back to",
         with({dir(v), dir(v + "/bin"), file(a), dir(w), file(b), file(c)}),
         {"bin/", "bin/a -> " + target(a), "bin/b -> " + target(b), "bin/c -> " + target(c)}},
        {"files only, their directories made on the way", with({file(a), file(b)}),
         {"bin/", "bin/a -> " + target(a), "bin/b -> " + target(b)}},
        {"hidden names passed over",
         with({file(a), file(s + "demo/hello/.old/bin/x"), file(s + ".repo/p/p-1.0.0/bin/y"),
               file(v + "/.cache/z")}),
         {"bin/", "bin/a -> " + target(a)}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.id);
        write_raw_archive("/tmp/order.tar.gz", k.members);
        Outcome out = restore("/tmp/order.tar.gz");
        EXPECT_EQ(out.result, ZV_CHECKED_RESTORE_OK) << out.message;
        EXPECT_EQ(tree(kUsr + "/links/1000"), k.links);
        EXPECT_EQ(owner_of(kUsr + "/links/1000/bin/a"), 1000u);
        EXPECT_TRUE(restore_leftovers().empty());
        remove_istore();
    }

    // Many versions that publish one path, linked at once: the path goes
    // to one of them, whichever linking comes last.
    std::vector<RawMember> same = {dir(s + "demo")};
    std::vector<std::string> targets;
    // Each version publishes bin/a, which all of them share, and one file of its own, ownN, which
    // shows that the version was linked even where its `a` lost.
    for (int i = 0; i < 40; ++i) {
        const std::string version = s + "demo/p" + std::to_string(i) + "/p-1.0.0";
        same.push_back(file(version + "/bin/a"));
        same.push_back(file(version + "/bin/own" + std::to_string(i)));
        targets.push_back(target(version + "/bin/a"));
    }
    write_raw_archive("/tmp/same.tar.gz", backup_with(same));
    Outcome out = restore("/tmp/same.tar.gz");
    EXPECT_EQ(out.result, ZV_CHECKED_RESTORE_OK) << out.message;
    // One link for each of the 40 own files and a single one for the shared path make 41.
    EXPECT_EQ(list_dir(kUsr + "/links/1000/bin").size(), 41u);
    // The test accepts any version's file, since which linking comes last is not fixed; it does
    // rule out a link that points nowhere among them.
    EXPECT_NE(std::find(targets.begin(), targets.end(), link_target(kUsr + "/links/1000/bin/a")),
              targets.end());
}

// The backup's links tree is judged and read through like the rest, but
// not unpacked: the links are made anew from the store whatever it holds,
// so members there that could not be written leave no trace.
TEST_F(CheckRestore, TheBackupsLinksTreeIsJudgedAndReadButNotUnpacked)
{
    const std::string v = "1000/store/demo/hello/hello-1.0.0";
    const std::vector<RawMember> store = {
        dir("1000/store/demo"), dir("1000/store/demo/hello"), dir(v), dir(v + "/bin"),
        RawMember{v + "/bin/hello", AE_IFREG, 0755, "#!/bin/sh\n"}};
    auto with_links = [&store](std::vector<RawMember> links) {
        std::vector<RawMember> members = store;
        members.insert(members.end(), links.begin(), links.end());
        return backup_with(members);
    };
    // Neither pair could be unpacked as it stands: x is a file and x/y lies below it, and
    // bin/hello lies below a link to /etc. A restore that wrote them would fail or leave traces in
    // the listing below.
    RawMember planted{"1000/links/bin", AE_IFLNK, 0777};
    planted.symlink = "/etc";
    write_raw_archive("/tmp/links.tar.gz",
                      with_links({file("1000/links/x"), file("1000/links/x/y"), planted,
                                  file("1000/links/bin/hello")}));
    Outcome out = restore("/tmp/links.tar.gz");
    ASSERT_EQ(out.result, ZV_CHECKED_RESTORE_OK) << out.message;
    const std::string target = kUsr + "/store/1000/demo/hello/hello-1.0.0/bin/hello";
    // Made from the store alone: there is no x, and bin is a real directory and not the planted
    // link.
    EXPECT_EQ(tree(kUsr + "/links/1000"),
              (std::vector<std::string>{"bin/", "bin/hello -> " + target}));
    remove_istore();

    RawMember fifo{"1000/links/fifo", AE_IFIFO, 0644};
    // Random bytes keep the member at about 512 KiB when compressed. The members before it are
    // tiny, so a cut at three quarters of the archive falls inside it.
    std::string noise(512 * 1024, '\0');
    std::mt19937 random(7);
    for (char &c : noise)
        c = static_cast<char>(random());
    write_raw_archive("/tmp/big.tar.gz",
                      with_links({RawMember{"1000/links/big", AE_IFREG, 0644, noise}}));
    const std::string big = read_file("/tmp/big.tar.gz");
    struct Case {
        const char *id;
        std::function<void()> write;
        // What must stand at the start and at the end of the message; the archive library's own
        // words may come between them.
        std::string head, tail;
    };
    const std::string from = "Cannot restore the istore of uid 1000 from B: ";
    const std::vector<Case> cases = {
        {"a FIFO", [&] { write_raw_archive("/tmp/bad.tar.gz", with_links({fifo})); },
         from + "member '1000/links/fifo' is neither a directory, a regular file nor a symbolic "
                "link",
         ""},
        {"cut inside a member",
         [&] { write_file("/tmp/bad.tar.gz", big.substr(0, big.size() * 3 / 4)); },
         from + "it is damaged or truncated (", ") in member '1000/links/big'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        c.write();
        out = restore("/tmp/bad.tar.gz");
        EXPECT_EQ(out.result, ZV_CHECKED_RESTORE_REFUSED) << out.message;
        EXPECT_EQ(out.message.substr(0, c.head.size()), c.head) << out.message;
        const std::string tail = c.tail + "; nothing was changed";
        EXPECT_TRUE(out.message.size() > tail.size() &&
                    out.message.substr(out.message.size() - tail.size()) == tail)
            << out.message;
        EXPECT_TRUE(restore_leftovers().empty());
        // Nothing may have been moved into place, although the store's members were good and came
        // before the bad one.
        EXPECT_FALSE(exists(kUsr + "/index/1000"));
    }
}

// What the reading of the backup refuses or cannot write, it names: the
// member and the cause.
TEST_F(CheckRestore, ARefusedOrFailedMemberIsNamedWithItsCause)
{
    write_random_backup("/tmp/large.tar.gz", 2, 512 * 1024, 3);
    // Two files of about 512 KiB each: three quarters of the whole is about 768 KiB, well inside
    // the second, so f1 is the member that must be named.
    const std::string large = read_file("/tmp/large.tar.gz");
    RawMember huge{"1000/store/sparse", AE_IFREG, 0644, "s"};
    // 32 TiB, twice the limit, claimed by a sparse member with a single byte of data, so the
    // archive stays small. The LL is needed: shifting a plain int by 40 is undefined.
    huge.sparse_size = 32LL << 40;
    struct Case {
        const char *id;
        std::function<void()> write;
        int result;
        std::string message;
    };
    auto raw = [](std::vector<RawMember> members) {
        return [members] { write_raw_archive("/tmp/bad.tar.gz", members); };
    };
    const std::string from = "Cannot restore the istore of uid 1000 from B: ";
    // Two results are told apart: REFUSED for a backup judged bad, FAILED where the system would
    // not write a member, with the system's words in brackets. A name of 300 characters is over
    // Linux's limit of 255 for one component. The escape byte in the last name must come out as
    // the four characters \x1b, not raw.
    const std::vector<Case> cases = {
        {"cut inside a member",
         [&large] { write_file("/tmp/bad.tar.gz", large.substr(0, large.size() * 3 / 4)); },
         ZV_CHECKED_RESTORE_REFUSED,
         from + "it is damaged or truncated (*) in member '1000/store/core/big/big-1.0.0/f1'"},
        {"larger than a backup's files", raw(backup_with({huge})), ZV_CHECKED_RESTORE_REFUSED,
         from + "member '1000/store/sparse' is larger than 16 TiB, the largest file a backup "
                "holds"},
        {"a name that cannot be written", raw(backup_with({file("1000/store/" + std::string(300, 'c'))})),
         ZV_CHECKED_RESTORE_FAILED,
         "Cannot restore the istore of uid 1000: unpacking B failed at member '1000/store/" +
             std::string(300, 'c') + "' (File name too long)"},
        {"a file where a directory was", raw(backup_with({dir("1000/store/d"), file("1000/store/d")})),
         ZV_CHECKED_RESTORE_FAILED,
         "Cannot restore the istore of uid 1000: unpacking B failed at member '1000/store/d' (Is a "
         "directory)"},
        {"a control character in a name", raw(backup_with({file("x\x1b[2J")})),
         ZV_CHECKED_RESTORE_REFUSED, from + "member 'x\\x1b[2J' lies outside the istore of uid 1000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        c.write();
        Outcome out = restore("/tmp/bad.tar.gz");
        EXPECT_EQ(out.result, c.result) << out.message;
        // "*" stands for libarchive's words.
        const std::size_t star = c.message.find('*');
        if (star == std::string::npos) {
            EXPECT_EQ(out.message, c.message + "; nothing was changed");
        } else {
            EXPECT_EQ(out.message.substr(0, star), c.message.substr(0, star));
            // The size is tested first because the subtraction is unsigned: with a message too
            // short it would wrap around, and substr would throw instead of the check failing.
            EXPECT_TRUE(out.message.size() > c.message.size() &&
                        out.message.substr(out.message.size() - (c.message.size() - star - 1) -
                                           21) ==
                            c.message.substr(star + 1) + "; nothing was changed")
                << out.message;
        }
        EXPECT_TRUE(restore_leftovers().empty());
        EXPECT_FALSE(exists(kUsr + "/index/1000"));
    }
}

// Files are written on a thread of their own while the backup is read
// on; whatever comes at a file's path after it meets the file, as in
// archive order, and a file that fails is the member named even where a
// later member is refused.
TEST_F(CheckRestore, MembersAtOnePathMeetInArchiveOrder)
{
    const std::string d = "1000/store/d";
    RawMember link{d, AE_IFLNK, 0777};
    link.symlink = "x";
    // The same path as a file written before it, with other contents, so that reading it back
    // tells which of the two was written last.
    RawMember again{d, AE_IFREG, 0644, "two"};
    const std::string unpacking =
        "Cannot restore the istore of uid 1000: unpacking B failed at member '";
    const std::string too_long = "1000/store/" + std::string(300, 'c');
    struct Case {
        const char *id;
        std::vector<RawMember> members;
        int result;
        std::string message;
    };
    // Most cases put a file first and then something that only fails if that file is already
    // there: a directory, a member below it, a link. Were the later member to overtake the file,
    // the error would be another one or none. In the fourth, both members are bad and the earlier
    // must be named.
    const std::vector<Case> cases = {
        {"a directory after a file", backup_with({file(d), dir(d + "/")}),
         ZV_CHECKED_RESTORE_FAILED, unpacking + d + "/' (Not a directory)"},
        {"a file below a file", backup_with({file(d), file(d + "/x")}), ZV_CHECKED_RESTORE_FAILED,
         unpacking + d + "/x' (Not a directory)"},
        {"a link after a file", backup_with({file(d), link}), ZV_CHECKED_RESTORE_FAILED,
         unpacking + d + "' (File exists)"},
        {"a file that fails before a refusal", backup_with({file(too_long), file("x")}),
         ZV_CHECKED_RESTORE_FAILED, unpacking + too_long + "' (File name too long)"},
        {"a file after a file", backup_with({file(d), again}), ZV_CHECKED_RESTORE_OK,
         "Restored the istore of uid 1000 from B"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        write_raw_archive("/tmp/order.tar.gz", c.members);
        Outcome out = restore("/tmp/order.tar.gz");
        EXPECT_EQ(out.result, c.result) << out.message;
        EXPECT_EQ(out.message, c.result == ZV_CHECKED_RESTORE_OK
                                   ? c.message
                                   : c.message + "; nothing was changed");
        EXPECT_TRUE(restore_leftovers().empty());
        if (c.result == ZV_CHECKED_RESTORE_OK) {
            // The later member wins, as when an archive is unpacked one member at a time; the
            // first one held "data".
            EXPECT_EQ(read_file(kUsr + "/store/1000/d"), "two");
            remove_istore();
        }
    }
}

// The sweep acts under the istore's lock only, on that uid's private
// directories only, and says what it removed.
TEST_F(CheckRestore, TheSweepTakesTheLockAndRemovesOnlyTheUidsLeftovers)
{
    char *message = nullptr;
    EXPECT_EQ(zv_restore_sweep(999, &message), ZV_CHECKED_RESTORE_MISUSE);
    EXPECT_EQ(message, nullptr);
    // With nothing to remove the sweep succeeds and leaves the message null, so a caller has
    // nothing to print or free.
    EXPECT_EQ(zv_restore_sweep(1000, &message), ZV_CHECKED_RESTORE_OK);
    EXPECT_EQ(message, nullptr);

    // A restore of uid 1000 under way holds the lock: the private
    // directories are not for the sweep to judge meanwhile.
    zv_restore *held = nullptr;
    ASSERT_EQ(zv_restore_begin(1000, &held, nullptr), ZV_CHECKED_RESTORE_OK);
    // Three leftovers, made while the lock is held. The uid 10000 begins with the digits of 1000,
    // so a match that did not include the dash after the uid would take its directory too. The
    // third is an empty file and not a directory, and is still swept and counted.
    mkdirs(kUsr + "/.restore-1000-AbC123/t/1000/store", 0700);
    mkdirs(kUsr + "/.restore-10000-AbC123/t/10000/store", 0700);
    write_file(kUsr + "/.restore-1000-xYz789", "");
    EXPECT_EQ(zv_restore_sweep(1000, &message), ZV_CHECKED_RESTORE_NOT_LOCKED);
    EXPECT_STREQ(message, "Cannot remove what restores of uid 1000 cut short left behind: another "
                          "operation is in progress on this istore");
    std::free(message);
    // The lock has to be given back first; the sweep takes it for itself and would be turned away
    // again.
    zv_restore_end(held);
    EXPECT_EQ(zv_restore_sweep(1000, &message), ZV_CHECKED_RESTORE_OK);
    EXPECT_STREQ(message,
                 "Removed 2 private directories that restores of uid 1000 cut short left behind");
    std::free(message);
    // Uid 10000's directory is still there, both leftovers of uid 1000 are gone, and the lock file
    // stays after the sweep.
    EXPECT_EQ(list_dir(kUsr), (std::vector<std::string>{".restore-10000-AbC123", "index", "links",
                                                         "lock", "store"}));
}
