#include "base/thread_fsuid.h"

#include <cstdlib>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zv {

namespace {

// The raw calls act on the calling thread alone.
bool get_caps(__user_cap_data_struct *data)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool set_caps(const __user_cap_data_struct *data)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}

// setfsuid answers with the previous value whether or not it changed it;
// an invalid uid changes nothing and so reads the current one.
uid_t current_fsuid()
{
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
}

} // namespace

ThreadFsUid::ThreadFsUid(uid_t uid) : uid_(uid)
{
    if (uid == 0 || ::geteuid() != 0 || current_fsuid() != 0 || !get_caps(caps_))
        return;
    active_ = lend();
}

ThreadFsUid::~ThreadFsUid()
{
    if (lent_)
        take_back();
}

bool ThreadFsUid::create_as_user(bool user)
{
    if (active_ && user != lent_) {
        if (!user)
            take_back();
        else
            active_ = lend();
    }
    return lent_ == user;
}

bool ThreadFsUid::lend()
{
    (void)::setfsuid(uid_);
    lent_ = true;
    if (current_fsuid() != uid_ || !set_caps(caps_)) {
        take_back();
        return false;
    }
    return true;
}

void ThreadFsUid::take_back()
{
    (void)::setfsuid(0);
    if (current_fsuid() != 0)
        std::abort();
    lent_ = false;
    // Back at fsuid 0 the kernel raises the filesystem capabilities of
    // the permitted set; the set is made exactly what it was (a failure
    // leaves only capabilities the thread was permitted anyway).
    (void)set_caps(caps_);
}

} // namespace zv
