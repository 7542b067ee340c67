#include "engine.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "archive_copy.h"
#include "base/package_archive.h"
#include "base/results.h"
#include "base/store_names.h"
#include "istore.h"
#include "link_conflicts.h"
#include "istore_lock.h"
#include "messages.h"
#include "tool_output.h"
#include "package_record.h"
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

bool merged_in(const zv_context &ctx, const char *name)
{
    char *repo = zv_find_pkg_repo(&ctx, name);
    bool found = repo != nullptr;
    std::free(repo);
    return found;
}

std::string version_text(const zv_semver &v)
{
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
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
            items_.push_back(Item{operand.op, operand.operand, nullptr, nullptr, {}, {}, {}});
        // Everything that can be checked without the lock is checked
        // first, so that a bad archive fails fast.
        if (!read_operands())
            return kFailure;

        info("Starting a transaction on %s", where_.c_str());
        int started = start_transaction(&stage_, s_.scope, s_.uid);
        if (started != zv::kTxnOk) {
            print_error("Cannot change %s: %s", where_.c_str(), start_result_text(started));
            if (stage_.lock_fd >= 0)
                zv_abort_transaction(&stage_);
            return kFailure;
        }
        zv_init_live_context(&system_, ZV_SCOPE_SYS, 0);

        bool ok = true;
        for (Item &item : items_) {
            ok = item.op == Operation::Merge    ? merge(item)
                 : item.op == Operation::Update ? update(item)
                                            : remove(item);
            if (!ok)
                break;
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

    bool named_on_command_line(const char *name) const
    {
        for (const Item &item : items_)
            if (std::strcmp(name_of(item), name) == 0)
                return true;
        return false;
    }

    // Conflicts refuse the package; a missing dependency only warns.
    bool check_relations(const Item &item)
    {
        const zv_pkg &pkg = **item.pkg;
        for (const zv_dep *conf = pkg.confs; conf && conf->name; ++conf) {
            if (std::strcmp(conf->name, pkg.name) == 0)
                continue;
            if (merged_in(stage_, conf->name) || named_on_command_line(conf->name)) {
                print_error("Cannot merge %s: it conflicts with %s, which is merged in %s",
                            item.label.c_str(), conf->name, where_.c_str());
                return false;
            }
        }
        for (const zv_dep *dep = pkg.deps; dep && dep->name; ++dep) {
            if (merged_in(stage_, dep->name) || named_on_command_line(dep->name) ||
                (s_.scope == ZV_SCOPE_USR && merged_in(system_, dep->name)))
                continue;
            if (s_.scope == ZV_SCOPE_USR)
                print_warning("%s depends on %s %s, which is merged neither in %s nor in the system "
                              "istore",
                              item.label.c_str(), dep->name, version_text(dep->version).c_str(),
                              where_.c_str());
            else
                print_warning("%s depends on %s %s, which is not merged in %s",
                              item.label.c_str(), dep->name, version_text(dep->version).c_str(),
                              where_.c_str());
        }
        return true;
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
        return links_fit(item);
    }

    // A path that one package links and another holds as a directory
    // would leave a links tree that every later relink fails on.
    bool links_fit(const Item &item)
    {
        const zv_pkg &pkg = **item.pkg;
        std::string version = std::string(pkg.name) + "-" + version_text(pkg.version);
        std::optional<LinkConflict> conflict =
            find_link_conflict(stage_, pkg.repo, pkg.name, version.c_str());
        if (!conflict)
            return true;
        print_error("Cannot merge %s: %s is a symbolic link in %s and a directory in %s; the links "
                    "tree cannot hold both",
                    item.label.c_str(), conflict->path.c_str(), conflict->link_owner.c_str(),
                    conflict->dir_owner.c_str());
        return false;
    }

    bool merge(Item &item)
    {
        const zv_pkg &pkg = **item.pkg;
        if (char *repo = zv_find_pkg_repo(&stage_, pkg.name)) {
            print_error("Cannot merge %s: %s/%s is already merged in %s; use -u to update it",
                        item.label.c_str(), repo, pkg.name, where_.c_str());
            std::free(repo);
            return false;
        }
        return check_relations(item) && install(item);
    }

    bool update(Item &item)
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
        item.old_version = merged_version(stage_, pkg.repo, pkg.name);
        if (item.old_version == version_text(pkg.version)) {
            print_error("Cannot update to %s: that version is already current",
                        item.label.c_str());
            return false;
        }
        if (!check_relations(item))
            return false;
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
            std::string label = std::string(repo) + "/" + item.operand + " " + version;
            info("Removing %s", label.c_str());
            int removed = zv_remove_pkg(&stage_, item.operand, repo);
            if (removed != zv::kRemoveOk) {
                print_error("Cannot remove %s: %s", label.c_str(),
                            remove_result_text(removed));
                return false;
            }
            item.repos.push_back(label);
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
            print_success("Updated %s/%s from %s to %s in %s", (**item.pkg).repo,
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
