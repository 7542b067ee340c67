// The checked restore through the C API, without a tool process: a whole
// backup restored with its steps and progress going to the call's sink
// only, damaged and hostile backups refused with nothing left behind, and
// the refusals before any backup is read.
#include <gtest/gtest.h>
#include <archive_entry.h>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/hostile_helpers.h"
#include "support/one_core.h"
#include "support/package_helpers.h"
#include "support/sandbox.h"
#include "base/unique_fd.h"
#include "zarvane_check.h"

using namespace zvtest;

namespace {

const std::string kUsr = "/zarvane/usr";
const std::string kBackup = "/tmp/backup.tar.gz";

struct Event {
    int32_t kind;
    std::string text;
    zv_progress progress{};
};

void record_event(const zv_restore_event *event, void *user)
{
    auto *events = static_cast<std::vector<Event> *>(user);
    Event e{event->kind, event->text};
    if (event->progress)
        e.progress = *event->progress;
    events->push_back(e);
}

int g_process_progress_calls = 0;
void count_process_progress(const zv_progress *, void *) { ++g_process_progress_calls; }

struct Outcome {
    int result;
    std::string message;
};

// zv_restore_checked of `path` for uid 1000, with its events.
Outcome restore(const std::string &path, std::vector<Event> *events = nullptr,
                const char *label = "B")
{
    zv::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << path;
    char *message = nullptr;
    int result = zv_restore_checked(1000, fd.get(), label, events ? record_event : nullptr,
                                    events, &message);
    Outcome out{result, message ? message : "(none)"};
    std::free(message);
    return out;
}

RawMember dir(const std::string &name) { return RawMember{name, AE_IFDIR, 0755}; }
RawMember file(const std::string &name) { return RawMember{name, AE_IFREG, 0644, "data"}; }

// The members of an empty backup of uid 1000, with `more` after them.
std::vector<RawMember> backup_with(std::vector<RawMember> more)
{
    std::vector<RawMember> members = {dir("1000"), dir("1000/index"), dir("1000/store"),
                                      dir("1000/links")};
    members.insert(members.end(), more.begin(), more.end());
    return members;
}

class CheckRestore : public testing::Test {
protected:
    void SetUp() override
    {
        zv_context ctx = user_istore();
        write_package("/tmp/tool.tar.gz",
                      {manifest_member("tool", "1.0.0", "core"),
                       file_member("tool-1.0.0/files/usr/bin/tool", "#!/bin/sh\necho restored\n",
                                   0755)});
        ASSERT_EQ(zv_install_pkg(&ctx, "/tmp/tool.tar.gz"), 0);
        ASSERT_EQ(zv_backup_istore(kBackup.c_str(), kUsr.c_str(), "1000"), 0);
        remove_istore();
    }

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
    zv_set_progress(count_process_progress, nullptr);
    g_process_progress_calls = 0;
    std::vector<Event> events;
    Outcome out;
    Captured printed = capture([&] { out = restore(kBackup, &events, kBackup.c_str()); });
    zv_set_progress(nullptr, nullptr);
    ASSERT_EQ(out.result, ZV_CHECKED_RESTORE_OK) << out.message;
    EXPECT_EQ(out.message, "Restored the istore of uid 1000 from " + kBackup);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(g_process_progress_calls, 0);

    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0].kind, ZV_RESTORE_EVENT_STEP);
    EXPECT_EQ(events[0].text, "Reading the backup " + kBackup + " through");
    EXPECT_EQ(events[1].kind, ZV_RESTORE_EVENT_STEP);
    EXPECT_EQ(events[1].text.rfind("Unpacking the backup into " + kUsr + "/.restore-1000-", 0), 0u)
        << events[1].text;
    const auto size = static_cast<uint64_t>(read_file(kBackup).size());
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
    for (const std::string &name : list_dir(kUsr))
        EXPECT_EQ(name.find(".restore"), std::string::npos) << name;
    zv_context ctx;
    ASSERT_EQ(zv_init_live_context(&ctx, ZV_SCOPE_USR, 1000), 0);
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
        std::function<void()> write;
        std::string problem;
    };
    auto raw = [](std::vector<RawMember> members) {
        return [members] { write_raw_archive("/tmp/bad.tar.gz", members); };
    };
    RawMember fifo{"1000/store/fifo", AE_IFIFO, 0644};
    RawMember hardlink{"1000/store/passwd", AE_IFREG, 0644};
    hardlink.hardlink = "/etc/passwd";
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
    const std::vector<std::string> before = tree("/zarvane");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        c.write();
        Outcome out = restore("/tmp/bad.tar.gz");
        EXPECT_EQ(out.result, ZV_CHECKED_RESTORE_REFUSED);
        const std::string head = "Cannot restore the istore of uid 1000 from B: " + c.problem;
        EXPECT_EQ(out.message.substr(0, head.size()), head);
        EXPECT_EQ(out.message.substr(out.message.size() - 21), "; nothing was changed");
        EXPECT_EQ(tree("/zarvane"), before);
    }
}

// Pinned to one core, the check runs before the unpacking, so a backup
// refused late is never unpacked at all; a whole one is restored.
TEST_F(CheckRestore, OnOneCoreTheCheckRunsFirst)
{
    write_raw_archive("/tmp/bad.tar.gz", backup_with({file("1000/store/a"), file("etc/late")}));
    int status = run_in_child([] {
        if (!pin_to_one_core())
            return 10;
        std::vector<Event> events;
        if (restore("/tmp/bad.tar.gz", &events).result != ZV_CHECKED_RESTORE_REFUSED)
            return 11;
        if (events.size() != 1 || events[0].kind != ZV_RESTORE_EVENT_STEP)
            return 12;
        return restore(kBackup).result == ZV_CHECKED_RESTORE_OK ? 0 : 13;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(CheckRestore, RefusalsBeforeTheBackupIsRead)
{
    zv_restore *held = nullptr;
    char *message = nullptr;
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
    EXPECT_EQ(zv_restore_run(held, -1, "B", nullptr, nullptr, nullptr), ZV_CHECKED_RESTORE_MISUSE);
    EXPECT_EQ(zv_restore_run(held, dir.get(), nullptr, nullptr, nullptr, &message),
              ZV_CHECKED_RESTORE_NOT_REGULAR);
    EXPECT_STREQ(message,
                 "Cannot restore the istore of uid 1000 from the backup: not a regular file");
    std::free(message);
    zv::UniqueFd backup(::open(kBackup.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(zv_restore_run(held, backup.get(), "B", nullptr, nullptr, nullptr),
              ZV_CHECKED_RESTORE_MISUSE);
    EXPECT_EQ(zv_restore_run(nullptr, backup.get(), "B", nullptr, nullptr, nullptr),
              ZV_CHECKED_RESTORE_MISUSE);
    zv_restore_end(held);
    zv_restore_end(nullptr);

    Outcome restored = restore(kBackup);
    ASSERT_EQ(restored.result, ZV_CHECKED_RESTORE_OK) << restored.message;
    // The descriptor stays the caller's.
    EXPECT_NE(::fcntl(backup.get(), F_GETFD), -1);

    Outcome exists = restore(kBackup);
    EXPECT_EQ(exists.result, ZV_CHECKED_RESTORE_EXISTS);
    EXPECT_EQ(exists.message, "Cannot restore the istore of uid 1000: it exists already "
                              "(/zarvane/usr/index/1000); delete it first with 'zvstore -x 1000'");

    remove_istore();
    ASSERT_EQ(std::system("rm -rf /zarvane/usr && touch /zarvane/usr"), 0);
    Outcome no_way = restore(kBackup);
    EXPECT_EQ(no_way.result, ZV_CHECKED_RESTORE_NO_WAYS_IN);
    EXPECT_EQ(no_way.message, "Cannot create /zarvane/usr/index");
}
