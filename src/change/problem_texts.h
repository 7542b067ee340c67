// Every problem of a change with its English line: the one place where
// the lines the zarvane tools print are made. Each function takes what
// the rule found and gives the record with its fields (as zv_problem
// documents them per kind) and its line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/read_budget.h"
#include "change/plan.h"
#include "change/problems.h"

namespace zv::change::texts {

// "Cannot merge LABEL", "Cannot update to LABEL", "Cannot remove LABEL".
std::string refusal_start(Operation op, const std::string &label);

// Joins up to `limit` texts with ", " and adds " and N more" for the rest.
std::string listing(const std::vector<std::string> &texts, size_t limit);

// Package files and names given.
Problem bad_package(const std::string &file, const std::string &why);
// The same for a member of the file: `member` as the archive names it
// goes into the problem's path, and `why` (which names it) into the line.
Problem bad_member(const std::string &file, const std::string &member, const std::string &why);
Problem bad_name(const std::string &name);
Problem named_twice(const std::string &name);

// A package on its own against the istore.
Problem already_merged(const std::string &label, const std::string &merged, const std::string &where);
Problem not_merged(Operation op, const std::string &label, const std::string &name,
                   const std::string &where);
Problem other_repository(const std::string &label, const std::string &name,
                         const std::string &merged_repo, const std::string &repo);
Problem same_version(const std::string &label);
Problem downgrade(const std::string &label, const std::string &merged_version);

// File conflicts: `other` publishes `paths` too (the first 10 named), or
// `clash` is a link in one of the two and a directory in the other
// (`more`: the further paths so). `merged`: `other` is merged in `where`,
// else it is on the same command line.
Problem shared_paths(const PlannedChange &change, const std::string &other, bool merged,
                     const std::string &where, const std::vector<std::string> &paths);
Problem link_over_directory(const PlannedChange &change, const std::string &other, bool merged,
                            const PathClash &clash, const std::vector<std::string> &more);

// Dependencies: `dep` of `change` is met by none of `found` (each
// "repo/name X.Y.Z (where)"), looked for in the places `scope` has.
Problem missing_dependency(const PlannedChange &change, const Relation &dep,
                           const std::vector<std::string> &found, int scope,
                           const std::string &where, bool nodeps);
// Declared conflicts: its own with a merged package or one of the same
// command line, and a merged package's with it.
Problem conflicts_with_merged(const PlannedChange &change, const std::string &conf,
                              const std::string &where, const std::string &merged);
Problem conflicts_on_line(const PlannedChange &change, const std::string &other);
Problem conflicted_by_merged(const PlannedChange &change, const std::string &merged,
                             const std::string &where);

// Dependents: `who` holds a dependent_entry for each.
std::string dependent_entry(const std::string &dependent, const Relation &dep);
Problem dependents(const PlannedChange &change, const std::vector<std::string> &who,
                   const std::string &where);
Problem dependent_left(const PlannedChange &change, const std::string &dependent,
                       const std::string &where, const Relation &dep);
Problem user_dependent(const PlannedChange &change, const std::string &dependent, uint32_t uid,
                       const Relation &dep);

// Records of merged packages.
Problem no_record(const std::string &label, const std::string &where);
Problem unreadable_record(const std::string &label, const std::string &where);

// A user istore past the read budget of one command (base/read_budget.h):
// a warning where the command goes on without its packages, or the
// refusal of a change of that istore. `store` is the istore's live store.
Problem over_budget(const std::string &where, const std::string &store, ReadBudget::Spent what,
                    bool refusal);

// The istore and the work of the commit.
Problem cannot_start(const std::string &where, const char *why);
// `why` is the result's text; `member` (as the archive names it, empty
// for none) and `cause` follow it, and the member goes into the path.
Problem install_failed(const std::string &label, const std::string &file, const char *why,
                       const std::string &member, const std::string &cause);
Problem update_remove_failed(const std::string &old_label, const char *why);
Problem remove_failed(const std::string &label, const char *why);
Problem commit_failed(const std::string &where, const char *why);
Problem links_incomplete(int scope, uint32_t uid);
Problem no_memory();
// Why a rollback of `where` cannot be: "no change of it is kept", ...
Problem no_rollback(const std::string &where, const std::string &why);
// A rollback named in a change that has other work, or other work added
// to a rollback: a rollback is the only work of its change.
Problem rollback_not_alone(const std::string &where);
// A commit whose holds could not be brought up to date: a rollback's
// (`rollback`) or another change's.
Problem holds_not_settled(const std::string &where, bool rollback);

} // namespace zv::change::texts
