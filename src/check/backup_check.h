// The check of a backup before anything of it leaves the private
// directory it is unpacked in: the archive is read through and refused
// unless it is whole and holds only what a backup of the uid holds.
//
// The library's restore unpacks what precedes the first damage and
// reports success, and it skips what it must not write; so whether a
// backup is whole and of this uid is judged here, on the whole archive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct archive_entry;

namespace zv::check {

// Why the member cannot belong to a backup of `uid_text`, or empty when
// it can. `seen` marks the tree directories (index, store, links) met.
std::string member_problem(struct archive_entry *entry, const std::string &uid_text,
                           bool (&seen)[3]);

// The check of the backup open at `fd`, on a thread of its own while the
// caller unpacks it; where no thread can be started or the caller may run
// on one core only, on the caller's thread, before the unpacking, as the
// result is needed before anything is moved anyway. The unpacking waits
// for the first member to pass, so that a file that is no backup of the
// uid at all is refused at once, not unpacked first.
class BackupCheck {
public:
    // `fd` must stay open until problem() has returned.
    BackupCheck(int fd, const std::string &uid_text);
    ~BackupCheck();
    BackupCheck(const BackupCheck &) = delete;
    BackupCheck &operator=(const BackupCheck &) = delete;

    // Waits until the first member is judged; false when the check has
    // refused the file by then (problem() says why).
    bool first_member_passed();

    // Empty when the backup is whole and of the uid; waits for the check.
    const std::string &problem();

    // Whether the check ended for want of memory (problem() says so).
    bool out_of_memory();

private:
    void run();
    void judge_first(bool passed);

    const int fd_;
    const std::string uid_text_;
    std::string problem_;
    bool out_of_memory_ = false;
    std::mutex mutex_;
    std::condition_variable judged_;
    bool first_judged_ = false, first_passed_ = false, ended_ = false;
    std::thread thread_;
};

} // namespace zv::check
