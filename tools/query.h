// The questions of zvquery about merged packages that their records
// answer, and the JSON form of every answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zarvane.h"

namespace zvquery {

// Where a question is asked: the istore's context and its label ("the
// istore of uid 1000"), and whether the answer is one JSON document.
struct Asked {
    const zv_context &ctx;
    std::string where;
    bool json = false;
};

// One package line of the index.
struct Listed {
    std::string repo;
    std::string name;
    std::string version;
};

// -L PKG: the links-tree paths of the package's files, one a line.
int list_files(const Asked &asked, const char *operand);

// -I PKG: the package's manifest and the size and count of its files.
int show_info(const Asked &asked, const char *operand);

// -k [PKG...]: compares the files of the packages (every package of
// `all` when none is named) with their records; one line per difference.
// Exit 0 when everything is intact, 1 otherwise.
int verify(const Asked &asked, const std::vector<const char *> &operands,
           const std::vector<Listed> &all);

// --history: the istore's committed changes, oldest first, one a line
// ("SEQUENCE TIME +ADDED... -REMOVED...").
int show_history(const Asked &asked);

// What the istore still keeps for the rollback of its last change, as its
// history says: the change and the files and bytes kept. Empty when the
// history names none, or names it for index trees that are no longer
// live (a restore, a recovered commit).
struct KeptChange {
    bool present = false;
    std::uint64_t sequence = 0;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::vector<std::string> removed; // the store paths that it replaced
};
KeptChange kept_change(const Asked &asked);

// The versions of REPO/NAME among `kept`'s replaced store paths.
std::vector<std::string> kept_versions(const KeptChange &kept, const char *repo, const char *name);

// -l --json and -i --json.
void print_list_json(const std::vector<Listed> &packages);
void print_manifest_json(const zv_pkg &pkg);

} // namespace zvquery
