// The paths a relink is about to publish, kept as fixed-size keys so that
// a links tree of any size can be checked against them in a few megabytes:
// a relink that keeps the links already right first learns every path it
// will make, then removes whatever else stands in the tree.
#pragma once

#include <cstdint>
#include <vector>

namespace zv {

// What a linking that plans (LinkWay::Plan) is told instead of making
// anything: each directory it would make for a directory of the version,
// and each link, with whether the version's entry is a symbolic link (or
// a regular file). `rel` is the path below the links root, as the linking
// forms it (and cuts it). The relink keeps a LinkPlan; the change layer's
// file-conflict rule keeps what one version publishes.
class LinkRecorder {
public:
    virtual void add_dir(const char *rel, std::size_t len) = 0;
    virtual void add_link(const char *rel, std::size_t len, bool symlink) = 0;

protected:
    ~LinkRecorder() = default;
};

class LinkPlan final : public LinkRecorder {
public:
    // A link, and every directory on the way to it (the ones the linking
    // makes for its parent chain).
    void add_link(const char *rel, std::size_t len, bool) override
    {
        links_.push_back(key_of(rel, len));
        add_parents(rel, len);
    }
    void add_dir(const char *rel, std::size_t len) override { dirs_.push_back(key_of(rel, len)); }
    // Every directory on the way to the link `rel`, the root left out.
    void add_parents(const char *rel, std::size_t len);

    // Ends the adding; the lookups hold from here on.
    void seal();
    bool has_link(const char *rel, std::size_t len) const;
    bool has_dir(const char *rel, std::size_t len) const;

    struct Key {
        std::uint64_t a, b;
        bool operator<(const Key &o) const { return a != o.a ? a < o.a : b < o.b; }
        bool operator==(const Key &o) const { return a == o.a && b == o.b; }
    };

private:
    // Two independent 64-bit hashes: a false match between two of a
    // million paths is far less likely than a failing disk.
    static Key key_of(const char *rel, std::size_t len);

    std::vector<Key> links_;
    std::vector<Key> dirs_;
    // The parent chain added last, so that the links of one directory add
    // it once.
    std::vector<char> last_parent_;
};

} // namespace zv
