#include "operations.h"

#include <cstdlib>
#include <getopt.h>
#include <string>
#include <sys/statvfs.h>

#include "cli.h"
#include "engine.h"
#include "istore.h"
#include "peer.h"
#include "restore_sweep.h"
#include "store_size.h"
#include "tool_output.h"
#include "zarvane.h"

namespace zvd {
namespace {

using zvtools::zvd::Op;
using zvtools::zvd::Request;

constexpr int kFailure = 1;

// Space on /zarvane for the change, and the user's store under its bound:
// what zvd writes as root is outside the user's quota. False after the
// refusal is printed.
bool room_for(const Request &r, uint32_t uid, const std::vector<zv::UniqueFd> &files,
              const Config &config)
{
    struct statvfs fs {};
    if (::statvfs("/zarvane", &fs) == 0) {
        const uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
        if (free_bytes < config.min_free_space) {
            zvtools::print_error("Not enough free space on /zarvane for a change: %llu bytes are "
                                 "free, and zvd keeps %llu free",
                                 static_cast<unsigned long long>(free_bytes),
                                 static_cast<unsigned long long>(config.min_free_space));
            return false;
        }
    }
    if (r.system || config.max_store_size == 0)
        return true;
    uint64_t size = store_size(uid);
    for (const zv::UniqueFd &file : files)
        size += file_size(file.get());
    if (size > config.max_store_size) {
        zvtools::print_error("The istore of uid %u would outgrow its bound of %llu bytes "
                             "(zvd.conf max-store-size); remove packages first",
                             uid, static_cast<unsigned long long>(config.max_store_size));
        return false;
    }
    return true;
}

// The user's istore, made on first use when zvd.conf allows it (a dry
// run makes nothing and meets the tools' own message). False after the
// refusal is printed.
bool user_istore_ready(const Request &r, uint32_t uid, const Config &config)
{
    // A commit cut short may have moved a tree away: the transaction puts
    // it back, and nothing is to be made.
    if (r.dry_run || zvtools::user_istore_exists(uid) || zvtools::user_commit_interrupted(uid))
        return true;
    if (!config.create_istores) {
        zvtools::print_error("The istore of uid %u does not exist, and zvd makes none; ask root to "
                             "create it with 'zvstore -n %u'",
                             uid, uid);
        return false;
    }
    if (!zvtools::prepare_user_skeleton())
        return false;
    if (zv_init_user(uid, false) != 0) {
        zvtools::print_error("Cannot create the istore of uid %u", uid);
        return false;
    }
    return true;
}

// zvget's command line for the request, run as zvget runs through sudo
// for the user: the system's configuration, keys and cache, and nothing a
// client could name in their place (no --config, no --allow-untrusted).
int run_repository_request(const Request &r, uint32_t uid)
{
    std::vector<std::string> args = {"zvget"};
    if (r.system)
        args.emplace_back("--system");
    if (r.dry_run)
        args.emplace_back("--dry-run");
    if (r.verbose)
        args.emplace_back("-V");
    if (r.refresh)
        args.emplace_back("--refresh");
    if (r.offline)
        args.emplace_back("--offline");
    if (r.op == Op::Upgrade)
        args.emplace_back("--upgrade");
    args.emplace_back("--");
    args.insert(args.end(), r.operands.begin(), r.operands.end());
    if (!r.system) {
        ::setenv("SUDO_UID", std::to_string(uid).c_str(), 1);
        uint32_t gid;
        if (primary_gid(uid, gid))
            ::setenv("SUDO_GID", std::to_string(gid).c_str(), 1);
    }
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // zvd's own command line was parsed with getopt already.
    optind = 0;
    return zvget_main(static_cast<int>(args.size()), argv.data());
}

// zvpkg's forms (zvsys's for the system istore), as those tools run them
// as root, with the copies of the client's files as the operands; the
// orphans as zvpkg -x --orphans takes them, which is zvget --autoremove.
int run_change(const Request &r, uint32_t uid, const std::vector<zv::UniqueFd> &files)
{
    using zvtools::Operation;
    const Operation op = r.op == Op::Merge     ? Operation::Merge
                         : r.op == Op::Update  ? Operation::Update
                         : r.op == Op::Remove  ? Operation::Remove
                         : r.op == Op::Orphans ? Operation::Orphans
                                               : Operation::Rollback;
    if (r.system) {
        if (!r.dry_run && !zvtools::prepare_system_istore())
            return kFailure;
    } else {
        if (!r.dry_run && !zvtools::sweep_restores(uid, r.verbose))
            return kFailure;
        if (!zvtools::user_istore_exists(uid) && !zvtools::user_commit_interrupted(uid)) {
            zvtools::print_error("The istore of uid %u does not exist; create it with "
                                 "'zvstore -n %u'",
                                 uid, uid);
            return kFailure;
        }
    }
    if (!r.dry_run)
        zvtools::widen_ways_in(r.verbose);
    zvtools::EngineSettings settings{r.system ? "zvsys" : "zvpkg",
                                     r.system ? ZV_SCOPE_SYS : ZV_SCOPE_USR, r.system ? 0 : uid,
                                     r.verbose};
    settings.dry_run = r.dry_run;
    settings.nodeps = r.nodeps;
    settings.downgrade = r.downgrade;
    std::vector<zvtools::Operand> operands;
    if (op == Operation::Rollback || op == Operation::Orphans)
        operands.push_back({op, nullptr});
    const bool from_files = op == Operation::Merge || op == Operation::Update;
    // A file operand comes only as a copy: without one no path is opened.
    if (from_files && files.size() != r.operands.size())
        return kFailure;
    for (size_t i = 0; i < r.operands.size(); ++i)
        operands.push_back({op, r.operands[i].c_str(), from_files ? files[i].get() : -1});
    return zvtools::run_operations(settings, operands);
}

} // namespace

int run_request(const Request &r, uint32_t uid, const std::vector<zv::UniqueFd> &files,
                const Config &config)
{
    if (!r.system && !user_istore_ready(r, uid, config))
        return kFailure;
    if (!r.dry_run && !room_for(r, uid, files, config))
        return kFailure;
    if (r.op == Op::Install || r.op == Op::Upgrade)
        return run_repository_request(r, uid);
    return run_change(r, uid, files);
}

} // namespace zvd
