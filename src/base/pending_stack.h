// The fixed stack of directories still to walk, shared by the linking and
// the unlinking walks: at most 4096 pending paths, each an owned copy,
// taken last in first out, so the walk is depth first without recursion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <utility>

namespace zv {

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};
using OwnedPath = std::unique_ptr<char, FreeDeleter>;

class PendingStack {
public:
    static constexpr std::size_t kCapacity = 4096;

    bool full() const { return count_ == kCapacity; }
    bool empty() const { return count_ == 0; }
    // REQUIRES: !full().
    void push(OwnedPath path) { items_[count_++] = std::move(path); }
    // REQUIRES: !empty().
    OwnedPath pop() { return std::move(items_[--count_]); }

private:
    std::array<OwnedPath, kCapacity> items_; // whatever is left is released with the stack
    std::size_t count_ = 0;
};

} // namespace zv
