/*
 * Reduces each relative path to a 128-bit key and gathers the keys in unsorted vectors, which
 * seal() sorts and strips of duplicates so that lookups are binary searches. Call add_dir and
 * add_link for one version, then end_version, and seal after the last version. Only then do facts,
 * has_link and has_dir give right answers, because they search sorted keys.
 */
#include "istoreutils/link_plan.h"

#include <algorithm>
#include <iterator>
#include <cstring>
#include <string.h>

namespace zv {

namespace {

// FNV-1a, and a second pass with another basis finished by a 64-bit mixer,
// so that the two halves of a key fail independently.
std::uint64_t fnv1a(const char *text, std::size_t len, std::uint64_t basis)
{
    std::uint64_t h = basis;
    for (std::size_t i = 0; i < len; ++i) {
        h ^= static_cast<unsigned char>(text[i]);
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::uint64_t mix(std::uint64_t h)
{
    // Every step is invertible, so the mixer adds no collisions of its own.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

void sort_unique(std::vector<LinkPlan::Key> &keys)
{
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    keys.shrink_to_fit();
}

} // namespace

LinkPlan::Key LinkPlan::key_of(const char *rel, std::size_t len)
{
    return {fnv1a(rel, len, 0xcbf29ce484222325ULL),
            mix(fnv1a(rel, len, 0x84222325cbf29ce4ULL) ^ len)};
}

void LinkPlan::add_link(const char *rel, std::size_t len, bool)
{
    links_.push_back(key_of(rel, len));
    if (keep_paths_)
        link_paths_.emplace_back(rel, len);
    add_parents(rel, len);
}

void LinkPlan::add_dir(const char *rel, std::size_t len)
{
    Key key = key_of(rel, len);
    dirs_.push_back(key);
    version_dirs_.push_back(key);
    if (keep_paths_)
        dir_paths_.emplace_back(rel, len);
}

void LinkPlan::add_parents(const char *rel, std::size_t len)
{
    const char *slash = static_cast<const char *>(::memrchr(rel, '/', len));
    if (!slash)
        return;
    std::size_t parent_len = static_cast<std::size_t>(slash - rel);
    // Only the latest parent is remembered. Coming back to an earlier directory adds its keys
    // again, and the later sorting drops them.
    if (last_parent_.size() == parent_len && std::memcmp(last_parent_.data(), rel, parent_len) == 0)
        return;
    last_parent_.assign(rel, rel + parent_len);
    // For "a/b/c" the parent length is 3, so keys are added for "a" (i = 1) and "a/b" (i = 3).
    for (std::size_t i = 0; i <= parent_len; ++i)
        if (i == parent_len || rel[i] == '/')
            if (i > 0) {
                dirs_.push_back(key_of(rel, i));
                version_parents_.push_back(dirs_.back());
            }
}

void LinkPlan::end_version()
{
    sort_unique(version_dirs_);
    sort_unique(version_parents_);
    std::vector<Key> bare;
    // Both inputs must be sorted. What remains are directories with no link at any depth below
    // them in this version; each raises its count by one at most per version.
    std::set_difference(version_dirs_.begin(), version_dirs_.end(), version_parents_.begin(),
                        version_parents_.end(), std::back_inserter(bare));
    for (const Key &key : bare)
        ++bare_[key];
    version_dirs_.clear();
    version_parents_.clear();
    // The next version's first link adds its parents again.
    last_parent_.clear();
}

LinkFacts LinkPlan::facts() const
{
    LinkFacts facts;
    facts.exclusive = !shared_links_;
    // A path that is both a link and a directory cannot belong to one version alone.
    for (const Key &key : links_)
        if (has_dir_key(key))
            facts.exclusive = false;
    for (const auto &[key, count] : bare_)
        facts.bare.push_back(BareDir{key.a, key.b, count});
    return facts;
}

void LinkPlan::seal()
{
    // Taken before duplicates go: links x, y, x shrink from 3 to 2, which marks a link path as
    // added twice.
    std::size_t added = links_.size();
    sort_unique(links_);
    shared_links_ = links_.size() != added;
    sort_unique(dirs_);
    last_parent_.clear();
    last_parent_.shrink_to_fit();
}

bool LinkPlan::has_link(const char *rel, std::size_t len) const
{
    return std::binary_search(links_.begin(), links_.end(), key_of(rel, len));
}

bool LinkPlan::has_dir(const char *rel, std::size_t len) const
{
    return has_dir_key(key_of(rel, len));
}

bool LinkPlan::has_dir_key(const Key &key) const
{
    return std::binary_search(dirs_.begin(), dirs_.end(), key);
}

} // namespace zv
