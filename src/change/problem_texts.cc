/*
 * Builds the records that report what stands in the way of a change, each with a kind, a severity,
 * some fields and one English line. The functions keep no state and do not decide whether a
 * problem exists: the caller has found it and passes in the names, places and reasons. Each one
 * composes its line, passes it through make, mostly by way of refusal, and then fills the fields
 * that its kind uses. Fields left alone stay empty optionals, which hand_out turns into NULL for
 * the C caller. Severity matters to control flow, since Problems::refused looks for ZV_REFUSAL
 * alone.
 */
#include "change/problem_texts.h"

#include <cctype>
#include <utility>

#include "base/line_safe.h"
#include "domain/result_texts.h"

namespace zv::change::texts {
namespace {

// Caps the paths named in the line of both file conflicts, shared_paths and link_over_directory;
// the header states the same number for callers.
constexpr size_t kPathsShown = 10;

// Every line is made here, and shown so: the names and paths in it (of
// the package, its members, merged packages, a user's records) are
// outside text, which line_safe makes one line of plain output. The
// fields beside it keep them as they are.
Problem make(zv_problem_kind kind, zv_severity severity, const std::string &line)
{
    // The initialiser is positional: the five empty braces stand for package, other, path, wanted
    // and found, in the order Problem declares them. A field added or moved there has to be
    // matched here.
    Problem p{kind, severity, {}, {}, {}, {}, {}, line_safe(line.c_str())};
    return p;
}

Problem refusal(zv_problem_kind kind, const std::string &line)
{
    return make(kind, ZV_REFUSAL, line);
}

// Any kind other than 'd' and 'l' is called a file.
const char *kind_text(char kind)
{
    return kind == 'd' ? "a directory" : kind == 'l' ? "a symbolic link" : "a file";
}

// A dependency "foo" whose version text is "1.2.0" gives "foo 1.2.0". The text says nothing of "or
// later"; a caller that wants it adds it.
std::string need_text(const Relation &dep)
{
    return dep.name + " " + dep.version.text();
}

} // namespace

std::string refusal_start(Operation op, const std::string &label)
{
    // There is no default, so a compiler can warn when an Operation is added. Remove leaves the
    // switch for the return below, which also ends the function for a value outside the
    // enumeration.
    switch (op) {
    case Operation::Merge: return "Cannot merge " + label;
    case Operation::Update: return "Cannot update to " + label;
    case Operation::Remove: break;
    }
    return "Cannot remove " + label;
}

// With 12 texts and a limit of 10, ten are joined and " and 2 more" follows; with 10 texts nothing
// is added. An empty vector gives an empty string. Callers that want every text pass the vector's
// own size as the limit.
std::string listing(const std::vector<std::string> &texts, size_t limit)
{
    std::string out;
    for (size_t i = 0; i < texts.size() && i < limit; ++i)
        out += (i ? ", " : "") + texts[i];
    if (texts.size() > limit)
        out += " and " + std::to_string(texts.size() - limit) + " more";
    return out;
}

// The reason goes both into the line and, on its own, into `found`, so that a caller can show it
// without taking the line apart.
Problem bad_package(const std::string &file, const std::string &why)
{
    Problem p = refusal(ZV_PROBLEM_BAD_PACKAGE, "Cannot use " + file + ": " + why);
    p.package = file;
    p.found = why;
    return p;
}

// Kind, line and the other fields are those of bad_package; a filled `path` is what sets this
// record apart.
Problem bad_member(const std::string &file, const std::string &member, const std::string &why)
{
    Problem p = bad_package(file, why);
    p.path = member;
    return p;
}

Problem bad_name(const std::string &name)
{
    Problem p = refusal(ZV_PROBLEM_BAD_NAME, "'" + name + "' is not a package name");
    p.package = name;
    return p;
}

Problem named_twice(const std::string &name)
{
    Problem p = refusal(ZV_PROBLEM_NAMED_TWICE,
                        "The package " + name + " is named twice on the command line");
    p.package = name;
    return p;
}

// `merged` is what the istore holds already and goes into `other`, while `label` is what was asked
// for.
Problem already_merged(const std::string &label, const std::string &merged, const std::string &where)
{
    Problem p = refusal(ZV_PROBLEM_ALREADY_MERGED, "Cannot merge " + label + ": " + merged +
                                                       " is already merged in " + where +
                                                       "; use -u to update it");
    p.package = label;
    p.other = merged;
    return p;
}

// `name` appears in the update line only and is ignored for a removal. Any operation other than
// Remove gets the update wording.
Problem not_merged(Operation op, const std::string &label, const std::string &name,
                   const std::string &where)
{
    Problem p = refusal(ZV_PROBLEM_NOT_MERGED,
                        op == Operation::Remove
                            ? "Cannot remove " + label + ": it is not merged in " + where
                            : "Cannot update to " + label + ": " + name + " is not merged in " +
                                  where + "; use -f to merge it");
    p.package = label;
    return p;
}

// Here `other` holds the repository that the merged package came from, not a package. The
// requested repository appears in the line alone.
Problem other_repository(const std::string &label, const std::string &name,
                         const std::string &merged_repo, const std::string &repo)
{
    Problem p = refusal(ZV_PROBLEM_OTHER_REPOSITORY,
                        "Cannot update to " + label + ": " + name +
                            " is merged from the repository " + merged_repo + ", not " + repo);
    p.package = label;
    p.other = merged_repo;
    return p;
}

Problem same_version(const std::string &label)
{
    Problem p = refusal(ZV_PROBLEM_SAME_VERSION,
                        "Cannot update to " + label + ": that version is already current");
    p.package = label;
    return p;
}

// `found` carries the merged version, the newer of the two; the version asked for is part of the
// label.
Problem downgrade(const std::string &label, const std::string &merged_version)
{
    Problem p = refusal(ZV_PROBLEM_DOWNGRADE, "Cannot update to " + label +
                                                  ": it is older than the merged " +
                                                  merged_version + "; use --downgrade");
    p.package = label;
    p.found = merged_version;
    return p;
}

namespace {

// A merged package can be removed to make room, but one that is only on the command line is not
// there to remove, so the advice is to leave one of the two out.
std::string advice_for(const std::string &other, bool merged)
{
    return merged ? "remove " + other + " first" : "merge one of them only";
}

} // namespace

Problem shared_paths(const PlannedChange &change, const std::string &other, bool merged,
                     const std::string &where, const std::vector<std::string> &paths)
{
    // The comma that ends the merged form closes the aside, as in "B, merged in W, publishes the
    // same paths".
    const std::string whose =
        merged ? other + ", merged in " + where + "," : other + " on the same command line";
    Problem p = refusal(ZV_PROBLEM_SHARED_PATHS,
                        refusal_start(change.op, change.label) + ": " + whose +
                            " publishes the same paths: " + listing(paths, kPathsShown) + "; " +
                            advice_for(other, merged) +
                            " (the links tree publishes a path for one package only, and every "
                            "commit rebuilds it)");
    p.package = change.label;
    p.other = other;
    // The record has room for one path, so the first stands for all of them. The test is needed
    // because front() on an empty vector is undefined.
    if (!paths.empty())
        p.path = paths.front();
    return p;
}

Problem link_over_directory(const PlannedChange &change, const std::string &other, bool merged,
                            const PathClash &clash, const std::vector<std::string> &more)
{
    // The line opens with the label but names this side of the clash by its package, to set it
    // against `other`.
    const std::string own = change.package();
    // Named with the link first, as the links tree sees it.
    const bool mine_links = clash.mine != 'd';
    // clash.path already takes one of the ten places, so nine are left for `more`. Twelve further
    // paths show nine and " and 3 more". `more` must not hold clash.path itself, or it would be
    // named twice.
    const std::string also =
        more.empty() ? std::string() : " (and so are " + listing(more, kPathsShown - 1) + ")";
    // The side that is not a directory is always named first. With mine 'd' and theirs 'l', the
    // line says that the path is a symbolic link in `other` and a directory in `own`. This relies
    // on one of the two kinds being 'd': when mine is something else, theirs is taken to be the
    // directory without a look at it. A regular file over a directory is reported by the same
    // words and kind.
    Problem p = refusal(ZV_PROBLEM_LINK_OVER_DIRECTORY,
                        refusal_start(change.op, change.label) + ": " + clash.path + " is " +
                            kind_text(mine_links ? clash.mine : clash.theirs) + " in " +
                            (mine_links ? own : other) + " and a directory in " +
                            (mine_links ? other : own) + also +
                            "; the links tree cannot hold both; " + advice_for(other, merged));
    p.package = change.label;
    p.other = other;
    p.path = clash.path;
    return p;
}

Problem missing_dependency(const PlannedChange &change, const Relation &dep,
                           const std::vector<std::string> &found, int scope,
                           const std::string &where, bool nodeps)
{
    std::string what;
    // An empty `found` means that no version is there at all; otherwise the versions listed are
    // there but do not meet the need. One entry E for a need of "foo 2.0.0" gives "depends on foo
    // 2.0.0 or later, and only E is there".
    if (found.empty()) {
        // For ZV_SCOPE_USR the system istore counts as a place to look as well, so the line has to
        // rule out both.
        const std::string places = scope == ZV_SCOPE_USR
                                       ? "merged neither in " + where + " nor in the system istore"
                                       : "not merged in " + where;
        what = "depends on " + need_text(dep) + ", which is " + places;
    } else {
        what = "depends on " + need_text(dep) + " or later, and only " +
               listing(found, found.size()) + (found.size() > 1 ? " are" : " is") + " there";
    }
    // `nodeps` changes the severity and the wording, not the fields: the same unmet need is a
    // warning that lets the change go on, or a refusal. `what` has no subject, so that it can
    // follow either the label or "it".
    Problem p = nodeps ? make(ZV_PROBLEM_MISSING_DEPENDENCY, ZV_WARNING,
                              change.label + " " + what + "; --nodeps leaves it unmet")
                       : refusal(ZV_PROBLEM_MISSING_DEPENDENCY,
                                 refusal_start(change.op, change.label) + ": it " + what +
                                     "; merge or update " + dep.name +
                                     " first or on the same command line, or use --nodeps to go "
                                     "on without it");
    p.package = change.label;
    p.other = dep.name;
    p.wanted = dep.version.text();
    // Left unset rather than set to an empty text, so that the C caller sees NULL when no version
    // was there.
    if (!found.empty())
        p.found = listing(found, found.size());
    return p;
}

// `conf` is the conflict as the line words it, and `merged` is the package to remove; the two
// texts may differ, and `other` gets the second.
Problem conflicts_with_merged(const PlannedChange &change, const std::string &conf,
                              const std::string &where, const std::string &merged)
{
    Problem p = refusal(ZV_PROBLEM_CONFLICT, refusal_start(change.op, change.label) +
                                                 ": it conflicts with " + conf +
                                                 ", which is merged in " + where + "; remove " +
                                                 merged + " first");
    p.package = change.label;
    p.other = merged;
    return p;
}

Problem conflicts_on_line(const PlannedChange &change, const std::string &other)
{
    Problem p = refusal(ZV_PROBLEM_CONFLICT,
                        refusal_start(change.op, change.label) + ": it conflicts with " + other +
                            ", which the same command line merges; merge one of them only");
    p.package = change.label;
    p.other = other;
    return p;
}

// Kind, severity and fields match those of conflicts_with_merged, so the line alone tells which
// side declared the conflict.
Problem conflicted_by_merged(const PlannedChange &change, const std::string &merged,
                             const std::string &where)
{
    Problem p = refusal(ZV_PROBLEM_CONFLICT, refusal_start(change.op, change.label) + ": " + merged +
                                                 ", merged in " + where +
                                                 ", conflicts with it; remove " + merged + " first");
    p.package = change.label;
    p.other = merged;
    return p;
}

// `who` must not be empty, or the sentence has no subject. One entry gives "depends on it", two or
// more give "depend on it". All entries are named, without a cap.
Problem dependents(const PlannedChange &change, const std::vector<std::string> &who,
                   const std::string &where)
{
    const char *advice = change.op == Operation::Remove
                             ? "remove them on the same command line too, or use --nodeps to "
                               "leave them without it"
                             : "update them first, or use --nodeps to go on";
    Problem p = refusal(ZV_PROBLEM_DEPENDENTS,
                        refusal_start(change.op, change.label) + ": " + listing(who, who.size()) +
                            " in " + where + " depend" + (who.size() == 1 ? "s" : "") +
                            " on it; " + advice);
    p.package = change.label;
    // The entries go in joined, each with its "(which needs ...)" part, so this is text to show
    // and not a package name to look up.
    p.other = listing(who, who.size());
    return p;
}

std::string dependent_entry(const std::string &dependent, const Relation &dep)
{
    return dependent + " (which needs " + need_text(dep) + ")";
}

// Shares its kind with dependents but is a warning about a single dependent. `wanted` holds the
// name and version together, whereas missing_dependency puts the version alone there and the name
// into `other`.
Problem dependent_left(const PlannedChange &change, const std::string &dependent,
                       const std::string &where, const Relation &dep)
{
    Problem p = make(ZV_PROBLEM_DEPENDENTS, ZV_WARNING,
                     std::string(change.op == Operation::Remove ? "Removing" : "Updating to") +
                         " " + change.label + " leaves " + dependent + " in " +
                         where + " without " + need_text(dep) + "; --nodeps goes on without it");
    p.package = change.label;
    p.other = dependent;
    p.wanted = need_text(dep);
    return p;
}

// The roles are turned round here: `package` is the user's dependent and `other` the dependency it
// loses. The package being changed appears in the line alone.
Problem user_dependent(const PlannedChange &change, const std::string &dependent, uint32_t uid,
                       const Relation &dep)
{
    Problem p = make(ZV_PROBLEM_USER_DEPENDENT, ZV_WARNING,
                     dependent + " of uid " + std::to_string(uid) +
                         " depends on " + need_text(dep) + ", which " +
                         (change.op == Operation::Remove ? "removing" : "updating to") + " " +
                         change.label + " leaves unmet");
    p.package = dependent;
    p.other = dep.name;
    p.wanted = dep.version.text();
    return p;
}

Problem no_record(const std::string &label, const std::string &where)
{
    Problem p = make(ZV_PROBLEM_NO_RECORD, ZV_WARNING,
                     label + " in " + where +
                         " has no record (it was merged before records were kept): it counts as "
                         "having no dependencies and no conflicts; remove it and merge it again "
                         "to make one");
    p.package = label;
    return p;
}

// Has the same effect on the rules as no_record, but a kind of its own, so that a caller can tell
// a record that is absent from one that cannot be read.
Problem unreadable_record(const std::string &label, const std::string &where)
{
    Problem p = make(ZV_PROBLEM_UNREADABLE_RECORD, ZV_WARNING,
                     "The record of " + label + " in " + where +
                         " cannot be read: it counts as having no dependencies and no conflicts");
    p.package = label;
    return p;
}

Problem over_budget(const std::string &where, const std::string &store, ReadBudget::Spent what,
                    bool refusal)
{
    // This is the limit that was passed, not an amount measured. The shift by 20 turns bytes into
    // whole MiB and rounds down: 8388608 bytes give 8.
    const std::string found =
        what == ReadBudget::Spent::Entries
            ? std::to_string(ReadBudget::kUserEntries) + " entries in its store"
            : std::to_string(ReadBudget::kUserBytes >> 20) + " MiB of records";
    const std::string why =
        "it holds more than " + found + ", the most that one command reads of a user istore";
    std::string line;
    // The bool parameter hides the function refusal() in this body, which is why make is called
    // directly below with the severity chosen there.
    if (refusal) {
        line = "Cannot change " + where + ": " + why;
    } else {
        line = where + " cannot be read: " + why + "; its packages are left out";
        // `where` opens this line, so its first letter is raised. The cast to unsigned char is
        // needed because toupper is undefined for negative values other than EOF. line[0] exists
        // even for an empty `where`, since fixed text follows.
        line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
    }
    Problem p = make(ZV_PROBLEM_OVER_BUDGET, refusal ? ZV_REFUSAL : ZV_WARNING, line);
    p.path = store;
    p.found = found;
    return p;
}

// `why` must not be null: it is appended to a std::string and then assigned to one. The same holds
// for the other functions here that take it as a C string.
Problem cannot_start(const std::string &where, const char *why)
{
    Problem p = refusal(ZV_PROBLEM_ISTORE, "Cannot change " + where + ": " + why);
    p.found = why;
    return p;
}

Problem install_failed(const std::string &label, const std::string &file, const char *why,
                       const std::string &member, const std::string &cause)
{
    // Built from the general to the particular, with empty parts left out: why "W", member "M" and
    // cause "C" give "W: M: C", and without a member "W: C". The line and `found` share the
    // result.
    std::string found = why;
    if (!member.empty())
        found += ": " + member;
    if (!cause.empty())
        found += ": " + cause;
    Problem p = refusal(ZV_PROBLEM_INSTALL_FAILED,
                        "Cannot install " + label + " from " + file + ": " + found);
    p.package = label;
    p.found = found;
    if (!member.empty())
        p.path = member;
    return p;
}

// Uses the kind of remove_failed, as the step that failed is the removal of the old version; only
// the line says that an update was under way. The label is therefore the old one.
Problem update_remove_failed(const std::string &old_label, const char *why)
{
    Problem p = refusal(ZV_PROBLEM_REMOVE_FAILED, "Cannot update " + old_label + ": " + why);
    p.package = old_label;
    p.found = why;
    return p;
}

Problem remove_failed(const std::string &label, const char *why)
{
    Problem p = refusal(ZV_PROBLEM_REMOVE_FAILED, "Cannot remove " + label + ": " + why);
    p.package = label;
    p.found = why;
    return p;
}

// No package is set, because the failure concerns the change as a whole.
Problem commit_failed(const std::string &where, const char *why)
{
    Problem p = refusal(ZV_PROBLEM_COMMIT_FAILED,
                        "Cannot commit the changes to " + where + ": " + why);
    p.found = why;
    return p;
}

// The only record made here with ZV_ERROR, so Problems::refused does not count it. The whole text
// comes from links_incomplete_text, and no field is filled.
Problem links_incomplete(int scope, uint32_t uid)
{
    return make(ZV_PROBLEM_LINKS_INCOMPLETE, ZV_ERROR, links_incomplete_text(scope, uid));
}

Problem no_memory()
{
    return refusal(ZV_PROBLEM_NO_MEMORY, "Memory ran out");
}

Problem no_rollback(const std::string &where, const std::string &why)
{
    Problem p = refusal(ZV_PROBLEM_NO_ROLLBACK, "Cannot roll back " + where + ": " + why);
    p.found = why;
    return p;
}

// Goes through no_rollback, so it has the same kind, and the fixed reason also lands in `found`.
Problem rollback_not_alone(const std::string &where)
{
    return no_rollback(where, "a rollback is the only work of a change");
}

Problem holds_not_settled(const std::string &where, bool rollback)
{
    // The two cases err in opposite directions: after a rollback a hold may be absent, after
    // another change one may remain. Either way the record is a warning and does not make
    // refused() true.
    const std::string why = rollback ? "what the rollback took back is not held"
                                     : "what this change updated or removed may stay held";
    Problem p = make(ZV_PROBLEM_HOLDS, ZV_WARNING,
                     "The holds of " + where + " could not be written: " + why);
    p.found = why;
    return p;
}

} // namespace zv::change::texts
