#include "resolver.h"
#include "version_rank.h"

#include <algorithm>
#include <cstdint>
#include <memory>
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
std::vector<Candidate> candidates(const std::vector<OriginIndex> &origins,
                                  const std::vector<InstalledPackage> &installed,
                                  const ResolveRequest &request)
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
    for (const std::string &name : request.names)
        want(name);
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

} // namespace

bool resolve(const std::vector<OriginIndex> &origins, const std::vector<InstalledPackage> &installed,
             const ResolveRequest &request, std::vector<PlanStep> &plan, std::string &error,
             std::vector<const InstalledPackage *> *held_back)
{
    plan.clear();
    if (held_back)
        held_back->clear();
    std::unique_ptr<Pool, PoolFree> owned_pool(pool_create());
    Pool *pool = owned_pool.get();
    // Versions reach libsolv as ranks (version_rank.h), which every
    // distribution type orders alike; one is set all the same, so that
    // the one libsolv was built for plays no part.
    pool_setdisttype(pool, DISTTYPE_DEB);
    std::vector<Candidate> chosen = candidates(origins, installed, request);
    VersionRanks ranks = pool_versions(chosen, installed);

    Repo *system = repo_create(pool, "@installed");
    std::vector<Id> target, locked;
    // The held packages that the request does not name, kept at their version.
    std::vector<std::pair<Id, const InstalledPackage *>> held;
    for (const InstalledPackage &p : installed) {
        Id id = add_solvable(pool, system, ranks, p.name, p.version);
        add_relations(pool, system, ranks, id, p.name, p.deps, p.conflicts);
        (p.in_target ? target : locked).push_back(id);
        if (p.in_target && p.held &&
            std::find(request.names.begin(), request.names.end(), p.name) == request.names.end())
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

    for (const std::string &name : request.names) {
        // Not created: a name the pool never saw has no providers entry.
        Id id = pool_str2id(pool, name.c_str(), 0);
        if (!id || !pool_whatprovides(pool, id)) {
            error = "no repository has a package named " + name;
            return false;
        }
    }
    auto is_held = [&](Id id) {
        for (const auto &h : held)
            if (h.first == id)
                return true;
        return false;
    };
    // The jobs of the request, with the holds or without them.
    auto make_jobs = [&](bool holds, Queue &q) {
        for (const std::string &name : request.names) {
            // A named package is brought to its best version too, as when
            // it is not merged yet.
            Id id = pool_str2id(pool, name.c_str(), 0);
            queue_push2(&q, SOLVER_INSTALL | SOLVER_SOLVABLE_NAME, id);
            queue_push2(&q, SOLVER_UPDATE | SOLVER_SOLVABLE_NAME, id);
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
        error.clear();
        for (Id problem = 1; problem <= count; ++problem) {
            if (!error.empty())
                error += "; ";
            error += ranks.readable(solver_problem2str(solver.get(), problem));
        }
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
                error = "the request would remove " +
                        ranks.readable(pool_solvable2str(pool, pool_id2solvable(pool, p)));
                return false;
            }
            continue;
        }
        PlanStep step;
        step.entry = found->second.entry;
        step.origin = found->second.origin;
        for (const InstalledPackage &q : installed)
            if (q.in_target && q.name == step.entry->name) {
                step.update = true;
                step.old_version = q.version.text();
            }
        plan.push_back(step);
    }
    return true;
}

} // namespace zvrepo
