// A rollback as a change: the generation the last commit kept names the
// packages it changed; each becomes the item that undoes it (a merge back
// of a package it removed, an update back to the version it replaced,
// the removal of a package it merged), so that the plan judges the
// rollback by every rule of a change, and the commit puts the kept trees
// back instead of installing and removing.
#include <fcntl.h>
#include <unistd.h>

#include "base/path_buffer.h"
#include "base/unique_fd.h"
#include "domain/results.h"
#include "domain/semver_order.h"
#include "change/handle.h"
#include "change/problem_texts.h"
#include "istoreutils/record_reader.h"
#include "transaction/stage_paths.h"

namespace zv::change {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags;

// The installed version of store/REPO/NAME below the store open at
// `store`, with its record's manifest. False when there is none or its
// record cannot be read.
bool read_version(int store, const std::string &repo, const std::string &name, OwnedPkg &pkg,
                  std::string &version_dir)
{
    UniqueFd repo_fd(::openat(store, repo.c_str(), kDirFlags));
    if (!repo_fd)
        return false;
    UniqueFd pkg_fd(::openat(repo_fd.get(), name.c_str(), kDirFlags));
    if (!pkg_fd)
        return false;
    zv_record record{};
    PathBuffer<256> version;
    ReadBudget budget = ReadBudget::unlimited();
    if (record::read_installed_at(repo_fd.get(), std::move(pkg_fd), budget, &record, version) !=
        kRecordOk) {
        return false;
    }
    // The manifest moves into `pkg`; the entries go with the record.
    zv_free_pkg(&pkg.pkg);
    pkg.pkg = record.pkg;
    record.pkg = zv_pkg{};
    zv_free_record(&record);
    version_dir = version.c_str();
    return pkg.pkg.name && name == pkg.pkg.name && pkg.pkg.repo && repo == pkg.pkg.repo;
}

bool has_package(int store, const std::string &repo, const std::string &name)
{
    UniqueFd repo_fd(::openat(store, repo.c_str(), kDirFlags));
    UniqueFd pkg_fd(repo_fd ? ::openat(repo_fd.get(), name.c_str(), kDirFlags) : -1);
    return static_cast<bool>(pkg_fd);
}

// The item that takes store/REPO/NAME back to what `kept` holds of it;
// null when neither holds it.
std::unique_ptr<Item> undo_item(const zv_change &change, const zv_context &live_ctx, int kept,
                                int live,
                                const std::string &repo, const std::string &name,
                                Problems &problems)
{
    auto item = std::make_unique<Item>();
    item->rollback = true;
    std::string version_dir;
    const bool before = has_package(kept, repo, name);
    if (!before) {
        if (!has_package(live, repo, name))
            return nullptr;
        item->op = Operation::Remove;
        item->operand = name;
        item->repos.push_back(repo);
        return item;
    }
    if (!read_version(kept, repo, name, item->manifest, version_dir)) {
        problems.add(texts::no_rollback(change.where, "the record of " + repo + "/" + name +
                                                          " that was kept cannot be read"));
        return nullptr;
    }
    item->op = has_package(live, repo, name) ? Operation::Update : Operation::Merge;
    item->operand = "the change kept";
    item->label = repo + "/" + name + " " + SemVer::of(item->manifest.pkg.version).text();
    UniqueFd repo_fd(::openat(kept, repo.c_str(), kDirFlags));
    UniqueFd pkg_fd(repo_fd ? ::openat(repo_fd.get(), name.c_str(), kDirFlags) : -1);
    UniqueFd version_fd(pkg_fd ? ::openat(pkg_fd.get(), version_dir.c_str(), kDirFlags) : -1);
    if (!version_fd) {
        problems.add(texts::no_rollback(change.where, "what was kept of " + item->label +
                                                          " cannot be read"));
        return nullptr;
    }
    item->shape = version_shape(live_ctx, std::string(live_ctx.store) + "/" + repo +
                                                    "/" + name + "/" + version_dir,
                                version_fd.get());
    return item;
}

// The last change, read and checked against the live istore.
bool read_last_change(const zv_change &change, txn::TxnPaths &paths, txn::Generation &out,
                      Problems &problems)
{
    if (!txn::txn_paths(change.scope, change.uid, paths) || !txn::read_generation(paths, out)) {
        // What is kept is root's alone: say so rather than that nothing is.
        problems.add(texts::no_rollback(change.where, ::geteuid() != 0
                                                          ? "only root can read what is kept of its last change"
                                                          : "no change of it is kept"));
        return false;
    }
    if (!txn::generation_is_live(paths, out)) {
        problems.add(texts::no_rollback(
            change.where, "it is not the istore its last kept change was made to"));
        return false;
    }
    return true;
}

} // namespace

int add_rollback(zv_change &change, Problems &problems)
{
    if (change.state != State::Adding)
        return ZV_CHANGE_MISUSE;
    if (!change.items.empty() || change.orphans || !change.reasons.empty() || change.rollback) {
        problems.add(texts::rollback_not_alone(change.where));
        return ZV_CHANGE_REFUSED;
    }
    txn::TxnPaths paths;
    auto generation = std::make_unique<txn::Generation>();
    if (!read_last_change(change, paths, *generation, problems))
        return ZV_CHANGE_REFUSED;
    zv_context live;
    zv_init_live_context(&live, change.scope, change.uid);
    UniqueFd kept(::open(txn::kept_store(paths).c_str(), kDirFlags));
    UniqueFd store(::open(live.store, kDirFlags));
    if (!kept || !store) {
        problems.add(texts::no_rollback(change.where, "what was kept cannot be read"));
        return ZV_CHANGE_REFUSED;
    }
    std::vector<std::unique_ptr<Item>> items;
    for (const auto &[repo, name] : txn::generation_packages(paths, *generation, store.get())) {
        const std::size_t refused = problems.items().size();
        auto item = undo_item(change, live, kept.get(), store.get(), repo, name, problems);
        if (problems.items().size() != refused)
            return ZV_CHANGE_REFUSED;
        if (item)
            items.push_back(std::move(item));
    }
    change.items = std::move(items);
    change.rollback = std::move(generation);
    return ZV_CHANGE_OK;
}

bool rollback_still_holds(const zv_change &change, Problems &problems)
{
    txn::TxnPaths paths;
    txn::Generation now;
    if (!read_last_change(change, paths, now, problems))
        return false;
    if (now.sequence != change.rollback->sequence) {
        problems.add(texts::no_rollback(change.where, "it changed since the rollback was asked for"));
        return false;
    }
    return true;
}

bool apply_rollback(zv_change &change, Problems &problems)
{
    change.step("Putting back what change " + std::to_string(change.rollback->sequence) +
                " of " + change.where + " replaced");
    txn::TxnPaths paths;
    if (!txn::txn_paths(change.scope, change.uid, paths) ||
        !txn::apply_generation(&change.istore, paths, *change.rollback)) {
        problems.add(texts::no_rollback(change.where, "what was kept cannot be put back"));
        return false;
    }
    return true;
}

} // namespace zv::change
