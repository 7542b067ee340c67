// The paths a relink is about to publish, kept as fixed-size keys so that
// a links tree of any size can be checked against them in a few megabytes:
// a relink that keeps the links already right first learns every path it
// will make, then removes whatever else stands in the tree.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "istoreutils/link_changes.h"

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
    // `keep_paths`: the paths themselves are kept as well (link_paths(),
    // dir_paths()), for a plan of a few versions.
    explicit LinkPlan(bool keep_paths = false) : keep_paths_(keep_paths) {}

    // A link, and every directory on the way to it (the ones the linking
    // makes for its parent chain).
    void add_link(const char *rel, std::size_t len, bool symlink) override;
    void add_dir(const char *rel, std::size_t len) override;
    // Every directory on the way to the link `rel`, the root left out.
    void add_parents(const char *rel, std::size_t len);

    // Ends the paths of one version directory: its bare directories (see
    // LinkFacts) are counted.
    void end_version();

    // Ends the adding; the lookups hold from here on.
    void seal();
    // After seal(): what the links tree the plan makes is like.
    LinkFacts facts() const;
    bool has_link(const char *rel, std::size_t len) const;
    bool has_dir(const char *rel, std::size_t len) const;

    struct Key {
        std::uint64_t a, b;
        bool operator<(const Key &o) const { return a != o.a ? a < o.a : b < o.b; }
        bool operator==(const Key &o) const { return a == o.a && b == o.b; }
    };

    // Two independent 64-bit hashes: a false match between two of a
    // million paths is far less likely than a failing disk.
    static Key key_of(const char *rel, std::size_t len);

    // With keep_paths: every link and directory path added, in order.
    const std::vector<std::string> &link_paths() const { return link_paths_; }
    const std::vector<std::string> &dir_paths() const { return dir_paths_; }
    // The bare directories counted so far (see LinkFacts).
    const std::map<Key, std::uint32_t> &bare_counts() const { return bare_; }

private:
    bool has_dir_key(const Key &key) const;

    std::vector<Key> links_;
    std::vector<Key> dirs_;
    // The parent chain added last, so that the links of one directory add
    // it once.
    std::vector<char> last_parent_;
    bool keep_paths_;
    std::vector<std::string> link_paths_;
    std::vector<std::string> dir_paths_;
    // The current version's directories and the parents of its links.
    std::vector<Key> version_dirs_;
    std::vector<Key> version_parents_;
    std::map<Key, std::uint32_t> bare_;
    bool shared_links_ = false;
};

} // namespace zv
