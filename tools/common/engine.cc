#include "engine.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "archive_copy.h"
#include "domain/package_archive.h"
#include "domain/results.h"
#include "domain/store_names.h"
#include "domain/version_dir.h"
#include "istore.h"
#include "istore_lock.h"
#include "dependency_check.h"
#include "dependents.h"
#include "file_conflicts.h"
#include "link_conflicts.h"
#include "merged_packages.h"
#include "messages.h"
#include "tool_output.h"
#include "package_record.h"
#include "plan.h"
#include "domain/semver_order.h"
#include "progress_line.h"
#include "zarvane.h"

namespace zvtools {
namespace {

struct RepoList {
    zv_repo_list list{};
    RepoList(const zv_context &ctx, const char *name) : list(zv_find_pkg_repos(&ctx, name)) {}
    ~RepoList() { zv_free_repo_list(&list); }
    RepoList(const RepoList &) = delete;
    RepoList &operator=(const RepoList &) = delete;

    bool contains(const char *repo) const
    {
        for (size_t i = 0; i < list.count; ++i)
            if (std::strcmp(list.repos[i], repo) == 0)
                return true;
        return false;
    }
};

std::string version_text(const zv_semver &v)
{
    return zv::SemVer::of(v).text();
}

// One operand of the command line, with what is known about it.
struct Item {
    Operation op;
    const char *operand;
    std::unique_ptr<ArchiveCopy> copy;   // Merge and Update: what is read and installed
    std::unique_ptr<PackageRecord> pkg;  // Merge and Update
    std::string label;                   // "repo/name version" once known
    std::string old_version;             // Update and Remove
    std::vector<std::string> repos;      // Remove: where it is merged
    PathShape shape;                     // Merge and Update: what it publishes
    bool downgrade = false;              // Update: to an older version
};

class Run {
public:
    explicit Run(const EngineSettings &settings) : s_(settings)
    {
        where_ = istore_label(s_.scope, s_.uid);
        stage_.lock_fd = -1;
    }

    int execute(const std::vector<Operand> &operands)
    {
        for (const Operand &operand : operands)
            items_.push_back(Item{operand.op, operand.operand, nullptr, nullptr, {}, {}, {}, {}, false});
        // Everything that can be checked without the lock is checked
        // first, so that a bad archive fails fast.
        if (!read_operands())
            return kFailure;

        if (s_.dry_run) {
            // Read only: no lock is taken and no stage is made.
            zv_init_live_context(&stage_, s_.scope, s_.uid);
        } else {
            info("Starting a transaction on %s", where_.c_str());
            int started = start_transaction(&stage_, s_.scope, s_.uid);
            if (started != zv::kTxnOk) {
                print_error("Cannot change %s: %s", where_.c_str(),
                          start_result_text(started));
                if (stage_.lock_fd >= 0)
                    zv_abort_transaction(&stage_);
                return kFailure;
            }
            // One index rebuild at the commit for every package of the
            // command, not one for each.
            (void)zv_defer_index_rebuild(&stage_);
        }
        zv_init_live_context(&system_, ZV_SCOPE_SYS, 0);

        // Every package is judged before anything changes, so that every
        // refusal is named and the dry run says what the real run would.
        bool ok = plan();
        if (s_.dry_run)
            return report_plan(ok);
        for (Item &item : items_) {
            if (!ok)
                break;
            ok = item.op == Operation::Merge    ? merge(item)
                 : item.op == Operation::Update ? update(item)
                                            : remove(item);
        }
        if (!ok) {
            zv_abort_transaction(&stage_);
            print_error("Nothing was changed in %s", where_.c_str());
            return kFailure;
        }

        info("Committing the transaction on %s", where_.c_str());
        int committed = zv_commit_transaction(&stage_);
        if (committed == zv::kTxnCommittedLinksIncomplete) {
            for (const Item &item : items_)
                report_done(item);
            report_links_incomplete(s_.scope, s_.uid);
            return kFailure;
        }
        if (committed != zv::kTxnOk) {
            print_error("Cannot commit the changes to %s: %s", where_.c_str(),
                        commit_result_text(committed));
            zv_abort_transaction(&stage_);
            print_error("Nothing was changed in %s", where_.c_str());
            return kFailure;
        }
        for (const Item &item : items_)
            report_done(item);
        return 0;
    }

private:
    static constexpr int kFailure = 1;

    template <class... Args>
    void info(const char *fmt, Args... args)
    {
        if (s_.verbose)
            print_info(fmt, args...);
    }

    bool read_operands()
    {
        for (size_t i = 0; i < items_.size(); ++i) {
            Item &item = items_[i];
            if (item.op == Operation::Remove) {
                if (!zv::single_component(item.operand)) {
                    print_error("'%s' is not a package name", item.operand);
                    return false;
                }
            } else {
                item.copy = std::make_unique<ArchiveCopy>();
                int error = 0;
                CopyResult copied = item.copy->make(item.operand, s_.open_as, error);
                if (copied != CopyResult::Ok) {
                    if (error != 0)
                        print_error("Cannot use %s: %s (%s)", item.operand,
                                    copy_result_text(copied), std::strerror(error));
                    else
                        print_error("Cannot use %s: %s", item.operand,
                                    copy_result_text(copied));
                    return false;
                }
                info("Reading the manifest of %s", item.operand);
                item.pkg = std::make_unique<PackageRecord>();
                zv::ManifestRead read = zv::read_package_manifest(item.copy->path(),
                                                                  item.pkg->get());
                if (read != zv::ManifestRead::Ok) {
                    print_error("Cannot use %s: the file %s", item.operand,
                                zv::manifest_read_text(read));
                    return false;
                }
                if (const char *problem = manifest_problem(**item.pkg)) {
                    print_error("Cannot use %s: %s", item.operand, problem);
                    return false;
                }
                const zv_pkg &pkg = **item.pkg;
                item.label = std::string(pkg.repo) + "/" + pkg.name + " " + version_text(pkg.version);
                std::string prefix =
                    zv::version_dir_name(pkg.name, zv::SemVer::of(pkg.version)) + "/files/";
                if (!read_archive_shape(item.copy->path(), prefix.c_str(), item.shape)) {
                    print_error("Cannot use %s: the file cannot be read to its end",
                              item.operand);
                    return false;
                }
            }
            for (size_t j = 0; j < i; ++j) {
                if (std::strcmp(name_of(items_[j]), name_of(item)) == 0) {
                    print_error("The package %s is named twice on the command line",
                                name_of(item));
                    return false;
                }
            }
        }
        return true;
    }

    const char *name_of(const Item &item) const
    {
        return item.pkg ? (**item.pkg).name : item.operand;
    }

    const MergedPackage *merged_package(const char *repo, const char *name) const
    {
        for (const MergedPackage &pkg : merged_)
            if (pkg.repo == repo && pkg.name == name)
                return &pkg;
        return nullptr;
    }

    // Judges the whole command line: each package on its own, then the
    // rules over all of them. Every refusal is printed; false when any.
    bool plan()
    {
        merged_ = read_merged_packages(stage_, where_);
        if (s_.scope == ZV_SCOPE_USR)
            system_merged_ = read_merged_packages(system_, istore_label(ZV_SCOPE_SYS, 0));
        bool ok = true;
        for (Item &item : items_)
            ok = (item.op == Operation::Merge    ? check_merge(item)
                  : item.op == Operation::Update ? check_update(item)
                                             : check_remove(item)) &&
                 ok;
        // The rules judge the packages that passed on their own as well, so
        // that one run names every refusal.
        PlanInput in{stage_, s_.scope, where_, merged_, system_merged_, changes_, s_.nodeps};
        ok = check_file_conflicts(in) && ok;
        ok = check_dependencies(in) && ok;
        ok = check_dependents(in) && ok;
        warn_user_dependents(in);
        return ok;
    }

    void add_change(const Item &item, Operation op)
    {
        const zv_pkg &pkg = **item.pkg;
        changes_.push_back(PlannedChange{op, pkg.repo, pkg.name, item.label, &pkg, &item.shape});
    }

    bool check_merge(Item &item)
    {
        const zv_pkg &pkg = **item.pkg;
        if (char *repo = zv_find_pkg_repo(&stage_, pkg.name)) {
            print_error("Cannot merge %s: %s/%s is already merged in %s; use -u to update it",
                        item.label.c_str(), repo, pkg.name, where_.c_str());
            std::free(repo);
            return false;
        }
        add_change(item, Operation::Merge);
        return true;
    }

    bool check_update(Item &item)
    {
        const zv_pkg &pkg = **item.pkg;
        RepoList repos(stage_, pkg.name);
        if (repos.list.count == 0) {
            print_error("Cannot update to %s: %s is not merged in %s; use -f to merge it",
                        item.label.c_str(), pkg.name, where_.c_str());
            return false;
        }
        if (!repos.contains(pkg.repo)) {
            print_error("Cannot update to %s: %s is merged from the repository %s, not %s",
                        item.label.c_str(), pkg.name, repos.list.repos[0], pkg.repo);
            return false;
        }
        // The merged version as its record has it (a prerelease included),
        // else as its version directory is named.
        zv::SemVer old = zv::SemVer::parse(merged_version(stage_, pkg.repo, pkg.name).c_str());
        if (const MergedPackage *merged = merged_package(pkg.repo, pkg.name))
            old = merged->version;
        item.old_version = old.text();
        int order = zv::compare_versions(zv::SemVer::of(pkg.version), old);
        if (order == 0) {
            print_error("Cannot update to %s: that version is already current",
                      item.label.c_str());
            return false;
        }
        if (order < 0 && !s_.downgrade) {
            print_error("Cannot update to %s: it is older than the merged %s; use --downgrade",
                      item.label.c_str(), item.old_version.c_str());
            return false;
        }
        item.downgrade = order < 0;
        add_change(item, Operation::Update);
        return true;
    }

    bool check_remove(Item &item)
    {
        RepoList repos(stage_, item.operand);
        if (repos.list.count == 0) {
            print_error("Cannot remove %s: it is not merged in %s", item.operand,
                      where_.c_str());
            return false;
        }
        // A name merged from several repositories goes from all of them.
        for (size_t i = 0; i < repos.list.count; ++i) {
            const char *repo = repos.list.repos[i];
            std::string version = merged_version(stage_, repo, item.operand);
            if (const MergedPackage *merged = merged_package(repo, item.operand))
                version = merged->version.text();
            std::string label = std::string(repo) + "/" + item.operand + " " + version;
            item.repos.push_back(label);
            changes_.push_back(PlannedChange{Operation::Remove, repo, item.operand, label});
        }
        return true;
    }

    // The dry run's answer: the plan, or that nothing would change.
    int report_plan(bool ok) const
    {
        if (!ok) {
            print_error("Nothing would be changed in %s", where_.c_str());
            return kFailure;
        }
        for (const Item &item : items_) {
            switch (item.op) {
            case Operation::Merge:
                print_info("Would merge %s into %s", item.label.c_str(), where_.c_str());
                break;
            case Operation::Update:
                print_info("Would %s %s/%s from %s to %s in %s",
                          item.downgrade ? "downgrade" : "update", (**item.pkg).repo,
                          (**item.pkg).name, item.old_version.c_str(),
                          version_text((**item.pkg).version).c_str(), where_.c_str());
                break;
            case Operation::Remove:
                for (const std::string &label : item.repos)
                    print_info("Would remove %s from %s", label.c_str(), where_.c_str());
                break;
            }
        }
        return 0;
    }

    bool install(const Item &item)
    {
        info("Installing %s from %s", item.label.c_str(), item.operand);
        int result;
        {
            LibraryProgress progress("Installing " + item.label, !s_.verbose);
            result = zv_install_pkg(&stage_, item.copy->path());
        }
        if (result != zv::kInstallOk) {
            print_error("Cannot install %s from %s: %s", item.label.c_str(), item.operand,
                      install_result_text(result));
            return false;
        }
        return true;
    }

    bool merge(Item &item) { return install(item); }

    // The old version goes first: X.Y.Z-PRE and X.Y.Z share a version
    // directory, so an update between them replaces it.
    bool update(Item &item)
    {
        const zv_pkg &pkg = **item.pkg;
        info("Removing %s/%s %s", pkg.repo, pkg.name, item.old_version.c_str());
        int removed = zv_remove_pkg(&stage_, pkg.name, pkg.repo);
        if (removed != zv::kRemoveOk) {
            print_error("Cannot update %s/%s %s: %s", pkg.repo, pkg.name,
                        item.old_version.c_str(), remove_result_text(removed));
            return false;
        }
        return install(item);
    }

    bool remove(Item &item)
    {
        for (const PlannedChange &change : changes_) {
            if (change.name != item.operand)
                continue;
            info("Removing %s", change.label.c_str());
            int removed = zv_remove_pkg(&stage_, item.operand, change.repo.c_str());
            if (removed != zv::kRemoveOk) {
                print_error("Cannot remove %s: %s", change.label.c_str(),
                          remove_result_text(removed));
                return false;
            }
        }
        return true;
    }

    void report_done(const Item &item) const
    {
        switch (item.op) {
        case Operation::Merge:
            print_success("Merged %s into %s", item.label.c_str(), where_.c_str());
            break;
        case Operation::Update:
            print_success("%s %s/%s from %s to %s in %s",
                      item.downgrade ? "Downgraded" : "Updated", (**item.pkg).repo,
                      (**item.pkg).name, item.old_version.c_str(),
                      version_text((**item.pkg).version).c_str(), where_.c_str());
            break;
        case Operation::Remove:
            for (const std::string &label : item.repos)
                print_success("Removed %s from %s", label.c_str(), where_.c_str());
            break;
        }
    }

    const EngineSettings &s_;
    std::string where_;
    std::vector<Item> items_;
    zv_context stage_{};
    zv_context system_{};
    std::vector<MergedPackage> merged_;         // what the istore holds
    std::vector<MergedPackage> system_merged_;  // user scope: what the system istore holds
    std::vector<PlannedChange> changes_;
};

} // namespace

int run_operation(const EngineSettings &settings, Operation op, char **operands, int count)
{
    std::vector<Operand> list;
    for (int i = 0; i < count; ++i)
        list.push_back(Operand{op, operands[i]});
    return run_operations(settings, list);
}

int run_operations(const EngineSettings &settings, const std::vector<Operand> &operands)
{
    // The two contexts are 16 KB each: keep them off the stack.
    auto run = std::make_unique<Run>(settings);
    return run->execute(operands);
}

} // namespace zvtools
