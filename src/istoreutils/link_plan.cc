#include "istoreutils/link_plan.h"

#include <algorithm>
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

void LinkPlan::add_parents(const char *rel, std::size_t len)
{
    const char *slash = static_cast<const char *>(::memrchr(rel, '/', len));
    if (!slash)
        return;
    std::size_t parent_len = static_cast<std::size_t>(slash - rel);
    if (last_parent_.size() == parent_len && std::memcmp(last_parent_.data(), rel, parent_len) == 0)
        return;
    last_parent_.assign(rel, rel + parent_len);
    for (std::size_t i = 0; i <= parent_len; ++i)
        if (i == parent_len || rel[i] == '/')
            if (i > 0)
                dirs_.push_back(key_of(rel, i));
}

void LinkPlan::seal()
{
    sort_unique(links_);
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
    return std::binary_search(dirs_.begin(), dirs_.end(), key_of(rel, len));
}

} // namespace zv
