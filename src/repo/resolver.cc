#include "resolver.h"
#include "version_rank.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

// "requires" is a keyword of C++20: libsolv names the fields dep_*.
#define LIBSOLV_SOLVABLE_PREPEND_DEP
extern "C" {
#include <solv/pool.h>
#include <solv/poolarch.h>
#include <solv/repo.h>
#include <solv/selection.h>
#include <solv/solver.h>
#include <solv/transaction.h>
}

namespace zvrepo {
namespace {

struct PoolFree {
    void operator()(Pool *p) const { pool_free(p); }
};
struct SolverFree {
    void operator()(Solver *s) const { solver_free(s); }
};
struct TransactionFree {
    void operator()(Transaction *t) const { transaction_free(t); }
};

// A queue freed on every return.
struct OwnedQueue {
    Queue q;
    OwnedQueue() { queue_init(&q); }
    ~OwnedQueue() { queue_free(&q); }
    OwnedQueue(const OwnedQueue &) = delete;
    OwnedQueue &operator=(const OwnedQueue &) = delete;
};

Id add_solvable(Pool *pool, Repo *repo, VersionRanks &ranks, const std::string &name,
                const Version &version)
{
    Id p = repo_add_solvable(repo);
    Solvable *s = pool_id2solvable(pool, p);
    s->name = pool_str2id(pool, name.c_str(), 1);
    s->evr = pool_str2id(pool, ranks.evr(version).c_str(), 1);
    s->arch = ARCH_NOARCH;
    s->dep_provides = repo_addid_dep(repo, s->dep_provides, pool_rel2id(pool, s->name, s->evr, REL_EQ, 1), 0);
    return p;
}

// Dependencies as "at least the version", conflicts by name (a package
// that names itself conflicts with nothing).
void add_relations(Pool *pool, Repo *repo, VersionRanks &ranks, Id id, const std::string &self,
                   const std::vector<Relation> &deps, const std::vector<std::string> &conflicts)
{
    Solvable *s = pool_id2solvable(pool, id);
    for (const Relation &r : deps) {
        Id name = pool_str2id(pool, r.name.c_str(), 1);
        Id evr = pool_str2id(pool, ranks.evr(r.version).c_str(), 1);
        s->dep_requires = repo_addid_dep(repo, s->dep_requires,
                                         pool_rel2id(pool, name, evr, REL_GT | REL_EQ, 1), 0);
    }
    for (const std::string &c : conflicts)
        if (c != self)
            s->dep_conflicts =
                repo_addid_dep(repo, s->dep_conflicts, pool_str2id(pool, c.c_str(), 1), 0);
}

struct Candidate {
    const IndexEntry *entry;
    size_t origin;
};

// The entries that resolution may choose, in origin and index order: every
// version of each name that the request or a merged package names, and of
// each name that such an entry depends on, transitively. Nothing else can
// enter a solution (a package does only when it is asked for or named by a
// dependency of one that does), so the pool needs nothing else; of equal
// names and versions only the first origin's entry is kept.
// What the request names of one package: NAME or REPO/NAME, with no
// version bound, "=VERSION" or ">=VERSION".
struct PackageRequest {
    std::string text;  // as asked
    std::string repo;  // empty: any
    std::string name;
    enum class Bound { None, Exactly, AtLeast } bound = Bound::None;
    Version version;

    bool constrained() const { return !repo.empty() || bound != Bound::None; }

    bool admits(const std::string &of_repo, const std::string &of_name, const Version &of_version) const
    {
        if (of_name != name || (!repo.empty() && of_repo != repo))
            return false;
        int order = bound == Bound::None ? 0 : zv::compare_versions(of_version, version);
        return bound == Bound::Exactly ? order == 0 : order >= 0;
    }
};

std::optional<PackageRequest> parse_request(const std::string &text)
{
    PackageRequest wanted;
    wanted.text = text;
    std::string_view rest = text;
    size_t at = rest.find(">=");
    size_t eq = rest.find('=');
    if (at != std::string_view::npos || eq != std::string_view::npos) {
        bool at_least = at != std::string_view::npos && at < eq;
        size_t cut = at_least ? at : eq;
        std::optional<Version> v = parse_version(rest.substr(cut + (at_least ? 2 : 1)));
        if (!v)
            return std::nullopt;
        wanted.bound = at_least ? PackageRequest::Bound::AtLeast : PackageRequest::Bound::Exactly;
        wanted.version = *v;
        rest = rest.substr(0, cut);
    }
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
        wanted.repo = rest.substr(0, slash);
        rest.remove_prefix(slash + 1);
        if (wanted.repo.empty())
            return std::nullopt;
    }
    wanted.name = rest;
    if (wanted.name.empty() || wanted.name.find_first_of("/=<> ") != std::string::npos)
        return std::nullopt;
    return wanted;
}

// The edit distance of two names: insertions, deletions, substitutions
// and swaps of two neighbours, each one edit (a typo is mostly one).
size_t distance(std::string_view a, std::string_view b)
{
    const size_t w = b.size() + 1;
    std::vector<size_t> d((a.size() + 1) * w);
    for (size_t i = 0; i <= a.size(); ++i)
        d[i * w] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t &here = d[i * w + j];
            here = std::min({d[(i - 1) * w + j] + 1, d[i * w + j - 1] + 1,
                             d[(i - 1) * w + j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                here = std::min(here, d[(i - 2) * w + j - 2] + 1);
        }
    return d[a.size() * w + b.size()];
}

// " (the nearest names: a, b)" for a name no repository has: up to three
// names of the indexes within a third of its length in edits (one at
// least), nearest first.
std::string nearest_names(const std::vector<OriginIndex> &origins, const std::string &name)
{
    const size_t limit = std::max<size_t>(1, name.size() / 3);
    std::vector<std::pair<size_t, std::string>> near;
    std::unordered_set<std::string_view> seen;
    for (const OriginIndex &o : origins)
        for (const IndexEntry &e : o.index.entries) {
            if (!seen.insert(e.name).second)
                continue;
            size_t d = distance(name, e.name);
            if (d <= limit)
                near.emplace_back(d, e.name);
        }
    if (near.empty())
        return "";
    std::sort(near.begin(), near.end());
    std::string out = " (the nearest names: ";
    for (size_t i = 0; i < near.size() && i < 3; ++i)
        out += (i == 0 ? "" : ", ") + near[i].second;
    return out + ")";
}

std::vector<Candidate> candidates(const std::vector<OriginIndex> &origins,
                                  const std::vector<InstalledPackage> &installed,
                                  const std::vector<PackageRequest> &asked)
{
    struct Link {
        Candidate candidate;
        uint32_t next;
    };
    constexpr uint32_t kEnd = UINT32_MAX;
    size_t total = 0;
    for (const OriginIndex &o : origins)
        total += o.index.entries.size();
    std::vector<Link> all;
    all.reserve(total);
    std::unordered_map<std::string_view, std::pair<uint32_t, uint32_t>> lists;  // first, last
    lists.reserve(total);
    for (size_t o = 0; o < origins.size(); ++o)
        for (const IndexEntry &e : origins[o].index.entries) {
            uint32_t at = static_cast<uint32_t>(all.size());
            all.push_back({{&e, o}, kEnd});
            auto [list, fresh] = lists.try_emplace(e.name, at, at);
            if (!fresh) {
                all[list->second.second].next = at;
                list->second.second = at;
            }
        }

    std::unordered_set<std::string_view> wanted;
    std::vector<std::string_view> todo;
    auto want = [&](std::string_view name) {
        if (wanted.insert(name).second)
            todo.push_back(name);
    };
    for (const PackageRequest &asked_for : asked)
        want(asked_for.name);
    for (const InstalledPackage &p : installed) {
        want(p.name);
        for (const Relation &r : p.deps)
            want(r.name);
    }
    std::vector<uint32_t> kept;
    while (!todo.empty()) {
        auto list = lists.find(todo.back());
        todo.pop_back();
        if (list == lists.end())
            continue;
        size_t first_kept = kept.size();
        for (uint32_t at = list->second.first; at != kEnd; at = all[at].next) {
            const IndexEntry &e = *all[at].candidate.entry;
            bool again = false;
            for (size_t k = first_kept; k < kept.size() && !again; ++k)
                again = zv::compare_versions(all[kept[k]].candidate.entry->version, e.version) == 0;
            if (again)
                continue;
            kept.push_back(at);
            for (const Relation &r : e.deps)
                want(r.name);
        }
    }
    std::sort(kept.begin(), kept.end());
    std::vector<Candidate> out;
    out.reserve(kept.size());
    for (uint32_t at : kept)
        out.push_back(all[at].candidate);
    return out;
}

// Every version the pool will hold: the candidates' and the merged
// packages'. Dependency bounds are ranked among them.
VersionRanks pool_versions(const std::vector<Candidate> &chosen,
                           const std::vector<InstalledPackage> &installed)
{
    std::vector<Version> versions;
    versions.reserve(chosen.size() + installed.size());
    for (const Candidate &c : chosen)
        versions.push_back(c.entry->version);
    for (const InstalledPackage &p : installed)
        versions.push_back(p.version);
    return VersionRanks(std::move(versions));
}

// Says the solver's problems in the project's words: each package by
// repository, name and version, and where a merged one is, as the change
// rules of zvpkg say theirs. What has no words of its own here keeps the
// solver's text, its versions made readable.
class ProblemWords {
public:
    ProblemWords(Pool *pool, Solver *solver, const VersionRanks &ranks,
                 const std::vector<InstalledPackage> &installed,
                 const std::vector<Id> &installed_ids,
                 const std::unordered_map<Id, Candidate> &entry_of,
                 const std::vector<Candidate> &chosen, const std::string &where)
        : pool_(pool), solver_(solver), ranks_(ranks), entry_of_(entry_of), chosen_(chosen),
          where_(where)
    {
        for (size_t i = 0; i < installed.size(); ++i)
            installed_of_[installed_ids[i]] = &installed[i];
        for (const InstalledPackage &p : installed)
            if (p.in_target)
                own_names_.insert(p.name);
    }

    // The words for `problem`; `whole` false when they are the solver's.
    std::string problem(Id problem, bool &whole) const
    {
        Id source = 0, target = 0, dep = 0;
        Id rule = solver_findproblemrule(solver_, problem);
        SolverRuleinfo type = solver_ruleinfo(solver_, rule, &source, &target, &dep);
        whole = true;
        switch (type) {
        case SOLVER_RULE_PKG_NOTHING_PROVIDES_DEP:
            if (known(source))
                return start(source) + ": it depends on " + need(source, dep) + ", " +
                       offered(dep);
            break;
        case SOLVER_RULE_PKG_REQUIRES:
            if (known(source))
                return start(source) + ": it depends on " + need(source, dep) +
                       ", which cannot be merged beside the rest of the request";
            break;
        case SOLVER_RULE_PKG_CONFLICTS:
            if (!known(source) || !known(target))
                break;
            if (installed_of_.count(target) && !installed_of_.count(source))
                return start(source) + ": it conflicts with " + dep_name(dep) + ", which is " +
                       merged_where(target) + advice(target);
            if (installed_of_.count(source) && !installed_of_.count(target))
                return start(target) + ": " + label(source) + ", " + merged_where(source) +
                       ", conflicts with it" + advice(source);
            return start(source) + ": it conflicts with " + dep_name(dep) + ", which " +
                   label(target) + " of the same request brings; ask for one of them only";
        case SOLVER_RULE_PKG_SAME_NAME:
            if (known(source) && known(target))
                return start(source) + ": " + label(target) +
                       " is another version of it, and only one can be merged";
            break;
        default: break;
        }
        whole = false;
        return ranks_.readable(solver_problem2str(solver_, problem));
    }

private:
    bool known(Id p) const { return p > 0 && (entry_of_.count(p) || installed_of_.count(p)); }

    std::string label(Id p) const
    {
        if (auto c = entry_of_.find(p); c != entry_of_.end())
            return c->second.entry->repo + "/" + c->second.entry->name + " " +
                   c->second.entry->version.text();
        const InstalledPackage &i = *installed_of_.at(p);
        return i.repo + "/" + i.name + " " + i.version.text();
    }

    // "cannot merge LABEL", or "cannot update LABEL" for a newer version of
    // a package the target holds.
    std::string start(Id p) const
    {
        auto c = entry_of_.find(p);
        bool update = c != entry_of_.end() && own_names_.count(c->second.entry->name);
        return (update ? "cannot update to " : "cannot merge ") + label(p);
    }

    std::string merged_where(Id p) const
    {
        return "merged in " + (installed_of_.at(p)->in_target ? where_ : "the system istore");
    }

    // What to do about a merged package in the way: the target's own may
    // be removed; the system's is not this run's to change.
    std::string advice(Id merged) const
    {
        const InstalledPackage &i = *installed_of_.at(merged);
        return i.in_target ? "; remove " + i.repo + "/" + i.name + " first"
                           : "; it cannot be merged beside it";
    }

    std::string dep_name(Id dep) const
    {
        return pool_id2str(pool_, ISRELDEP(dep) ? GETRELDEP(pool_, dep)->name : dep);
    }

    // "lib 2.0.0 or later", from the package's own relation.
    std::string need(Id p, Id dep) const
    {
        const std::string name = dep_name(dep);
        const std::vector<Relation> *deps = nullptr;
        if (auto c = entry_of_.find(p); c != entry_of_.end())
            deps = &c->second.entry->deps;
        else
            deps = &installed_of_.at(p)->deps;
        for (const Relation &r : *deps)
            if (r.name == name)
                return name + " " + r.version.text() + " or later";
        return name;
    }

    // What the repositories and the istores have of a name that none
    // offers at the version needed.
    std::string offered(Id dep) const
    {
        const std::string name = dep_name(dep);
        std::vector<std::string> found;
        for (const Candidate &c : chosen_)
            if (c.entry->name == name)
                found.push_back(c.entry->repo + "/" + name + " " + c.entry->version.text());
        for (const auto &[id, i] : installed_of_)
            if (i->name == name)
                found.push_back(i->repo + "/" + name + " " + i->version.text() + " (" +
                                merged_where(id) + ")");
        if (found.empty())
            return "which no repository has";
        std::string list;
        for (size_t k = 0; k < found.size(); ++k)
            list += (k == 0 ? "" : k + 1 == found.size() ? " and " : ", ") + found[k];
        return "and only " + list + (found.size() == 1 ? " is" : " are") + " there";
    }

    Pool *pool_;
    Solver *solver_;
    const VersionRanks &ranks_;
    const std::unordered_map<Id, Candidate> &entry_of_;
    const std::vector<Candidate> &chosen_;
    const std::string &where_;
    std::unordered_map<Id, const InstalledPackage *> installed_of_;
    std::unordered_set<std::string> own_names_;
};

} // namespace

bool request_names(const std::string &text, const std::string &repo, const std::string &name)
{
    std::optional<PackageRequest> wanted = parse_request(text);
    return wanted && wanted->name == name && (wanted->repo.empty() || wanted->repo == repo);
}

bool resolve(const std::vector<OriginIndex> &origins, const std::vector<InstalledPackage> &installed,
             const ResolveRequest &request, std::vector<PlanStep> &plan, std::string &error,
             std::vector<const InstalledPackage *> *held_back)
{
    plan.clear();
    if (held_back)
        held_back->clear();
    // What has no words of its own is said after the request's.
    const std::string opening = "cannot resolve the request: ";
    std::unique_ptr<Pool, PoolFree> owned_pool(pool_create());
    Pool *pool = owned_pool.get();
    // Versions reach libsolv as ranks (version_rank.h), which every
    // distribution type orders alike; one is set all the same, so that
    // the one libsolv was built for plays no part.
    pool_setdisttype(pool, DISTTYPE_DEB);
    // What the request names, read first: a bad one changes nothing.
    std::vector<PackageRequest> asked;
    for (const std::string &text : request.names) {
        std::optional<PackageRequest> wanted = parse_request(text);
        if (!wanted) {
            error = opening + "'" + text +
                    "' is not NAME, REPO/NAME, NAME=VERSION or NAME>=VERSION";
            return false;
        }
        asked.push_back(std::move(*wanted));
    }
    auto is_asked = [&](const std::string &name) {
        return std::any_of(asked.begin(), asked.end(),
                           [&](const PackageRequest &s) { return s.name == name; });
    };
    std::vector<Candidate> chosen = candidates(origins, installed, asked);
    VersionRanks ranks = pool_versions(chosen, installed);

    Repo *system = repo_create(pool, "@installed");
    std::vector<Id> target, locked, installed_ids;
    // The held packages that the request does not name, kept at their version.
    std::vector<std::pair<Id, const InstalledPackage *>> held;
    for (const InstalledPackage &p : installed) {
        Id id = add_solvable(pool, system, ranks, p.name, p.version);
        installed_ids.push_back(id);
        add_relations(pool, system, ranks, id, p.name, p.deps, p.conflicts);
        // A user's copy of the very version the system istore holds is a
        // package of its own: libsolv keeps two solvables of one name,
        // version and arch from being installed together even where the
        // name may be installed more than once, so the system's get an
        // arch of their own (no arch is preferred over another here).
        if (!p.in_target)
            pool_id2solvable(pool, id)->arch = pool_str2id(pool, "system", 1);
        (p.in_target ? target : locked).push_back(id);
        if (p.in_target && p.held && !is_asked(p.name))
            held.emplace_back(id, &p);
    }
    pool_set_installed(pool, system);

    std::unordered_map<Id, Candidate> entry_of;
    entry_of.reserve(chosen.size());
    Repo *repo = nullptr;
    size_t repo_origin = 0;
    for (const Candidate &c : chosen) {
        if (!repo || repo_origin != c.origin) {
            if (repo)
                repo_internalize(repo);
            repo = repo_create(pool, origins[c.origin].origin.c_str());
            repo_origin = c.origin;
        }
        const IndexEntry &e = *c.entry;
        Id id = add_solvable(pool, repo, ranks, e.name, e.version);
        add_relations(pool, repo, ranks, id, e.name, e.deps, e.conflicts);
        entry_of[id] = c;
    }
    if (repo)
        repo_internalize(repo);
    repo_internalize(system);
    pool_createwhatprovides(pool);

    // The job of each asked package: by name (brought to its best version
    // too, as when it is not merged yet), or one of the versions that fit.
    // A name that only the system istore holds is merged into the user's
    // istore all the same: the user gets a copy of their own, chosen among
    // the repositories' versions alone; so is a package asked for by
    // repository or version, among those that fit.
    struct AskedJob {
        Id how;
        Id what;
    };
    std::vector<AskedJob> asked_jobs;
    for (const PackageRequest &wanted : asked) {
        const std::string &name = wanted.name;
        // Not created: a name the pool never saw has no providers entry.
        Id id = pool_str2id(pool, name.c_str(), 0);
        if (!id || !pool_whatprovides(pool, id)) {
            error = opening + "no repository has a package named " + name +
                    nearest_names(origins, name);
            return false;
        }
        bool own = std::any_of(installed.begin(), installed.end(),
                               [&](const InstalledPackage &p) { return p.in_target && p.name == name; });
        bool system_only = !own && std::any_of(installed.begin(), installed.end(),
                                               [&](const InstalledPackage &p) { return p.name == name; });
        if (!system_only && !wanted.constrained()) {
            asked_jobs.push_back({SOLVER_SOLVABLE_NAME, id});
            continue;
        }
        OwnedQueue offered;
        for (const auto &[solvable, candidate] : entry_of)
            if (wanted.admits(candidate.entry->repo, candidate.entry->name, candidate.entry->version))
                queue_push(&offered.q, solvable);
        // The very version asked for, merged in the target already, is
        // kept (it is the highest that fits, as for the other forms).
        for (size_t i = 0; i < installed.size(); ++i)
            if (wanted.bound == PackageRequest::Bound::Exactly && installed[i].in_target &&
                wanted.admits(installed[i].repo, installed[i].name, installed[i].version))
                queue_push(&offered.q, installed_ids[i]);
        if (offered.q.count == 0) {
            error = opening + (wanted.constrained()
                                   ? "no repository has a package that fits " + wanted.text
                                   : "no repository has a package named " + name);
            return false;
        }
        asked_jobs.push_back({SOLVER_SOLVABLE_ONE_OF, pool_queuetowhatprovides(pool, &offered.q)});
    }
    auto is_held = [&](Id id) {
        for (const auto &h : held)
            if (h.first == id)
                return true;
        return false;
    };
    // The jobs of the request, with the holds or without them.
    auto make_jobs = [&](bool holds, Queue &q) {
        for (const AskedJob &job : asked_jobs) {
            queue_push2(&q, SOLVER_INSTALL | job.how, job.what);
            if (job.how == SOLVER_SOLVABLE_NAME)
                queue_push2(&q, SOLVER_UPDATE | job.how, job.what);
        }
        // Only the packages of the istore being changed are updated.
        for (Id id : target) {
            if (holds && is_held(id))
                queue_push2(&q, SOLVER_LOCK | SOLVER_SOLVABLE, id);
            else if (request.upgrade_all)
                queue_push2(&q, SOLVER_UPDATE | SOLVER_SOLVABLE, id);
        }
        // What the system istore holds is not changed by a user's run, but
        // the user's istore may hold its own copy of a name beside it (a
        // newer version, say): such names may be installed more than once.
        for (Id id : locked) {
            queue_push2(&q, SOLVER_LOCK | SOLVER_SOLVABLE, id);
            queue_push2(&q, SOLVER_MULTIVERSION | SOLVER_SOLVABLE_NAME,
                        pool_id2solvable(pool, id)->name);
        }
    };

    OwnedQueue jobs;
    make_jobs(true, jobs.q);
    std::unique_ptr<Solver, SolverFree> solver(solver_create(pool));
    const bool solved = solver_solve(solver.get(), &jobs.q) == 0;
    if (!solved) {
        int count = solver_problem_count(solver.get());
        ProblemWords words(pool, solver.get(), ranks, installed, installed_ids, entry_of, chosen,
                           request.where);
        // Whole when every part is: the solver's own words need the
        // request's opening before them.
        std::vector<std::string> parts;
        bool whole = true;
        for (Id problem = 1; problem <= count; ++problem) {
            bool part_whole = true;
            parts.push_back(words.problem(problem, part_whole));
            whole = whole && part_whole;
        }
        error = whole && !parts.empty() ? "" : opening;
        for (size_t i = 0; i < parts.size(); ++i)
            error += (i == 0 ? "" : "; ") + parts[i];
    }
    // What the holds changed: the held packages that the request without
    // them updates.
    if (!held.empty() && held_back) {
        OwnedQueue unheld_jobs;
        make_jobs(false, unheld_jobs.q);
        std::unique_ptr<Solver, SolverFree> unheld(solver_create(pool));
        if (solver_solve(unheld.get(), &unheld_jobs.q) == 0) {
            std::unique_ptr<Transaction, TransactionFree> trans(
                solver_create_transaction(unheld.get()));
            for (const auto &[id, p] : held)
                for (int i = 0; i < trans->steps.count; ++i) {
                    auto found = entry_of.find(trans->steps.elements[i]);
                    if (found != entry_of.end() && found->second.entry->name == p->name) {
                        held_back->push_back(p);
                        break;
                    }
                }
        }
    }
    if (!solved) {
        // Only the holds stand in the way: they say so.
        if (held_back && !held_back->empty())
            error.clear();
        return false;
    }
    std::unique_ptr<Transaction, TransactionFree> trans(solver_create_transaction(solver.get()));
    transaction_order(trans.get(), 0);
    for (int i = 0; i < trans->steps.count; ++i) {
        Id p = trans->steps.elements[i];
        auto found = entry_of.find(p);
        if (found == entry_of.end()) {
            // An installed package that goes without being replaced.
            Id type = transaction_type(trans.get(), p, SOLVER_TRANSACTION_SHOW_ACTIVE);
            if (type == SOLVER_TRANSACTION_ERASE) {
                error = opening + "the request would remove " +
                        ranks.readable(pool_solvable2str(pool, pool_id2solvable(pool, p)));
                return false;
            }
            continue;
        }
        PlanStep step;
        step.entry = found->second.entry;
        step.origin = found->second.origin;
        bool current = false;
        for (const InstalledPackage &q : installed)
            if (q.in_target && q.name == step.entry->name) {
                step.update = true;
                step.old_version = q.version.text();
                // A request bound to a repository offers the index's copy
                // of what is merged: no step.
                current = q.repo == step.entry->repo &&
                          zv::compare_versions(q.version, step.entry->version) == 0;
            }
        if (!current)
            plan.push_back(step);
    }
    return true;
}

} // namespace zvrepo
