// The resolver's installed set: read from the installed-version records
// of the user's and the system's istores, with records taken as outside
// input.
#include <gtest/gtest.h>

#include "resolver_input.h"
#include "repo/repo_helpers.h"
#include "resolver.h"
#include "support/txn_helpers.h"

using namespace zvrepo;
using namespace zvtest;

namespace {

void merge(const zv_context &ctx, const RepoPackage &p)
{
    ASSERT_EQ(zv_install_pkg(&ctx, write_repo_package(p).c_str()), 0) << p.name;
}

std::string describe(const InstalledPackage &p)
{
    std::string out = (p.in_target ? "" : "system ") + p.repo + "/" + p.name + " " + p.version.text();
    for (const Relation &r : p.deps)
        out += " needs " + r.name + ">=" + r.version.text();
    for (const std::string &c : p.conflicts)
        out += " conflicts " + c;
    return out;
}

std::vector<std::string> describe(const std::vector<InstalledPackage> &set)
{
    std::vector<std::string> out;
    for (const InstalledPackage &p : set)
        out.push_back(describe(p));
    std::sort(out.begin(), out.end());
    return out;
}

TEST(InstalledSet, TheResolverReadsWhatTheChangeRulesRead)
{
    zv_context user = user_istore();
    make_sys_istore();
    zv_context sys;
    ASSERT_EQ(zv_init_live_context(&sys, ZV_SCOPE_SYS, 0), 0);
    merge(sys, {"base", "1.2.0"});
    merge(user, {"app", "2.0.0-rc1", "core", {{"base", "1.1.0"}, {"lib", "1.0.0-beta"}}, {"old", "app"}});
    merge(user, {"lib", "1.0.0"});
    merge(user, {"norecord", "1.0.0", "core", {{"lib", "1.0.0"}}});
    merge(user, {"garbled", "1.0.0", "core", {{"lib", "1.0.0"}}});
    merge(user, {"impostor", "3.0.0", "core", {{"lib", "1.0.0"}}});
    merge(user, {"oddrel", "1.0.0", "core", {{"lib", "1.0.0-rc_1"}, {"a b", "1.0.0"}}});
    const std::string store = user.store;
    ASSERT_EQ(::unlink((store + "/core/norecord-1.0.0::record").c_str()), 0);
    write_file(store + "/core/garbled-1.0.0::record", "not a record\n");
    // A record copied from another package is not taken for this one.
    write_file(store + "/core/impostor-3.0.0::record", read_file(store + "/core/lib-1.0.0::record"));

    std::vector<InstalledPackage> set;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(resolver_input(ZV_SCOPE_USR, 1000, set, warnings, error)) << error;
    EXPECT_EQ(describe(set), (std::vector<std::string>{
                                 "core/app 2.0.0-rc1 needs base>=1.1.0 needs lib>=1.0.0-beta conflicts old",
                                 "core/garbled 1.0.0",
                                 "core/impostor 3.0.0",
                                 "core/lib 1.0.0",
                                 "core/norecord 1.0.0",
                                 "core/oddrel 1.0.0 needs lib>=1.0.0-rc_1 needs a b>=1.0.0",
                                 "system core/base 1.2.0",
                             }));
    std::string all;
    for (const std::string &w : warnings)
        all += w + "\n";
    EXPECT_EQ(warnings.size(), 3u) << all;
    EXPECT_NE(all.find("core/norecord in the istore of uid 1000 has no record"), std::string::npos) << all;
    EXPECT_NE(all.find("The record of core/garbled in the istore of uid 1000 cannot be read"),
              std::string::npos) << all;
    // A record that names another package is not taken for this one.
    EXPECT_NE(all.find("The record of core/impostor in the istore of uid 1000 cannot be read"),
              std::string::npos) << all;

    // The system istore alone: only its own packages, all of them the target.
    ASSERT_TRUE(resolver_input(ZV_SCOPE_SYS, 0, set, warnings, error)) << error;
    EXPECT_EQ(describe(set), std::vector<std::string>{"core/base 1.2.0"});
    EXPECT_TRUE(warnings.empty());

    // Relations of merged packages count: app's conflict keeps "old" out,
    // and base from the system istore satisfies app.
    OriginIndex origin;
    origin.origin = "http://a";
    IndexEntry old;
    old.repo = "core";
    old.name = "old";
    old.version = *parse_version("1.0.0");
    origin.index.entries.push_back(old);
    std::vector<PlanStep> plan;
    ASSERT_TRUE(resolver_input(ZV_SCOPE_USR, 1000, set, warnings, error)) << error;
    EXPECT_FALSE(resolve({origin}, set, {{"old"}, false}, plan, error));
    EXPECT_NE(error.find("conflict"), std::string::npos) << error;
}

} // namespace
