#include "check/early_links.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "base/beneath.h"
#include "base/path_buffer.h"
#include "base/tree.h"
#include "base/worker_threads.h"
#include "domain/layout.h"
#include "istoreutils/link_farm.h"

namespace zv::check {

namespace {

constexpr const auto &kTrees = zv::layout::kTreeNames;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | zv::kOpenBaseFlags;

// The length of the first three components of `name` ("REPO/NAME/VERSION"),
// with the count of components found (at most 4: more than three).
std::size_t version_part(const char *name, std::size_t len, int &components)
{
    components = 0;
    std::size_t i = 0;
    while (i < len) {
        const char *slash = static_cast<const char *>(std::memchr(name + i, '/', len - i));
        const std::size_t end = slash ? static_cast<std::size_t>(slash - name) : len;
        if (++components == 3) {
            if (end < len)
                components = 4;
            return end;
        }
        i = end + 1;
    }
    return len;
}

// The store walk passes over every name that begins with "." at the
// three levels above a version's contents.
bool hidden(const std::string &version)
{
    if (version.empty() || version[0] == '.')
        return true;
    for (std::size_t i = version.find('/'); i != std::string::npos; i = version.find('/', i + 1))
        if (i + 1 < version.size() && version[i + 1] == '.')
            return true;
    return false;
}

} // namespace

EarlyLinks::EarlyLinks(std::string unpacked, uint32_t uid, FileQueue *files)
    : unpacked_(std::move(unpacked)), files_(files)
{
    zv_init_live_context(&live_, ZV_SCOPE_USR, uid);
}

EarlyLinks::~EarlyLinks()
{
    if (threads_.empty())
        return;
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
    }
    zv::stop_workers(mutex_, ending_, wake_, threads_);
}

void EarlyLinks::written(const char *below_store, bool directory)
{
    std::size_t len = std::strlen(below_store);
    while (len > 0 && below_store[len - 1] == '/')
        --len;
    int components = 0;
    const std::size_t part = version_part(below_store, len, components);
    // A file or link at a version's own place is no version; what lies
    // above the versions belongs to none.
    if (components < 3 || (components == 3 && !directory))
        return;
    if (current_.size() == part && std::memcmp(current_.data(), below_store, part) == 0)
        return;
    if (!current_.empty())
        hand_over(std::exchange(current_, std::string()));
    current_.assign(below_store, part);
    if (handed_.count(current_) != 0)
        give_up();
}

void EarlyLinks::hand_over(std::string version)
{
    auto [at, added] = handed_.insert(std::move(version));
    if (given_up_ || !added || hidden(*at))
        return;
    if (!started_ && !start()) {
        give_up();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(*at, files_ ? files_->handed() : 0);
    }
    wake_.notify_one();
}

// The trees' directories and the thread, at the first version; false
// when any cannot be had.
bool EarlyLinks::start()
{
    started_ = true;
    unpacked_fd_.reset(::open(unpacked_.c_str(), kDirFlags));
    if (!unpacked_fd_)
        return false;
    store_fd_.reset(::openat(unpacked_fd_.get(), kTrees[zv::layout::kStore], kDirFlags));
    if (!store_fd_ ||
        ::mkdirat(unpacked_fd_.get(), kTrees[zv::layout::kLinks], zv::layout::kPrivateMode) != 0)
        return false;
    links_fd_.reset(::openat(unpacked_fd_.get(), kTrees[zv::layout::kLinks], kDirFlags));
    if (!links_fd_)
        return false;
    // On one core the walk after the unpacking does it all; from three
    // on, two threads link (the links of most versions go into
    // directories of their own).
    const unsigned cores = zv::usable_cores();
    if (cores < 2)
        return false;
    threads_.reserve(2);
    // The threads take no signal: they stay with the caller's threads.
    zv::SignalsBlocked blocked;
    try {
        for (unsigned i = 0; i < (cores >= 3 ? 2u : 1u); ++i)
            threads_.emplace_back([this] { run(); });
    } catch (const std::system_error &) {
    }
    return !threads_.empty();
}

void EarlyLinks::give_up()
{
    given_up_ = true;
    std::lock_guard lock(mutex_);
    queue_.clear();
}

// Allocates nothing itself: memory that runs out is the caller's thread's
// to meet (a linking that meets it is a failure, left to the walk after).
void EarlyLinks::run()
{
    const zv::BeneathMode how = zv::openat2_works(store_fd_.get()) ? zv::BeneathMode::Openat2
                                                                   : zv::BeneathMode::Components;
    zv::Path path;
    zv::Path names;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        auto [version, files_before] = std::move(queue_.front());
        queue_.pop_front();
        if (clashed_)
            continue;
        lock.unlock();
        if (files_)
            files_->wait_done(files_before);
        // The version's path as the store walk forms it, from the live
        // store's, cut where it cuts it.
        path.copy(live_.store);
        names.copy(version.c_str());
        for (char *name = names.data();;) {
            char *slash = std::strchr(name, '/');
            if (slash)
                *slash = '\0';
            path.push(name);
            if (!slash)
                break;
            name = slash + 1;
        }
        zv::UniqueFd dir(zv::open_beneath(store_fd_.get(), version.c_str(),
                                          O_RDONLY | O_DIRECTORY, 0, how));
        // One that cannot be opened is passed over, as the walk passes it.
        const bool linked = !dir || link_pkg_way(&live_, links_fd_.get(), path.c_str(),
                                                 LinkWay::NoClash, nullptr, dir.get()) == 0;
        lock.lock();
        if (!linked)
            clashed_ = true;
    }
}

EarlyLinked EarlyLinks::finish()
{
    if (!current_.empty())
        hand_over(std::exchange(current_, std::string()));
    bool clashed = false;
    if (!threads_.empty()) {
        zv::stop_workers(mutex_, ending_, wake_, threads_);
        clashed = clashed_;
    }
    store_fd_.reset();
    links_fd_.reset();
    if (!started_)
        return EarlyLinked::No;
    const bool whole = !given_up_ && !clashed;
    // What a linking left that does not count goes: the walk after the
    // unpacking makes the tree anew.
    if (!whole && unpacked_fd_)
        (void)remove_tree_at(unpacked_fd_.get(), kTrees[zv::layout::kLinks]);
    unpacked_fd_.reset();
    return whole ? EarlyLinked::Whole : given_up_ ? EarlyLinked::No : EarlyLinked::Clashed;
}

} // namespace zv::check
