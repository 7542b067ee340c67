// Resolution with libsolv: which packages a request merges and updates.
// Dependencies are "name, at least version"; conflicts name packages that
// cannot be merged beside; the highest version in the package model's
// order wins across origins and, among equal versions, the origin listed
// first; cycles are fine.
#pragma once

#include <string>
#include <vector>

#include "index_format.h"
#include "resolver_input.h"
#include "origin_index.h"

namespace zvrepo {

struct PlanStep {
    bool update = false;           // false: merge a package that is not merged
    const IndexEntry *entry = nullptr;
    size_t origin = 0;             // index into the origins
    std::string old_version;       // update: the merged version
};

struct ResolveRequest {
    std::vector<std::string> names;  // install these and what they need
    bool upgrade_all = false;        // update every merged package
    std::string where = "the istore";  // the target in problems: "the istore of uid 1000"
};

// Fills `plan` in dependency order where there is one. A held package of
// the target istore stays at its version unless the request names it.
// False with `error` set to the whole message: "cannot merge core/app
// 1.0.0: it depends on ...", a part per problem the solver found, each
// naming packages by repository, name and version; "cannot resolve the
// request: REASON" for what has no words of its own (a name no repository
// has, ...). `held_back` (may be null) gets the held packages that the
// request would update without the holds: those the holds kept where they
// are, or on a failure those whose update would have met the request
// (`error` is then empty: releasing them is the way).
// Whether the request text `text` (NAME, REPO/NAME, NAME=VERSION,
// NAME>=VERSION) names the package `name` of `repo`; the version bound
// plays no part. False for a text that is none of those forms.
bool request_names(const std::string &text, const std::string &repo, const std::string &name);

bool resolve(const std::vector<OriginIndex> &origins, const std::vector<InstalledPackage> &installed,
             const ResolveRequest &request, std::vector<PlanStep> &plan, std::string &error,
             std::vector<const InstalledPackage *> *held_back = nullptr);

} // namespace zvrepo
