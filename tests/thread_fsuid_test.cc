// Lending the calling thread's filesystem uid: what the thread creates is
// born the user's, even in root's closed directories; every other thread
// keeps creating as root; afterwards the thread is root again with the
// capabilities it had.
#include <gtest/gtest.h>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <linux/capability.h>
#include <string>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "base/thread_fsuid.h"
#include "support/sandbox.h"

using namespace zvtest;

namespace {

struct Caps {
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    bool operator==(const Caps &o) const { return std::memcmp(data, o.data, sizeof data) == 0; }
};

Caps thread_caps()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    Caps caps;
    EXPECT_EQ(::syscall(SYS_capget, &header, caps.data), 0);
    return caps;
}

uid_t thread_fsuid()
{
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
}

// The owner and group of a new link at `path`, or -1 when it cannot be
// made.
std::pair<long, long> make_link(const std::string &path)
{
    struct stat st;
    if (::symlink("/target", path.c_str()) != 0 || ::lstat(path.c_str(), &st) != 0)
        return {-1, -1};
    return {st.st_uid, st.st_gid};
}

} // namespace

TEST(ThreadFsUid, CreatesAsTheUserOnThisThreadOnlyAndComesBack)
{
    mkdirs("/tmp/closed", 0700); // root's: only the override lets the user in
    const Caps before = thread_caps();
    // Another thread, already running, creates while this one lends.
    std::promise<void> lent;
    std::pair<long, long> other;
    std::thread running([&, ready = lent.get_future()]() mutable {
        ready.wait();
        other = make_link("/tmp/closed/other");
    });
    {
        zv::ThreadFsUid owner(1000);
        ASSERT_TRUE(owner.active());
        EXPECT_EQ(thread_fsuid(), 1000u);
        EXPECT_EQ(make_link("/tmp/closed/user"), (std::pair<long, long>{1000, 0}));

        lent.set_value();
        running.join();
        EXPECT_EQ(other, (std::pair<long, long>{0, 0}));

        EXPECT_TRUE(owner.create_as_user(false));
        EXPECT_EQ(make_link("/tmp/closed/root"), (std::pair<long, long>{0, 0}));
        EXPECT_TRUE(owner.create_as_user(true));
        EXPECT_EQ(make_link("/tmp/closed/again"), (std::pair<long, long>{1000, 0}));
    }
    EXPECT_EQ(thread_fsuid(), 0u);
    EXPECT_EQ(thread_caps(), before);
    EXPECT_EQ(make_link("/tmp/closed/after"), (std::pair<long, long>{0, 0}));
}

// Nothing to lend: root's own uid, or a process that is not root (which
// could not write root's directories as the user anyway).
TEST(ThreadFsUid, InactiveWhereNothingCanBeLent)
{
    {
        zv::ThreadFsUid owner(0);
        EXPECT_FALSE(owner.active());
        EXPECT_FALSE(owner.create_as_user(true));
        EXPECT_TRUE(owner.create_as_user(false));
    }
    int status = run_as(1001, 1001, [] {
        zv::ThreadFsUid owner(1000);
        return !owner.active() && !owner.create_as_user(true) && thread_fsuid() == 1001 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}
