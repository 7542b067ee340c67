// The repository index: one text file that lists every package of a
// repository, one line each, under a header with a serial number and a
// valid-until time. The grammar is in zvrepo-index(5); the parser is
// strict, because the index comes from the network: anything it does not
// know is refused, never skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/semver_order.h"
#include "zarvane_repo.h"

namespace zvrepo {

// Fixed names of the index and its detached signature in a repository.
inline constexpr const char *kIndexName = ZV_REPO_INDEX_NAME;
inline constexpr const char *kSignatureName = ZV_REPO_SIGNATURE_NAME;

// Size caps: an index larger than this, or a line longer, is refused
// before it is looked at.
inline constexpr size_t kMaxIndexBytes = 64u << 20;
inline constexpr size_t kMaxLineBytes = 64u << 10;
inline constexpr size_t kMaxDescriptionBytes = 4096;

// A version of the package model, ordered by its one rule
// (zv::compare_versions of domain/semver_order.h) wherever the repository
// code orders versions: in an index, across origins and for upgrades.
using Version = zv::SemVer;

// A version as an index writes it: "1.2.3" or "1.2.3-PRE" where PRE is
// letters, digits and dots; each number at most 9 digits. Anything else
// is empty.
std::optional<Version> parse_version(std::string_view text);

// A package or repository name as an index may list it: a usable store
// name that also keeps the relation lists unambiguous (no space, ","
// or ">").
bool usable_name(std::string_view name);

struct Relation {
    std::string name;
    Version version;             // dependencies: at least this version
};

struct IndexEntry {
    std::string repo;            // PKG_REPO
    std::string name;
    Version version;
    std::string file;            // one path component in the repository
    uint64_t size = 0;
    std::string sha256;          // 64 lowercase hex digits
    std::vector<Relation> deps;
    std::vector<std::string> conflicts;
    std::string description;
};

struct Index {
    uint64_t serial = 0;
    int64_t valid_until = 0;     // seconds since the epoch, UTC
    std::vector<IndexEntry> entries;
};

// Parses the whole text. On failure returns false, leaves `index` empty
// and sets `error` to a message that names the line.
bool parse_index(std::string_view text, Index &index, std::string &error);

// The text of an index, which parse_index reads back unchanged.
std::string format_index(const Index &index);

// Why an entry cannot be written to an index (a name with "/", a
// description with a tab, ...), or empty when it can. An empty file
// name is not judged: it is chosen after the package has been read.
std::string entry_problem(const IndexEntry &entry);

} // namespace zvrepo
