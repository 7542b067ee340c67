// The links tree of a restore, made while the store is still being
// unpacked: a backup holds each version directory's members in one run
// (its writer walks the store depth first), so a version is whole once
// the archive has moved on to another one, and a thread of the restore links
// it then, into the links tree of the unpacked trees, while the next
// versions are written. The linking is the one of the store walk after
// the unpacking (make_whole's first way, NoClash), version by version,
// on two threads from three cores on: where two versions link one path,
// one of them has it, as in any store walk (or, where their linkings
// meet, the walk after the unpacking makes the tree, as for a clash).
//
// An archive that comes back to a version it has left (none a backup
// writes) leaves the answer to the walk after the unpacking, as does a
// thread that cannot be started; so does a clash (a directory and a file
// or link at one link path), which only that walk's plan can settle.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "istoreutils/restore_files.h"
#include "zarvane.h"

namespace zv::check {

// What the early linking left for make_whole.
enum class EarlyLinked {
    // Nothing: the links tree is to be made as if there had been none.
    No,
    // Every version of the store is linked, with no clash, into the links
    // tree of the unpacked trees.
    Whole,
    // A version could not be linked (a clash, or a failure that the walk
    // after the unpacking meets as well): the links tree is to be made
    // from a plan of the whole store.
    Clashed,
};

class EarlyLinks {
public:
    // `unpacked`: the directory "<private>/t/<uid>" the store is unpacked
    // into (it may not be there yet); the links are those of the live
    // istore of `uid`.
    // With `files` (which must outlive this), the store's files are
    // written on its thread: a version is linked once they are.
    EarlyLinks(std::string unpacked, uint32_t uid, FileQueue *files = nullptr);
    ~EarlyLinks();
    EarlyLinks(const EarlyLinks &) = delete;
    EarlyLinks &operator=(const EarlyLinks &) = delete;

    // The member `below_store` ("REPO/NAME/VERSION/...", without the
    // store's own name) was just written; `directory` when it is a
    // directory member.
    void written(const char *below_store, bool directory);

    // Links what is left, waits for the threads and says what they made.
    // The links tree stays only for Whole; else none is left.
    EarlyLinked finish();

private:
    void hand_over(std::string version);
    bool start();
    void run();
    void give_up();

    const std::string unpacked_;
    zv_context live_{};
    // The version the members go to now ("REPO/NAME/VERSION"), empty
    // between versions, and every one handed over already.
    std::string current_;
    std::unordered_set<std::string> handed_;
    // Set once the threads can no longer link every version (disorder, a
    // failed start): the answer is then No.
    bool given_up_ = false;
    bool started_ = false;

    UniqueFd unpacked_fd_;
    UniqueFd store_fd_;
    UniqueFd links_fd_;

    std::mutex mutex_;
    std::condition_variable wake_;
    FileQueue *files_;
    // Versions to link, each with the count of files handed to `files_`
    // before it was complete.
    std::deque<std::pair<std::string, std::uint64_t>> queue_; // with mutex_
    bool ending_ = false;           // with mutex_
    bool clashed_ = false;          // with mutex_
    std::vector<std::thread> threads_;
};

} // namespace zv::check
