// zvget from the outside, against file:// repositories and an nginx on
// the loopback: installing closures, upgrades, search, the cache, and a
// table of bad input that must change nothing and cache nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "base/sha256.h"
#include "index_format.h"
#include "repo/nginx_server.h"
#include "repo/repo_helpers.h"
#include "repo/trickle_server.h"
#include "signature.h"
#include "support/sandbox.h"
#include "support/txn_helpers.h"

using namespace zvtest;

namespace {

const std::string kLinks = "/zarvane/usr/links/1000";
const std::string kIndexDir = "/zarvane/usr/index/1000";
const std::string kConf = "/tmp/conf";
const std::string kCache = "/tmp/conf/cache";

// Every file below a directory with its contents, for "nothing changed".
std::map<std::string, std::string> snapshot(const std::string &root)
{
    std::map<std::string, std::string> out;
    if (!exists(root))
        return out;
    for (const std::string &p : tree(root)) {
        bool plain = p.back() != '/' && p.find(" -> ") == std::string::npos;
        out[p] = plain ? read_file(root + "/" + p) : "";
    }
    return out;
}

class Zvget : public testing::Test {
protected:
    void SetUp() override
    {
        keep_build_dir_visible();
        user_istore();
        ASSERT_EQ(run_tool("zvrepo", {"--keygen", "/tmp/key"}).status, 0);
        mkdirs(kConf + "/keys");
        write_file(kConf + "/keys/repo.pub", read_file("/tmp/key.pub"));
        write_file(kConf + "/zvget.conf", "connect-timeout 1\nstall-timeout 1\n");
        lib_ = write_repo_package({"lib", "1.0.0"});
        app_ = write_repo_package({"app", "1.0.0", "core", {{"lib", "1.0.0"}}});
        publish("/tmp/repo", {lib_, app_});
    }

    void publish(const std::string &dir, const std::vector<std::string> &pkgs)
    {
        std::vector<std::string> args = {"-s", "/tmp/key.sec", dir};
        args.insert(args.end(), pkgs.begin(), pkgs.end());
        ToolRun run = run_tool("zvrepo", args);
        ASSERT_EQ(run.status, 0) << run;
    }

    void use_origins(const std::vector<std::string> &urls)
    {
        std::string text = "# test repositories\n";
        for (const std::string &u : urls)
            text += u + "\n";
        write_file(kConf + "/repositories", text);
    }

    // `terminal`: standard error is a pseudo-terminal, as for a user.
    ToolRun zvget(std::vector<std::string> args, bool terminal = false)
    {
        args.insert(args.begin(), {"--config", kConf});
        ToolOptions options;
        options.timeout = 120;
        options.stderr_terminal = terminal;
        return run_tool("zvget", args, options);
    }

    // Rewrites the index of `dir` through `change` and signs it again
    // with `key` (the repository's own key unless given).
    void resign(const std::string &dir, const std::function<void(zvrepo::Index &)> &change,
                const std::string &key = "/tmp/key.sec")
    {
        zvrepo::Index index;
        std::string error;
        ASSERT_TRUE(zvrepo::parse_index(read_file(dir + "/zvrepo.index"), index, error)) << error;
        change(index);
        std::string text = zvrepo::format_index(index);
        write_file(dir + "/zvrepo.index", text);
        sign(dir, text, key);
    }

    void sign(const std::string &dir, const std::string &text, const std::string &key = "/tmp/key.sec")
    {
        zvrepo::SecretKey sk;
        std::string error;
        ASSERT_TRUE(zvrepo::parse_secret_key(read_file(key), sk, error)) << error;
        write_file(dir + "/zvrepo.index.minisig", zvrepo::sign_message(sk, text, "test"));
    }

    std::string lib_, app_;
};

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << "missing \"" << (part) << "\" in:\n" << (text)

TEST_F(Zvget, InstallsAClosureFromAFileRepositoryAndReusesTheCache)
{
    use_origins({"file:///tmp/repo"});
    ToolRun run = zvget({"app"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(read_file(kLinks + "/bin/app"), "app 1.0.0\n");
    EXPECT_EQ(read_file(kLinks + "/bin/lib"), "lib 1.0.0\n");
    EXPECT_EQ(list_dir(kCache + "/packages").size(), 2u);
    EXPECT_EQ(mode_of(kCache), 0755u);

    // A merged package without a record is taken from the index, with a warning.
    ASSERT_EQ(::unlink("/zarvane/usr/store/1000/core/lib-1.0.0::record"), 0);
    ToolRun again = zvget({"app"});
    EXPECT_EQ(again.status, 0) << again;
    EXPECT_HAS(again.out, "Nothing to do");
    EXPECT_HAS(again.err, "[!] core/lib in the istore of uid 1000 has no record");

    // A cached package that was changed is not used: it is fetched again.
    std::string cached = kCache + "/packages/" + list_dir(kCache + "/packages")[0];
    write_file(cached, "damaged");
    ASSERT_EQ(run_tool("zvpkg", {"-x", "lib", "app"}).status, 0);
    ToolRun refetch = zvget({"app"});
    ASSERT_EQ(refetch.status, 0) << refetch;
    EXPECT_NE(read_file(cached), "damaged");

    ToolRun clean = zvget({"--clean"});
    EXPECT_EQ(clean.status, 0) << clean;
    EXPECT_EQ(tree(kCache), std::vector<std::string>{".lock"});
}

TEST_F(Zvget, InstallsUpgradesAndSearchesOverHttp)
{
    NginxServer server("/tmp/repo");
    ASSERT_TRUE(server.running());
    use_origins({server.url()});

    ToolRun dry = zvget({"--dry-run", "app"});
    ASSERT_EQ(dry.status, 0) << dry;
    EXPECT_HAS(dry.out, "merge core/app 1.0.0");
    EXPECT_HAS(dry.out, "merge core/lib 1.0.0");
    EXPECT_FALSE(exists(kLinks + "/bin/app"));
    EXPECT_EQ(list_dir(kCache + "/packages").size(), 0u);

    // On a terminal, each download and installation has its progress
    // line; on a pipe (every other run here) there is none.
    ToolRun run = zvget({"app"}, true);
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(read_file(kLinks + "/bin/lib"), "lib 1.0.0\n");
    EXPECT_HAS(run.err, "\rFetching app-1.0.0.core.zvpkg: ");
    EXPECT_HAS(run.err, "\rInstalling core/lib 1.0.0: ");
    EXPECT_EQ(dry.err, "");

    ToolRun search = zvget({"--search", "LIB"});
    EXPECT_EQ(search.status, 0) << search;
    EXPECT_HAS(search.out, "core/lib 1.0.0");

    // A newer lib and a new dependency of it: one transaction updates and merges.
    std::string base = write_repo_package({"base", "1.0.0"});
    std::string lib2 = write_repo_package({"lib", "1.1.0", "core", {{"base", "1.0.0"}}});
    publish("/tmp/repo", {base, lib2});
    ToolRun stale = zvget({"--upgrade", "--offline"});
    EXPECT_EQ(stale.status, 0) << stale;  // the cached index is still valid
    EXPECT_HAS(stale.out, "Nothing to do");
    ToolRun upgrade = zvget({"-U"});
    ASSERT_EQ(upgrade.status, 0) << upgrade;
    EXPECT_HAS(upgrade.out, "update core/lib 1.0.0 -> 1.1.0");
    EXPECT_EQ(read_file(kLinks + "/bin/lib"), "lib 1.1.0\n");
    EXPECT_EQ(read_file(kLinks + "/bin/base"), "base 1.0.0\n");
}

TEST_F(Zvget, PrefersTheHighestVersionThenTheFirstOrigin)
{
    std::string lib_b = write_repo_package({"lib", "1.0.0"}, "/tmp/pkgs-b");
    std::string tool_new = write_repo_package({"tool", "2.0.0"}, "/tmp/pkgs-b");
    publish("/tmp/repo-b", {lib_b, tool_new});
    std::string tool_old = write_repo_package({"tool", "1.0.0"});
    publish("/tmp/repo", {tool_old});
    use_origins({"file:///tmp/repo", "file:///tmp/repo-b"});
    ToolRun run = zvget({"--dry-run", "lib", "tool"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.out, "merge core/lib 1.0.0 (" + std::to_string(read_file(lib_).size()) +
                            " bytes from file:///tmp/repo)");
    EXPECT_HAS(run.out, "merge core/tool 2.0.0");
    EXPECT_HAS(run.out, "from file:///tmp/repo-b");
}

TEST_F(Zvget, AUserGetsANewerCopyOfWhatTheSystemHasBesideIt)
{
    make_sys_istore();
    zv_context sys;
    ASSERT_EQ(zv_init_live_context(&sys, ZV_SCOPE_SYS, 0), 0);
    ASSERT_EQ(zv_install_pkg(&sys, lib_.c_str()), 0);
    publish("/tmp/repo", {write_repo_package({"lib", "2.0.0"})});
    use_origins({"file:///tmp/repo"});

    ToolRun old_enough = zvget({"app"});  // needs lib 1.0.0: the system's does
    ASSERT_EQ(old_enough.status, 0) << old_enough;
    EXPECT_HAS(old_enough.out, "1 package, ");
    ToolRun run = zvget({"lib"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.out, "merge core/lib 2.0.0");
    EXPECT_EQ(read_file(kLinks + "/bin/lib"), "lib 2.0.0\n");
    EXPECT_EQ(read_file("/zarvane/sys/links/bin/lib"), "lib 1.0.0\n");
    ToolRun again = zvget({"-U"});
    EXPECT_EQ(again.status, 0) << again;
    EXPECT_HAS(again.out, "Nothing to do");
}

// A package the system istore holds at the newest version is still the
// user's to merge when they name it: they get their own copy.
TEST_F(Zvget, AUserGetsTheirOwnCopyOfWhatOnlyTheSystemHas)
{
    make_sys_istore();
    zv_context sys;
    ASSERT_EQ(zv_init_live_context(&sys, ZV_SCOPE_SYS, 0), 0);
    ASSERT_EQ(zv_install_pkg(&sys, lib_.c_str()), 0);
    use_origins({"file:///tmp/repo"});
    ToolRun run = zvget({"lib"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.out, "merge core/lib 1.0.0");
    EXPECT_EQ(read_file(kLinks + "/bin/lib"), "lib 1.0.0\n");
    EXPECT_HAS(run_tool("zvquery", {"-l"}).out, "lib");
    ToolRun again = zvget({"lib"});
    EXPECT_EQ(again.status, 0) << again;
    EXPECT_HAS(again.out, "Nothing to do");
}

// On a machine where no system istore exists yet, the first --system
// change prepares it as zvsys does; a dry run before it prepares nothing.
TEST_F(Zvget, TheSystemFormPreparesAFreshSystemIstore)
{
    use_origins({"file:///tmp/repo"});
    ASSERT_FALSE(exists("/zarvane/sys"));
    ToolRun dry = zvget({"--system", "--dry-run", "app"});
    ASSERT_EQ(dry.status, 0) << dry;
    EXPECT_HAS(dry.out, "into the system istore");
    EXPECT_FALSE(exists("/zarvane/sys"));
    ToolRun run = zvget({"--system", "app"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_EQ(read_file("/zarvane/sys/links/bin/app"), "app 1.0.0\n");
    EXPECT_EQ(read_file("/zarvane/sys/links/bin/lib"), "lib 1.0.0\n");
    ToolRun query = run_tool("zvquery", {"--system", "-l"});
    EXPECT_HAS(query.out, "app");
}

// Upgrades follow the package model's order, which the installer
// enforces: 1.0.0-rc.1 is below 1.0.0-rc1 there (the identifier "rc" is
// a prefix of "rc1"), so a published rc.1 is no update of a merged rc1,
// and a published rc1 is one of a merged rc.1.
TEST_F(Zvget, UpgradesInThePackageModelsOrder)
{
    use_origins({"file:///tmp/repo-pre"});
    publish("/tmp/repo-pre", {write_repo_package({"lib", "1.0.0-rc1"})});
    ToolRun merge = zvget({"lib"});
    ASSERT_EQ(merge.status, 0) << merge;
    publish("/tmp/repo-pre", {write_repo_package({"lib", "1.0.0-rc.1"})});
    ASSERT_EQ(zvget({"--refresh"}).status, 0);
    for (int run = 0; run < 2; ++run) {
        ToolRun upgrade = zvget({"--upgrade"});
        EXPECT_EQ(upgrade.status, 0) << upgrade;
        EXPECT_HAS(upgrade.out, "Nothing to do");
        EXPECT_EQ(upgrade.out.find("update"), std::string::npos) << upgrade;
    }
    EXPECT_EQ(read_file(kLinks + "/bin/lib"), "lib 1.0.0-rc1\n");

    ASSERT_EQ(run_tool("zvpkg", {"-x", "lib"}).status, 0);
    ASSERT_EQ(zvget({"lib"}).status, 0);  // the highest of the two: rc1
    EXPECT_EQ(read_file(kLinks + "/bin/lib"), "lib 1.0.0-rc1\n");

    // The other way round, the published version is the newer one.
    mkdirs("/tmp/repo-pre2");
    use_origins({"file:///tmp/repo-pre2"});
    publish("/tmp/repo-pre2", {write_repo_package({"lib", "1.0.0-rc.1"}, "/tmp/pkgs-pre2")});
    ASSERT_EQ(run_tool("zvpkg", {"-x", "lib"}).status, 0);
    ASSERT_EQ(zvget({"lib"}).status, 0);
    publish("/tmp/repo-pre2", {write_repo_package({"lib", "1.0.0-rc1"}, "/tmp/pkgs-pre2")});
    ToolRun upgrade = zvget({"--refresh", "--upgrade"});
    ASSERT_EQ(upgrade.status, 0) << upgrade;
    EXPECT_HAS(upgrade.out, "update core/lib 1.0.0-rc.1 -> 1.0.0-rc1");
    EXPECT_EQ(read_file(kLinks + "/bin/lib"), "lib 1.0.0-rc1\n");
}

// A rollback of an update holds the package at the version it took it
// back to: upgrades and their dry runs leave it there and say so, a
// request that needs it newer fails naming it, and a user's dry run,
// which cannot read the holds, says that instead.
TEST_F(Zvget, UpgradesLeaveWhatARollbackTookBack)
{
    NginxServer server("/tmp/repo");
    ASSERT_TRUE(server.running());
    use_origins({server.url()});
    ASSERT_EQ(zvget({"app"}).status, 0);
    publish("/tmp/repo", {write_repo_package({"app", "2.0.0", "core", {{"lib", "1.0.0"}}}),
                          write_repo_package({"plugin", "1.0.0", "core", {{"app", "2.0.0"}}})});
    ASSERT_EQ(zvget({"--refresh", "--upgrade"}).status, 0);
    ASSERT_EQ(read_file(kLinks + "/bin/app"), "app 2.0.0\n");
    ToolRun back = run_tool("zvpkg", {"--rollback"});
    ASSERT_EQ(back.status, 0) << back;
    EXPECT_EQ(read_file("/zarvane/usr/lock/1000.holds"), "core/app 1.0.0\n");

    const std::string held = "[!] core/app is held at 1.0.0 since a rollback; name it (zvget app) "
                             "or release it (zvget --release app) to update it\n";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--upgrade"}, std::vector<std::string>{"--dry-run", "-U"}}) {
        SCOPED_TRACE(args[0]);
        ToolRun upgrade = zvget(args);
        EXPECT_EQ(upgrade.status, 0) << upgrade;
        EXPECT_HAS(upgrade.out, "Nothing to do");
        EXPECT_EQ(upgrade.err, held);
    }
    ToolRun needs = zvget({"plugin"});
    EXPECT_EQ(needs.status, 1) << needs;
    EXPECT_EQ(needs.err, "[x] Cannot resolve the request: " + held.substr(4));
    EXPECT_EQ(read_file(kLinks + "/bin/app"), "app 1.0.0\n");

    // The user may plan, but not read the holds, nor release them.
    for (const char *way : {"/zarvane", "/zarvane/usr", "/zarvane/usr/index", "/zarvane/usr/store",
                            "/zarvane/usr/links"})
        ASSERT_EQ(::chmod(way, 0755), 0);
    ToolOptions as_user;
    as_user.as_uid = 1000;
    ToolRun dry = run_tool("zvget", {"--config", kConf, "--dry-run", "-U"}, as_user);
    EXPECT_EQ(dry.status, 0) << dry;
    EXPECT_HAS(dry.out, "update core/app 1.0.0 -> 2.0.0");
    EXPECT_EQ(dry.err, "[!] Cannot read the holds of the istore of uid 1000 without root: this "
                       "plan may update what a rollback took back\n");
    ToolRun release = run_tool("zvget", {"--release", "app"}, as_user);
    EXPECT_EQ(release.status, 1) << release;
    EXPECT_EQ(release.err, "[x] zvget --release needs root; run it through sudo\n");
    EXPECT_TRUE(exists("/zarvane/usr/lock/1000.holds"));

    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--release"}, std::vector<std::string>{"--release", "-n", "app"},
          std::vector<std::string>{"--release", "-U"}, std::vector<std::string>{"--search", "x", "--release"}})
        EXPECT_EQ(zvget(args).status, 2) << args[0];
}

// A hold ends when the package is named, released, removed, or goes with
// its istore; upgrades update it again then.
TEST_F(Zvget, AHoldEndsWhenThePackageIsNamedReleasedRemovedOrItsIstoreGoes)
{
    NginxServer server("/tmp/repo");
    ASSERT_TRUE(server.running());
    use_origins({server.url()});
    publish("/tmp/repo", {write_repo_package({"app", "2.0.0", "core", {{"lib", "1.0.0"}}})});
    struct Case {
        const char *what;
        std::vector<std::vector<std::string>> steps; // a tool and its arguments
        std::string said;                             // on standard output by the first
    } cases[] = {
        {"named", {{"zvget", "app"}}, "update core/app 1.0.0 -> 2.0.0"},
        {"released", {{"zvget", "--release", "app"}},
         "[*] Released core/app, held at 1.0.0, in the istore of uid 1000\n"},
        {"removed", {{"zvpkg", "-x", "app"}}, "Removed core/app 1.0.0"},
        {"with its istore", {{"zvstore", "-x", "1000"}, {"zvstore", "-n", "1000"}}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        (void)run_tool("zvstore", {"-x", "1000"});
        ASSERT_EQ(run_tool("zvstore", {"-n", "1000"}).status, 0);
        ASSERT_EQ(run_tool("zvpkg", {"-f", lib_, app_}).status, 0);
        ASSERT_EQ(zvget({"app"}).status, 0);
        ASSERT_EQ(run_tool("zvpkg", {"--rollback"}).status, 0);
        ASSERT_TRUE(exists("/zarvane/usr/lock/1000.holds"));
        for (size_t i = 0; i < c.steps.size(); ++i) {
            std::vector<std::string> args(c.steps[i].begin() + 1, c.steps[i].end());
            ToolRun run = c.steps[i][0] == "zvget" ? zvget(args) : run_tool(c.steps[i][0], args);
            ASSERT_EQ(run.status, 0) << run;
            if (i == 0) {
                EXPECT_HAS(run.out, c.said);
            }
        }
        EXPECT_FALSE(exists("/zarvane/usr/lock/1000.holds"));
        ToolRun upgrade = zvget({"-U"});
        EXPECT_EQ(upgrade.status, 0) << upgrade;
        EXPECT_EQ(upgrade.err, "");
    }
    // Released already: said, and no failure.
    ToolRun again = zvget({"--release", "app"});
    EXPECT_EQ(again.status, 0) << again;
    EXPECT_EQ(again.err, "[!] app is not held in the istore of uid 1000\n");
}

TEST_F(Zvget, RefusesUsageErrorsAndUntrustedThroughSudo)
{
    use_origins({"file:///tmp/repo"});
    EXPECT_EQ(zvget({}).status, 2);
    EXPECT_EQ(zvget({"--upgrade", "app"}).status, 2);
    EXPECT_EQ(zvget({"--search", "x", "--clean"}).status, 2);
    EXPECT_EQ(zvget({"--bogus"}).status, 2);
    ToolRun untrusted = zvget({"--allow-untrusted", "app"});
    EXPECT_EQ(untrusted.status, 1) << untrusted;
    EXPECT_HAS(untrusted.err, "sudo");
    EXPECT_FALSE(exists(kLinks + "/bin/app"));
}

TEST_F(Zvget, AUserSearchesAndPlansWithACacheOnlyRootMayWrite)
{
    use_origins({"file:///tmp/repo"});
    // The layout's own modes, so that the user reaches their istore.
    for (const char *dir : {"/zarvane", "/zarvane/usr", "/zarvane/usr/index", "/zarvane/usr/store",
                            "/zarvane/usr/links"})
        ASSERT_EQ(::chmod(dir, 0755), 0);
    ToolOptions as_user;
    as_user.as_uid = 1000;
    auto user_zvget = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--config", kConf});
        return run_tool("zvget", args, as_user);
    };
    // No cache yet, and the user may not make one: fetched, not kept.
    ToolRun first = user_zvget({"--search", "lib"});
    EXPECT_EQ(first.status, 0) << first;
    EXPECT_HAS(first.out, "core/lib 1.0.0");
    EXPECT_FALSE(exists(kCache));

    ASSERT_EQ(zvget({"--refresh"}).status, 0);
    auto cache_before = snapshot(kCache);
    ToolRun search = user_zvget({"--search", "app"});
    EXPECT_EQ(search.status, 0) << search;
    EXPECT_HAS(search.out, "core/app 1.0.0");
    ToolRun dry = user_zvget({"--dry-run", "app"});
    EXPECT_EQ(dry.status, 0) << dry;
    EXPECT_HAS(dry.out, "merge core/lib 1.0.0");
    for (const char *form : {"--refresh", "--clean"}) {
        ToolRun refused = user_zvget({form});
        EXPECT_EQ(refused.status, 1) << refused;
        EXPECT_HAS(refused.err, "needs to write the cache " + kCache + ", which this user may not");
        EXPECT_EQ(refused.err.find("Permission denied"), std::string::npos) << refused;
    }
    EXPECT_EQ(snapshot(kCache), cache_before);
    EXPECT_FALSE(exists(kLinks + "/bin/app"));
}

// Through sudo zvget runs as root for the user: a configuration the user
// may change (its keys, its cache, the directories above them) would let
// them choose what root trusts and where root writes. The user's cache
// here leads into a directory only root may write.
TEST_F(Zvget, RefusesAConfigurationTheUserControlsThroughSudo)
{
    use_origins({"file:///tmp/repo"});
    mkdirs("/tmp/target", 0755);
    ASSERT_EQ(::chmod("/tmp", 01777), 0);
    ToolOptions user;
    user.as_uid = 1000;
    const std::string conf = "/tmp/userconf";
    ToolRun setup = run_program("/bin/sh", "sh",
                                {"-c", "mkdir -p " + conf + "/keys " + conf + "/cache && cp " +
                                           kConf + "/repositories " + kConf + "/keys/repo.pub " +
                                           conf + "/ && mv " + conf + "/repo.pub " + conf +
                                           "/keys/ && ln -s /tmp/target " + conf +
                                           "/cache/packages"},
                                user);
    ASSERT_EQ(setup.status, 0) << setup;
    // A root-owned directory below one the user owns is theirs to swap.
    const std::string nested = conf + "/inner";
    mkdirs(nested + "/keys", 0755);
    write_file(nested + "/repositories", read_file(kConf + "/repositories"));
    write_file(nested + "/keys/repo.pub", read_file(kConf + "/keys/repo.pub"));

    for (const std::string &dir : {conf, nested, conf + "/../userconf/inner"}) {
        SCOPED_TRACE(dir);
        ToolOptions options;
        options.timeout = 120;
        ToolRun run = run_tool("zvget", {"--config", dir, "app"}, options);
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_HAS(run.err, "sudo");
        EXPECT_TRUE(list_dir("/tmp/target").empty());
        EXPECT_FALSE(exists(kLinks + "/bin/app"));
    }
    // Run by the user without sudo, their own configuration is theirs to use.
    ToolRun own = run_program(tool_path("zvget"), "zvget", {"--config", conf, "--search", "app"},
                              user);
    EXPECT_EQ(own.status, 0) << own;
    EXPECT_HAS(own.out, "core/app 1.0.0");
    EXPECT_TRUE(list_dir("/tmp/target").empty());
}

// The user owns their index directory and its `current` link; zvget run
// as root for them takes what is merged from the store's records, as the
// change rules do, and never follows that link: a FIFO would hang it, and
// a file only root may read would decide what it takes as merged.
TEST_F(Zvget, NeverFollowsALinkPlantedAsTheUsersIndex)
{
    use_origins({"file:///tmp/repo"});
    for (const char *way : {"/zarvane", "/zarvane/usr", "/zarvane/usr/index"})
        ASSERT_EQ(::chmod(way, 0755), 0);
    write_file("/tmp/secret", "core::app::9.9.9\ncore::lib::9.9.9\n");
    ASSERT_EQ(::chmod("/tmp/secret", 0600), 0);
    ToolOptions user;
    user.as_uid = 1000;
    struct Case {
        std::string name;
        std::string plant;  // run by the user in their index directory
    };
    const std::vector<Case> cases = {
        {"FIFO", "mkfifo index-fifo && ln -sfn index-fifo current"},
        {"file outside", "ln -sfn /tmp/secret current"},
        {"climbing out", "ln -sfn ../../../../tmp/secret current"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun plant = run_program("/bin/sh", "sh",
                                    {"-c", "cd " + kIndexDir + " && rm -f index-fifo && " + c.plant},
                                    user);
        ASSERT_EQ(plant.status, 0) << plant;
        ToolOptions options;
        options.timeout = 20;
        ToolRun run = run_tool("zvget", {"--config", kConf, "app"}, options);
        EXPECT_EQ(run.status, 0) << run;
        EXPECT_TRUE(exists(kLinks + "/bin/app")) << run;
        EXPECT_TRUE(exists("/zarvane/usr/store/1000/core/lib/lib-1.0.0")) << run;
    }
}

TEST_F(Zvget, FiftyIstoresInstallTheSameClosureAtOnce)
{
    NginxServer server("/tmp/repo");
    ASSERT_TRUE(server.running());
    use_origins({server.url()});
    constexpr uint32_t kFirst = 1000, kCount = 50;
    for (uint32_t uid = kFirst + 1; uid < kFirst + kCount; ++uid)
        ASSERT_EQ(zv_init_user(uid, false), 0) << uid;
    std::vector<pid_t> children;
    for (uint32_t uid = kFirst; uid < kFirst + kCount; ++uid) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ToolOptions options;
            options.env = {"SUDO_UID=" + std::to_string(uid)};
            options.timeout = 240;
            ToolRun run = run_tool("zvget", {"--config", kConf, "app"}, options);
            if (run.status != 0)
                std::fprintf(stderr, "uid %u: %s\n", uid, run.err.c_str());
            ::_exit(run.status == 0 ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(failed, 0);
    for (uint32_t uid = kFirst; uid < kFirst + kCount; ++uid) {
        std::string links = "/zarvane/usr/links/" + std::to_string(uid);
        EXPECT_EQ(read_file(links + "/bin/app"), "app 1.0.0\n") << uid;
        EXPECT_EQ(read_file(links + "/bin/lib"), "lib 1.0.0\n") << uid;
    }
    EXPECT_EQ(list_dir(kCache + "/packages").size(), 2u);
}

// The forms that change or plan ask the origin first whether the cached
// index changed, with a conditional request the server answers with 304
// while it is unchanged; --offline takes the cache as it is.
TEST_F(Zvget, ChecksTheIndexesForNewsBeforeItPlans)
{
    NginxServer server("/tmp/repo", "    location = /zvrepo.index {\n"
                                    "      access_log /tmp/nginx/logs/index.log;\n    }\n");
    ASSERT_TRUE(server.running());
    use_origins({server.url()});
    ASSERT_EQ(zvget({"app"}).status, 0);
    auto index_answers = [] {
        std::string log = exists("/tmp/nginx/logs/index.log") ? read_file("/tmp/nginx/logs/index.log") : "";
        std::vector<std::string> codes;
        const std::string request_end = "HTTP/1.1\" ";
        for (size_t at = log.find(request_end); at != std::string::npos;
             at = log.find(request_end, at + 1))
            codes.push_back(log.substr(at + request_end.size(), 3));
        return codes;
    };
    ToolRun same = zvget({"--dry-run", "-U"});
    EXPECT_EQ(same.status, 0) << same;
    EXPECT_HAS(same.out, "Nothing to do");
    EXPECT_EQ(index_answers(), (std::vector<std::string>{"200", "304"}));

    std::string lib2 = write_repo_package({"lib", "1.1.0"});
    publish("/tmp/repo", {lib2});
    ToolRun offline = zvget({"--offline", "-U"});
    EXPECT_EQ(offline.status, 0) << offline;
    EXPECT_HAS(offline.out, "Nothing to do");
    EXPECT_EQ(index_answers().size(), 2u);  // nothing was asked
    ToolRun dry = zvget({"--dry-run", "-U"});
    EXPECT_EQ(dry.status, 0) << dry;
    EXPECT_HAS(dry.out, "update core/lib 1.0.0 -> 1.1.0");
    ToolRun upgrade = zvget({"-U"});
    ASSERT_EQ(upgrade.status, 0) << upgrade;
    EXPECT_HAS(upgrade.out, "update core/lib 1.0.0 -> 1.1.0");
    EXPECT_EQ(read_file(kLinks + "/bin/lib"), "lib 1.1.0\n");
    ToolRun after = zvget({"lib"});
    EXPECT_HAS(after.out, "Nothing to do");
    EXPECT_EQ(index_answers(), (std::vector<std::string>{"200", "304", "200", "200", "304"}));

    // An index replayed is refused by the check as by a refresh. (The
    // server's ETag is its time to the second and its size: the older
    // index is given a later time, as a later publication has.)
    resign("/tmp/repo", [](zvrepo::Index &i) { i.serial -= 1; });
    const timespec later[2] = {{::time(nullptr) + 60, 0}, {::time(nullptr) + 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, "/tmp/repo/zvrepo.index", later, 0), 0);
    ToolRun replayed = zvget({"--dry-run", "lib"});
    EXPECT_EQ(replayed.status, 1) << replayed;
    EXPECT_HAS(replayed.err, "replayed");
}

// Without the origin, a valid cached index is used with a warning; offline,
// an origin with no usable cached index is an error; --offline goes with
// the forms that read indexes, not with --refresh or --clean.
TEST_F(Zvget, UsesTheCacheWhenTheOriginCannotBeAskedAndOffline)
{
    std::string url;
    {
        NginxServer server("/tmp/repo");
        ASSERT_TRUE(server.running());
        url = server.url();
        use_origins({url});
        ASSERT_EQ(zvget({"--refresh"}).status, 0);
    }
    ToolRun away = zvget({"--dry-run", "app"});
    ASSERT_EQ(away.status, 0) << away;
    EXPECT_HAS(away.err, "[!] Cannot ask " + url + " for a newer index (");
    EXPECT_HAS(away.err, "the cached one (serial 1) is used");
    EXPECT_HAS(away.out, "merge core/app 1.0.0");

    use_origins({url, "file:///tmp/repo-none"});
    ToolRun none = zvget({"--offline", "--dry-run", "lib"});
    EXPECT_EQ(none.status, 1) << none;
    EXPECT_HAS(none.err, "[x] Cannot use the repository file:///tmp/repo-none: no index of it is "
                         "cached, and nothing is fetched offline");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--offline", "--refresh"}, {"--offline", "--clean"}}) {
        ToolRun usage = zvget(args);
        EXPECT_EQ(usage.status, 2) << usage;
    }
}

// The completion's helper lists the package names of the cached indexes
// that begin with a prefix, fetching and writing nothing.
TEST_F(Zvget, CompletesTheNamesOfTheCachedIndexes)
{
    {
        NginxServer server("/tmp/repo");
        ASSERT_TRUE(server.running());
        use_origins({server.url(), "file:///tmp/repo-none"});
        ASSERT_EQ(zvget({"--refresh"}).status, 1);  // the second has no index
        use_origins({server.url()});
        ASSERT_EQ(zvget({"--refresh"}).status, 0);
        use_origins({server.url(), "file:///tmp/repo-none"});
    }
    auto cache_before = snapshot(kCache);
    struct Case {
        std::string prefix, names;
    };
    for (const Case &c : std::vector<Case>{{"", "app\nlib\n"}, {"l", "lib\n"}, {"x", ""}}) {
        ToolRun run = zvget({"--complete-names", c.prefix});
        EXPECT_EQ(run.status, 0) << run;
        EXPECT_EQ(run.out, c.names) << c.prefix;
        EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(snapshot(kCache), cache_before);
}

// The resolver's refusals reach the user in the project's words.
TEST_F(Zvget, SaysWhyARequestCannotBeMet)
{
    use_origins({"file:///tmp/repo"});
    ASSERT_EQ(zvget({"app"}).status, 0);
    publish("/tmp/repo", {write_repo_package({"enemy", "1.0.0", "core", {}, {"app"}}),
                          write_repo_package({"unmet", "1.0.0", "core", {{"libnew", "9.9.9"}}})});
    ToolRun enemy = zvget({"enemy"});
    EXPECT_EQ(enemy.status, 1) << enemy;
    EXPECT_EQ(enemy.err, "[x] Cannot merge core/enemy 1.0.0: it conflicts with app, which is merged "
                         "in the istore of uid 1000; remove core/app first\n");
    ToolRun unmet = zvget({"--dry-run", "unmet"});
    EXPECT_EQ(unmet.status, 1) << unmet;
    EXPECT_EQ(unmet.err, "[x] Cannot merge core/unmet 1.0.0: it depends on libnew 9.9.9 or later, "
                         "which no repository has\n");
}

// Packages by REPO/NAME, NAME=VERSION and NAME>=VERSION, as zvquery names
// them; a name no index has gets the nearest ones and the search.
TEST_F(Zvget, TakesRepositoriesVersionsAndSuggestsNames)
{
    publish("/tmp/repo", {write_repo_package({"lib", "2.0.0"})});
    use_origins({"file:///tmp/repo"});
    const std::vector<std::pair<std::string, std::string>> plans = {
        {"core/lib", "merge core/lib 2.0.0"},
        {"lib=1.0.0", "merge core/lib 1.0.0"},
        {"core/lib>=1.5.0", "merge core/lib 2.0.0"},
    };
    for (const auto &[asked, step] : plans) {
        ToolRun run = zvget({"--dry-run", asked});
        EXPECT_EQ(run.status, 0) << run;
        EXPECT_HAS(run.out, step + " (");
    }
    ASSERT_EQ(zvget({"lib=1.0.0"}).status, 0);
    EXPECT_EQ(read_file(kLinks + "/bin/lib"), "lib 1.0.0\n");
    ToolRun kept = zvget({"core/lib=1.0.0"});
    EXPECT_HAS(kept.out, "Nothing to do");

    ToolRun typo = zvget({"--dry-run", "lbi"});
    EXPECT_EQ(typo.status, 1) << typo;
    EXPECT_EQ(typo.err, "[x] Cannot resolve the request: no repository has a package named lbi "
                        "(the nearest names: lib); 'zvget --search lbi' looks further\n");
    ToolRun none = zvget({"--dry-run", "lib=9.0.0"});
    EXPECT_EQ(none.status, 1) << none;
    EXPECT_EQ(none.err, "[x] Cannot resolve the request: no repository has a package that fits "
                        "lib=9.0.0\n");
}

// A listening socket that never answers: a server that stalls.
struct StallingServer {
    int fd = -1;
    int port = 0;
    StallingServer()
    {
        port = free_port();
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(fd, 16);
    }
    ~StallingServer() { ::close(fd); }
};

TEST_F(Zvget, BadInputChangesNothingAndCachesNothing)
{
    // Each case gets its own copy of the good repository, served at /NAME.
    mkdirs("/tmp/www");
    NginxServer server("/tmp/www",
                       "    location /redirect/ { return 302 file:///tmp/repo/zvrepo.index; }\n"
                       "    location /error500/ { return 500; }\n");
    ASSERT_TRUE(server.running());
    StallingServer stall;
    auto copy_repo = [&](const std::string &name) {
        std::string dir = "/tmp/www/" + name;
        mkdirs(dir);
        for (const std::string &f : list_dir("/tmp/repo"))
            if (f[0] != '.')
                write_file(dir + "/" + f, read_file("/tmp/repo/" + f));
        return dir;
    };
    auto app_file = [&](const std::string &dir) {
        zvrepo::Index index;
        std::string error;
        EXPECT_TRUE(zvrepo::parse_index(read_file(dir + "/zvrepo.index"), index, error));
        for (const zvrepo::IndexEntry &e : index.entries)
            if (e.name == "app")
                return dir + "/" + e.file;
        return std::string();
    };

    // A cached index of serial 2 for the replay cases.
    std::string replay = copy_repo("replay");
    std::string serial1 = read_file(replay + "/zvrepo.index");
    std::string serial1_sig = read_file(replay + "/zvrepo.index.minisig");
    publish(replay, {});
    use_origins({server.url("/replay")});
    ASSERT_EQ(zvget({"--refresh"}).status, 0);

    ASSERT_EQ(run_tool("zvrepo", {"--keygen", "/tmp/other"}).status, 0);

    struct Case {
        std::string name;
        std::function<std::string()> setup;  // returns the origin URL
        std::vector<std::string> args;
        std::string message;
    };
    std::vector<Case> cases = {
        {"tampered index", [&] {
             std::string d = copy_repo("tampered");
             std::string text = read_file(d + "/zvrepo.index");
             text[text.find("the lib package")] = 'T';
             write_file(d + "/zvrepo.index", text);
             return server.url("/tampered");
         }, {"app"}, "signature does not match"},
        {"untrusted key", [&] {
             std::string d = copy_repo("untrusted");
             sign(d, read_file(d + "/zvrepo.index"), "/tmp/other.sec");
             return server.url("/untrusted");
         }, {"app"}, "not among the trusted keys"},
        {"key for another origin", [&] {
             write_file(kConf + "/keys/repo.pub",
                        read_file("/tmp/key.pub") + "origin http://127.0.0.1:1/elsewhere\n");
             copy_repo("elsewhere");
             return server.url("/elsewhere");
         }, {"app"}, "not trusted for this repository"},
        {"older index replayed", [&] {
             write_file(replay + "/zvrepo.index", serial1);
             write_file(replay + "/zvrepo.index.minisig", serial1_sig);
             return server.url("/replay");
         }, {"--refresh", "app"}, "replayed"},
        {"another index under the same serial", [&] {
             publish(replay, {});  // serial 2 again from serial 1
             resign(replay, [](zvrepo::Index &i) { i.entries[0].description = "changed"; });
             return server.url("/replay");
         }, {"--refresh", "app"}, "same serial"},
        {"expired index", [&] {
             std::string d = copy_repo("expired");
             resign(d, [](zvrepo::Index &i) { i.valid_until = 1000; });
             return server.url("/expired");
         }, {"app"}, "expired"},
        {"oversized index", [&] {
             std::string d = copy_repo("bigindex");
             write_file(d + "/zvrepo.index", std::string(zvrepo::kMaxIndexBytes + 1, '\n'));
             return server.url("/bigindex");
         }, {"app"}, "larger than"},
        {"oversized signature", [&] {
             std::string d = copy_repo("bigsig");
             write_file(d + "/zvrepo.index.minisig", std::string(zvrepo::kMaxSignatureBytes + 1, 'A'));
             return server.url("/bigsig");
         }, {"app"}, "larger than"},
        {"redirect to file://", [&] { return server.url("/redirect"); }, {"app"}, "redirect"},
        {"tampered package", [&] {
             std::string d = copy_repo("badpkg");
             std::string f = app_file(d), data = read_file(f);
             data[data.size() / 2] ^= 1;
             write_file(f, data);
             return server.url("/badpkg");
         }, {"app"}, "SHA-256 differs"},
        {"truncated package", [&] {
             std::string d = copy_repo("shortpkg");
             std::string f = app_file(d), data = read_file(f);
             write_file(f, data.substr(0, data.size() - 10));
             return server.url("/shortpkg");
         }, {"app"}, "size"},
        {"oversized package", [&] {
             std::string d = copy_repo("longpkg");
             std::string f = app_file(d);
             write_file(f, read_file(f) + std::string(100000, 'x'));
             return server.url("/longpkg");
         }, {"app"}, "larger than"},
        {"package that is not its index entry", [&] {
             std::string d = copy_repo("swapped");
             std::string other = write_repo_package({"app", "1.0.0", "other", {{"lib", "1.0.0"}}}, "/tmp/pkgs-x");
             std::string data = read_file(other);
             write_file(app_file(d), data);
             resign(d, [&](zvrepo::Index &i) {
                 for (zvrepo::IndexEntry &e : i.entries)
                     if (e.name == "app") {
                         e.size = data.size();
                         e.sha256 = zv::sha256_hex(data);
                     }
             });
             return server.url("/swapped");
         }, {"app"}, "holds other/app 1.0.0 instead"},
        {"name with a slash in the index", [&] {
             std::string d = copy_repo("slash");
             std::string text = read_file(d + "/zvrepo.index");
             size_t at = text.find("\tlib\t");
             text.replace(at, 5, "\t../lib\t");
             write_file(d + "/zvrepo.index", text);
             sign(d, text);
             return server.url("/slash");
         }, {"app"}, "unusable package name"},
        {"404", [&] { return server.url("/missing"); }, {"app"}, "HTTP 404"},
        {"500", [&] { return server.url("/error500"); }, {"app"}, "HTTP 500"},
        {"refused connection", [&] { return "http://127.0.0.1:" + std::to_string(free_port()); },
         {"app"}, "zvrepo.index"},
        {"stalling server", [&] { return "http://127.0.0.1:" + std::to_string(stall.port); },
         {"app"}, "zvrepo.index"},
        {"missing dependency", [&] {
             std::string d = copy_repo("nodep");
             std::string lone = write_repo_package({"lone", "1.0.0", "core", {{"nothere", "1.0.0"}}}, "/tmp/pkgs-y");
             publish(d, {lone});
             return server.url("/nodep");
         }, {"lone"}, "nothere"},
        {"conflicting packages", [&] {
             std::string d = copy_repo("conflict");
             std::string x = write_repo_package({"x", "1.0.0", "core", {}, {"y"}}, "/tmp/pkgs-z");
             std::string y = write_repo_package({"y", "1.0.0"}, "/tmp/pkgs-z");
             publish(d, {x, y});
             return server.url("/conflict");
         }, {"x", "y"}, "conflict"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(kConf + "/keys/repo.pub", read_file("/tmp/key.pub"));
        use_origins({c.setup()});
        auto istore_before = snapshot("/zarvane");
        auto cache_before = snapshot(kCache);
        ToolRun run = zvget(c.args);
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_HAS(run.err, c.message);
        EXPECT_EQ(snapshot("/zarvane"), istore_before);
        EXPECT_EQ(snapshot(kCache), cache_before);
    }
}

// A server that sends, but too slowly: zvget gives up on a transfer that
// moves less than min-rate bytes a second over stall-timeout, and on one
// that outlasts its deadline (connect-timeout + stall-timeout + its size
// bound at deadline-rate), with an error that says which. Each run is
// killed after 60 s: at 2 bytes a second an index or a package takes
// minutes, and 64 KiB at 4 KiB a second would pass.
TEST_F(Zvget, GivesUpOnASlowServerWithinItsDeadline)
{
    // A package of 64 KiB that does not compress, for the deadline.
    std::string noise(64 * 1024, '\0');
    uint32_t x = 12345;
    for (char &c : noise) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    std::string big = "/tmp/pkgs/big.tar.gz";
    write_package(big, {file_member("big-1.0.0/manifest.zvpm.cfg", manifest_text("big", "1.0.0", "core")),
                        file_member("big-1.0.0/files/bin/big", noise)});
    mkdirs("/tmp/www");
    for (const char *dir : {"slowindex", "slowpkg", "deadline"})
        publish(std::string("/tmp/www/") + dir, {lib_, app_, big});
    // 2 bytes a second; 4 KiB a second for the deadline's package.
    TrickleServer server("/tmp/www", [](const std::string &path) -> size_t {
        if (path == "/slowindex/zvrepo.index" || (path.starts_with("/slowpkg/") && path.ends_with(".zvpkg")))
            return 1;
        return path.starts_with("/deadline/") && path.ends_with(".zvpkg") ? 2048 : 0;
    });
    ASSERT_TRUE(server.running());
    struct Case {
        std::string dir, conf, package, message;
    };
    const std::vector<Case> cases = {
        {"slowindex", "connect-timeout 1\nstall-timeout 3\n", "app",
         "[x] Cannot use the repository " + server.url("/slowindex") +
             ": cannot fetch zvrepo.index: the server sent less than 1024 bytes a second for 3 "
             "seconds\n"},
        {"slowpkg", "stall-timeout 2\nmin-rate 100\n", "app",
         "[x] Cannot fetch core/lib 1.0.0 from " + server.url("/slowpkg") +
             ": the server sent less than 100 bytes a second for 2 seconds\n"},
        // 4 KiB a second is above min-rate, but the 64 KiB would take 16 s.
        {"deadline", "connect-timeout 1\nstall-timeout 1\nmin-rate 1\ndeadline-rate 1000000\n", "big",
         "[x] Cannot fetch core/big 1.0.0 from " + server.url("/deadline") +
             ": it did not come within its deadline of 3 seconds ("},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        write_file(kConf + "/zvget.conf", c.conf);
        use_origins({server.url("/" + c.dir)});
        ToolOptions options;
        options.timeout = 60;
        ToolRun run = run_tool("zvget", {"--config", kConf, c.package}, options);
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1).substr(0, c.message.size()), c.message)
            << run;
        EXPECT_FALSE(exists(kLinks + "/bin/lib"));
        EXPECT_FALSE(exists(kLinks + "/bin/big"));
    }
}

// Starts zvget in the background for `uid` (through sudo's SUDO_UID),
// its output dropped; killed and reaped with the object.
struct BackgroundZvget {
    pid_t pid = -1;
    BackgroundZvget(const std::vector<std::string> &args, uint32_t uid)
    {
        std::vector<std::string> text = {"zvget", "--config", kConf};
        text.insert(text.end(), args.begin(), args.end());
        std::string sudo = "SUDO_UID=" + std::to_string(uid);
        const std::string path = tool_path("zvget");
        // Made before the fork: the server's threads may hold the
        // allocator's lock at that moment, and the child must not wait.
        std::vector<char *> argv;
        for (std::string &a : text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char *> envp = {sudo.data(), const_cast<char *>("LC_ALL=C"), nullptr};
        pid = ::fork();
        if (pid == 0) {
            exec_silenced(path.c_str(), argv.data(), envp.data());
        }
    }
    void kill()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~BackgroundZvget() { kill(); }
};

// The names of the downloads under way, or left by killed runs, in the
// cache: everything hidden in its packages directory.
std::vector<std::string> hidden_downloads()
{
    std::vector<std::string> out;
    for (const std::string &name : exists(kCache + "/packages") ? list_dir(kCache + "/packages")
                                                                : std::vector<std::string>{})
        if (name[0] == '.')
            out.push_back(name);
    return out;
}

// A download that stalls holds no lock while it waits on the network: a
// search of the same cache and another user's download go ahead, and
// their commits leave the stalled run's partial files alone while it
// lives. Killed, it leaves them; the next successful run sweeps them.
TEST_F(Zvget, AStalledDownloadHoldsUpNeitherASearchNorAnotherDownload)
{
    TrickleServer server("/tmp/repo", [](const std::string &path) -> size_t {
        return path.starts_with("/app-") ? 1 : 0;  // 2 bytes a second
    });
    ASSERT_TRUE(server.running());
    use_origins({server.url()});
    write_file(kConf + "/zvget.conf", "connect-timeout 5\nstall-timeout 600\nmin-rate 1\n");
    ASSERT_EQ(zv_init_user(1001, false), 0);

    BackgroundZvget slow({"app"}, 1000);
    ASSERT_GT(slow.pid, 0);
    // lib comes at once and waits for the commit; app's download begins.
    auto partial_files = [] {
        size_t n = 0;
        for (const std::string &name : hidden_downloads())
            n += name.starts_with(".part-");
        return n;
    };
    for (int i = 0; i < 3000 && partial_files() < 2; ++i)
        ::usleep(10000);
    ASSERT_EQ(partial_files(), 2u);
    const std::vector<std::string> under_way = hidden_downloads();

    ToolOptions bounded;
    bounded.timeout = 60;
    ToolRun search = run_tool("zvget", {"--config", kConf, "--search", "app"}, bounded);
    EXPECT_EQ(search.status, 0) << search;
    EXPECT_HAS(search.out, "core/app 1.0.0");
    ToolOptions other = bounded;
    other.env = {"SUDO_UID=1001"};
    ToolRun lib = run_tool("zvget", {"--config", kConf, "lib"}, other);
    EXPECT_EQ(lib.status, 0) << lib;
    EXPECT_EQ(read_file("/zarvane/usr/links/1001/bin/lib"), "lib 1.0.0\n");
    EXPECT_EQ(hidden_downloads(), under_way);
    EXPECT_FALSE(exists(kLinks + "/bin/app"));

    slow.kill();
    EXPECT_EQ(hidden_downloads(), under_way);
    use_origins({"file:///tmp/repo"});
    ToolRun after = zvget({"app"});
    ASSERT_EQ(after.status, 0) << after;
    EXPECT_EQ(read_file(kLinks + "/bin/app"), "app 1.0.0\n");
    EXPECT_EQ(hidden_downloads(), std::vector<std::string>{});
    EXPECT_EQ(list_dir(kCache + "/packages").size(), 2u);
}

// The highest serial seen of each origin is kept outside the cache:
// emptying the cache lets no older index, nor another index under the
// same serial, be taken.
TEST_F(Zvget, RemembersTheHighestSerialWhenTheCacheIsEmptied)
{
    use_origins({"file:///tmp/repo"});
    const std::string serial1 = read_file("/tmp/repo/zvrepo.index");
    const std::string serial1_sig = read_file("/tmp/repo/zvrepo.index.minisig");
    publish("/tmp/repo", {});
    ASSERT_EQ(zvget({"--refresh"}).status, 0);
    const std::string serial2 = read_file("/tmp/repo/zvrepo.index");
    const std::string serial2_sig = read_file("/tmp/repo/zvrepo.index.minisig");
    ASSERT_EQ(zvget({"--clean"}).status, 0);

    struct Case {
        std::string name;
        std::function<void()> serve;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"older serial", [&] {
             write_file("/tmp/repo/zvrepo.index", serial1);
             write_file("/tmp/repo/zvrepo.index.minisig", serial1_sig);
         }, "the index has serial 1, older than the 2 already seen"},
        {"another index under the same serial", [&] {
             write_file("/tmp/repo/zvrepo.index", serial2);
             resign("/tmp/repo", [](zvrepo::Index &i) { i.entries[0].description = "changed"; });
         }, "differs from the one already seen under the same serial 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.serve();
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"--dry-run", "app"}, {"--refresh"}}) {
            ToolRun run = zvget(args);
            EXPECT_EQ(run.status, 1) << run;
            EXPECT_HAS(run.err, c.message);
        }
    }
    write_file("/tmp/repo/zvrepo.index", serial2);
    write_file("/tmp/repo/zvrepo.index.minisig", serial2_sig);
    ToolRun same = zvget({"--dry-run", "app"});
    EXPECT_EQ(same.status, 0) << same;

    // A cache made before the record was kept: the record learns the
    // serial from the cached index when it is used.
    ASSERT_EQ(zvget({"--refresh"}).status, 0);
    ASSERT_EQ(::unlink((kConf + "/state/serials").c_str()), 0);
    ASSERT_EQ(zvget({"--offline", "--dry-run", "app"}).status, 0);
    ASSERT_EQ(zvget({"--clean"}).status, 0);
    cases[0].serve();
    ToolRun older = zvget({"--dry-run", "app"});
    EXPECT_EQ(older.status, 1) << older;
    EXPECT_HAS(older.err, cases[0].message);
}

} // namespace

namespace {

// What zvget pulls in as a dependency goes with --autoremove (and zvpkg -x
// --orphans) once nothing merged needs it; what was named stays.
TEST_F(Zvget, AutoremoveTakesTheDependenciesNothingNeedsAnyMore)
{
    use_origins({"file:///tmp/repo"});
    ASSERT_EQ(zvget({"app"}).status, 0);
    ToolRun none = zvget({"--autoremove"});
    EXPECT_EQ(none.status, 0) << none;
    EXPECT_EQ(none.out, "Nothing to remove: every package merged as a dependency in the istore "
                        "of uid 1000 is still needed\n");

    ASSERT_EQ(run_tool("zvpkg", {"-x", "app"}).status, 0);
    ToolRun dry = zvget({"--autoremove", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry;
    EXPECT_HAS(dry.out, "Would remove core/lib 1.0.0 from the istore of uid 1000");
    EXPECT_TRUE(exists(kLinks + "/bin/lib"));
    ToolRun pkg_dry = run_tool("zvpkg", {"-n", "-x", "--orphans"});
    EXPECT_EQ(pkg_dry.status, 0) << pkg_dry;
    EXPECT_EQ(pkg_dry.out, dry.out);
    // A user without root is told so: nothing else is made of it.
    ToolOptions as_user;
    as_user.env = {};
    as_user.as_uid = 1000;
    ToolRun unprivileged = run_tool("zvpkg", {"-x", "--orphans"}, as_user);
    EXPECT_EQ(unprivileged.status, 1) << unprivileged;
    EXPECT_HAS(unprivileged.err, "zvpkg needs root");
    EXPECT_TRUE(exists(kLinks + "/bin/lib"));
    ToolRun removed = zvget({"--autoremove"});
    EXPECT_EQ(removed.status, 0) << removed;
    EXPECT_HAS(removed.out, "Removed core/lib 1.0.0 from the istore of uid 1000");
    EXPECT_FALSE(exists(kLinks + "/bin/lib"));

    // Named once merged, it is asked for from then on.
    ASSERT_EQ(zvget({"app"}).status, 0);
    ToolRun named = zvget({"core/lib"});
    EXPECT_EQ(named.status, 0) << named;
    EXPECT_HAS(named.out, "Nothing to do");
    EXPECT_HAS(named.out, "Marked core/lib 1.0.0 as asked for in the istore of uid 1000");
    EXPECT_EQ(zvget({"lib"}).out.find("Marked"), std::string::npos);
    ASSERT_EQ(run_tool("zvpkg", {"-x", "app"}).status, 0);
    EXPECT_HAS(zvget({"--autoremove"}).out, "Nothing to remove");
    ASSERT_EQ(run_tool("zvpkg", {"-x", "lib"}).status, 0);

    // Named, it is asked for: it stays when what needs it goes.
    ASSERT_EQ(zvget({"app", "lib"}).status, 0);
    ASSERT_EQ(run_tool("zvpkg", {"-x", "app"}).status, 0);
    EXPECT_HAS(zvget({"--autoremove"}).out, "Nothing to remove");
    EXPECT_TRUE(exists(kLinks + "/bin/lib"));

    // The system istore's dependencies alike.
    ASSERT_EQ(zvget({"--system", "app"}).status, 0);
    ASSERT_EQ(run_tool("zvsys", {"-x", "app"}).status, 0);
    ToolRun system = zvget({"--system", "--autoremove"});
    EXPECT_EQ(system.status, 0) << system;
    EXPECT_HAS(system.out, "Removed core/lib 1.0.0 from the system istore");
    EXPECT_FALSE(exists("/zarvane/sys/store/core/lib"));

    // Every form of a request is in the help.
    ToolRun help = zvget({"--help"});
    for (const char *form : {"REPO/NAME", "NAME=VERSION", "NAME>=VERSION", "--autoremove"})
        EXPECT_HAS(help.out, form);

    for (std::vector<std::string> bad : {std::vector<std::string>{"--autoremove", "lib"},
                                         {"--autoremove", "--upgrade"},
                                         {"--autoremove", "--offline"}})
        EXPECT_EQ(zvget(bad).status, 2) << bad[1];
    for (std::vector<std::string> bad : {std::vector<std::string>{"-x", "--orphans", "lib"},
                                         {"-f", "--orphans"},
                                         {"--orphans"}})
        EXPECT_EQ(run_tool("zvpkg", bad).status, 2) << bad[0] << " " << bad[1];
}

} // namespace
