// The filesystem uid of the calling thread, lent to another user for the
// time of a walk, so that the entries the thread creates are born that
// user's and need no chown each. Only this thread changes: the kernel
// keeps the filesystem uid per thread, and setfsuid is not passed on to
// the others. A thread started meanwhile inherits it, so the lending
// thread starts none.
//
// Leaving fsuid 0 clears the filesystem capabilities (CAP_CHOWN,
// CAP_DAC_OVERRIDE, CAP_FOWNER and the others) from the thread's
// effective set; they are raised again from the permitted set at once,
// so that the thread may still write into root's 0755 directories. The
// thread is root again (fsuid 0, its capabilities as they were) when the
// owner ends, whatever ended the walk; a thread that cannot be brought
// back ends the process rather than go on creating as the user.
#pragma once

#include <linux/capability.h>
#include <sys/types.h>

namespace zv {

class ThreadFsUid {
public:
    // Lends the filesystem uid to `uid` when the thread runs with euid
    // and fsuid 0 and may set its capabilities; otherwise nothing changes
    // and active() is false (the caller hands its entries over itself).
    explicit ThreadFsUid(uid_t uid);
    ~ThreadFsUid();
    ThreadFsUid(const ThreadFsUid &) = delete;
    ThreadFsUid &operator=(const ThreadFsUid &) = delete;

    bool active() const { return active_; }

    // What the thread creates from now on is the user's (true) or root's
    // (false); a change only when the thread does not create so already.
    // Returns whether the thread now creates as asked: false for the user
    // when the owner is not active or the thread could not be switched
    // (it then creates as root, and stays so until the owner ends).
    bool create_as_user(bool user);

private:
    bool lend();
    void take_back();

    uid_t uid_;
    bool active_ = false;
    bool lent_ = false;
    __user_cap_data_struct caps_[_LINUX_CAPABILITY_U32S_3] = {};
};

} // namespace zv
