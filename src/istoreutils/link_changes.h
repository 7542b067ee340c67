// What a relink changes in a links tree, so that a copy of the tree as it
// was (a transaction's spare) can be brought to the same state by
// changing only those paths, and what is known of a links tree that lets
// the next relink touch only the versions that change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv {

// One change, by its path below the links root: an entry removed whole
// (a subtree with it), a directory made, a link made (or made again).
struct LinkChange {
    enum class Kind : char { Removed = '-', Dir = 'd', Link = 'l' };
    Kind kind;
    std::string rel;
};

// The changes of one relink, in the order made. Past kLimit changes it
// stops keeping them and says so: a copy is then not worth bringing up
// to date path by path.
class LinkChanges {
public:
    static constexpr std::size_t kLimit = 1u << 16;

    void removed(std::string_view rel) { add(LinkChange::Kind::Removed, rel); }
    void made_dir(std::string_view rel) { add(LinkChange::Kind::Dir, rel); }
    void made_link(std::string_view rel) { add(LinkChange::Kind::Link, rel); }

    bool overflowed() const { return overflowed_; }
    const std::vector<LinkChange> &list() const { return list_; }

    // Tells `fn` of every change kept from now on, as it is kept, so that
    // a copy of the tree may follow the relink while it works.
    void follow(std::function<void(const LinkChange &)> fn) { follow_ = std::move(fn); }

private:
    void add(LinkChange::Kind kind, std::string_view rel)
    {
        if (list_.size() >= kLimit) {
            overflowed_ = true;
            return;
        }
        list_.push_back(LinkChange{kind, std::string(rel)});
        if (follow_)
            follow_(list_.back());
    }

    std::vector<LinkChange> list_;
    bool overflowed_ = false;
    std::function<void(const LinkChange &)> follow_;
};

// What a relink learns of the links tree it leaves. `exclusive`: no path
// is published by two versions, and none is a link in one version and a
// directory in another; then a version's links are its own and removing
// it removes exactly them. `bare`: the directories that some version
// maps as a directory with no link of that version below them (a
// version's "usr" maps to the links tree's "usr", which nothing else
// fills), by the key of their path (see LinkPlan), each with how many
// versions map it so: such a directory stays while any of them is
// installed, even when it is empty. In the order of their keys.
struct BareDir {
    std::uint64_t a, b;
    std::uint32_t count;
    bool operator==(const BareDir &) const = default;
};

struct LinkFacts {
    bool exclusive = false;
    std::vector<BareDir> bare;
};

} // namespace zv
