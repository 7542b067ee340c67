#include "version_rank.h"

#include <algorithm>

namespace zvrepo {
namespace {

// Starts every evr. No package name holds a "/", so the evrs in a message
// are found by it, and every libsolv order compares the equal marks of
// two evrs as equal and goes on to their numbers.
constexpr char kMark = '/';
constexpr size_t kDigits = 10;

bool below(const Version &a, const Version &b)
{
    return zv::compare_versions(a, b) < 0;
}

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

VersionRanks::VersionRanks(std::vector<Version> versions) : order_(std::move(versions))
{
    std::sort(order_.begin(), order_.end(), below);
    order_.erase(std::unique(order_.begin(), order_.end(),
                             [](const Version &a, const Version &b) {
                                 return zv::compare_versions(a, b) == 0;
                             }),
                 order_.end());
    texts_of_rank_.assign(order_.size() + 1, 0);
}

size_t VersionRanks::lowest_at_least(const Version &version) const
{
    return static_cast<size_t>(std::lower_bound(order_.begin(), order_.end(), version, below) -
                               order_.begin());
}

const std::string &VersionRanks::spelling(size_t rank, std::string text)
{
    auto [at, fresh] = spellings_.try_emplace({rank, text});
    if (fresh) {
        // The first text of a rank has kDigits digits, each further one a
        // leading zero more: the same number, another text.
        std::string number = std::to_string(rank);
        size_t width = kDigits + texts_of_rank_[rank]++;
        at->second = kMark + std::string(width - std::min(width, number.size()), '0') + number;
        text_of_.emplace(at->second, std::move(text));
    }
    return at->second;
}

const std::string &VersionRanks::evr(const Version &version)
{
    return spelling(lowest_at_least(version), version.text());
}

std::string VersionRanks::readable(std::string_view message) const
{
    std::string out;
    out.reserve(message.size());
    for (size_t i = 0; i < message.size();) {
        size_t end = i + 1;
        if (message[i] == kMark)
            while (end < message.size() && digit(message[end]))
                ++end;
        auto found = end > i + 1 ? text_of_.find(std::string(message.substr(i, end - i)))
                                 : text_of_.end();
        if (found != text_of_.end())
            out += found->second;
        else
            out.append(message.substr(i, end - i));
        i = end;
    }
    return out;
}

} // namespace zvrepo
