#include "base/tree_walk.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <sys/syscall.h>
#include <utility>

#include "base/dir_walk.h"

namespace zv {

namespace {

constexpr int kParentFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags;

// The records getdents64 fills in; glibc's dirent has the same layout on
// every 64-bit target, so one record is read as a dirent.
struct DirentRecord {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Every entry of the directory `fd` but "." and "..", typed without
// following links. The descriptor's position is left at the end. Read with
// getdents64 on `fd` itself: a directory stream would need a duplicate of
// the descriptor, and a walk lists every directory it meets.
bool read_entries(int fd, std::vector<std::string> &names, std::vector<mode_t> &types)
{
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return false;
    alignas(8) char buf[32768];
    for (;;) {
        long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (long at = 0; at < n;) {
            const auto *rec = reinterpret_cast<const DirentRecord *>(buf + at);
            at += rec->d_reclen;
            if (is_dot_or_dotdot(rec->d_name))
                continue;
            names.emplace_back(rec->d_name);
            // entry_type_nofollow reads the type and, only without one,
            // the name.
            dirent entry;
            entry.d_type = rec->d_type;
            entry.d_name[0] = '\0';
            if (rec->d_type == DT_UNKNOWN)
                std::memcpy(entry.d_name, names.back().c_str(),
                            std::min(names.back().size() + 1, sizeof entry.d_name));
            types.push_back(entry_type_nofollow(fd, entry));
        }
    }
}

} // namespace

bool TreeWalk::start(UniqueFd top, UniqueFd companion)
{
    frames_.clear();
    UniqueFd fds[kMaxLanes] = {std::move(top), std::move(companion)};
    return push(std::string(), fds);
}

bool TreeWalk::push(std::string name, UniqueFd fds[kMaxLanes])
{
    if (!fds[0])
        return false; // errno from its opening
    Frame frame;
    frame.name = std::move(name);
    for (int l = 0; l < kMaxLanes; ++l) {
        Lane &lane = frame.lanes[l];
        if (!fds[l])
            continue;
        struct stat st;
        if (::fstat(fds[l].get(), &st) != 0)
            return false;
        lane.dev = st.st_dev;
        lane.ino = st.st_ino;
        lane.present = true;
        lane.fd = std::move(fds[l]);
    }
    std::vector<std::string> names;
    std::vector<mode_t> types;
    if (!read_entries(frame.lanes[0].fd.get(), names, types))
        return false;
    frame.entries.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        frame.entries.push_back(Entry{std::move(names[i]), types[i]});
    frames_.push_back(std::move(frame));
    // Only the lowest levels keep their descriptors.
    if (frames_.size() > kOpenLevels)
        for (Lane &lane : frames_[frames_.size() - 1 - kOpenLevels].lanes)
            lane.fd.reset();
    return true;
}

bool TreeWalk::descend(UniqueFd child, UniqueFd companion)
{
    if (!child)
        return false;
    UniqueFd fds[kMaxLanes] = {std::move(child), std::move(companion)};
    return push(current_, fds);
}

// Opens the parent of the top frame again from the top frame's own
// descriptors, and checks that it is the directory the walk came from.
bool TreeWalk::reopen_parent()
{
    Frame &child = frames_.back();
    Frame &parent = frames_[frames_.size() - 2];
    for (int l = 0; l < kMaxLanes; ++l) {
        Lane &lane = parent.lanes[l];
        if (!lane.present || lane.fd)
            continue;
        if (!child.lanes[l].fd) {
            // The lane has no directory below this one to come back from.
            errno = ESTALE;
            return false;
        }
        UniqueFd fd(::openat(child.lanes[l].fd.get(), "..", kParentFlags));
        struct stat st;
        if (!fd || ::fstat(fd.get(), &st) != 0)
            return false;
        if (st.st_dev != lane.dev || st.st_ino != lane.ino) {
            errno = ESTALE;
            return false;
        }
        lane.fd = std::move(fd);
    }
    return true;
}

TreeWalk::Step TreeWalk::next()
{
    if (frames_.empty())
        return Step::Done;
    Frame &top = frames_.back();
    if (top.next < top.entries.size()) {
        Entry &entry = top.entries[top.next++];
        current_ = std::move(entry.name);
        type_ = entry.type;
        return Step::Entry;
    }
    if (frames_.size() == 1) {
        frames_.clear();
        return Step::Done;
    }
    if (!reopen_parent()) {
        frames_.clear();
        return Step::Error;
    }
    current_ = std::move(top.name);
    type_ = S_IFDIR;
    frames_.pop_back();
    return Step::Leave;
}

int TreeWalk::fd(int lane) const
{
    if (frames_.empty() || lane < 0 || lane >= kMaxLanes)
        return -1;
    const Lane &l = frames_.back().lanes[lane];
    return l.fd ? l.fd.get() : -1;
}

} // namespace zv
