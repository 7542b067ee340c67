// The private directory a backup is unpacked in before it is moved into
// place: root's, 0700, in /zarvane/usr (the file system of the live
// trees, so that the move is a rename), removed with what it holds when
// the restore ends.
#pragma once

#include <cstdint>
#include <string>

namespace zv::check {

class PrivateDir {
public:
    PrivateDir() = default;
    ~PrivateDir();
    PrivateDir(const PrivateDir &) = delete;
    PrivateDir &operator=(const PrivateDir &) = delete;

    // Makes /zarvane/usr/.restore-<uid>-XXXXXX; false with errno.
    bool make(uint32_t uid);
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

} // namespace zv::check
