// Versions as libsolv sees them. libsolv orders versions by its own rules
// (those of a distribution), which disagree with the package model's; so
// the resolver never hands it a version text. Each version of a pool
// becomes its rank in the model's order (zv::compare_versions) among the
// pool's versions, written as "/" and a zero-padded number: every
// libsolv order compares such texts by their numbers, so libsolv orders
// the pool exactly as the model does, whatever its distribution type.
//
// A dependency's "at least X" becomes "at least the rank of the lowest
// pool version >= X" (or a rank past all when there is none), which the
// same pool versions meet.
//
// Versions that the model holds equal share a rank. Each version text
// gets a spelling of its own (more leading zeros, the same number), so
// that libsolv's messages can be given back with the texts they stand
// for.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index_format.h"

namespace zvrepo {

class VersionRanks {
public:
    // Gives the pool's versions (entries' and merged packages'; equal
    // ones and repeats are fine), once, before any evr is asked for.
    explicit VersionRanks(std::vector<Version> versions);

    // The text libsolv gets for `version`: its rank when it is a pool
    // version; for the bound of a dependency on at least `version`, the
    // rank of the lowest pool version above it (past all when none is).
    const std::string &evr(const Version &version);

    // `message` from libsolv with each evr given back as the version text
    // it stands for.
    std::string readable(std::string_view message) const;

    // The number of ranks: one per distinct version of the pool.
    size_t count() const { return order_.size(); }

private:
    // The rank of the lowest pool version >= `version`; count() when none.
    size_t lowest_at_least(const Version &version) const;
    const std::string &spelling(size_t rank, std::string text);

    std::vector<Version> order_;  // one version per rank, ascending
    std::map<std::pair<size_t, std::string>, std::string> spellings_;  // (rank, text) -> evr
    std::vector<size_t> texts_of_rank_;  // spellings made so far per rank, past-all included
    std::unordered_map<std::string, std::string> text_of_;  // evr -> version text
};

} // namespace zvrepo
