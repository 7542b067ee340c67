// Install by name through zvd: users without root run zvget against the
// loopback nginx repository of the system's configuration, at the same
// time, each into their own istore, and cannot bring a configuration or
// --allow-untrusted of their own.
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "repo/nginx_server.h"
#include "repo/repo_helpers.h"
#include "support/zvd_helpers.h"

using namespace zvtest;

namespace {

// Runs zvget and zvpkg as uids 1000 and 1001 while a Zvd object is alive, and checks their output,
// the links of each uid and the log. Each test first makes a key, publishes lib and app in a
// signed repository, and writes the public key and the repository's address below /etc/zarvane;
// only then does it start Zvd. One test lets two users install at the same time, the other holds
// each command of a user against the same command run by root.
#define EXPECT_HAS(text, part) \
    EXPECT_NE((text).find(part), std::string::npos) << "missing \"" << (part) << "\" in:\n" << (text)

TEST(ZvdInstall, UsersInstallByNameFromTheSystemsRepositoriesAtOnce)
{
    keep_build_dir_visible();
    PrivateEtc etc;
    ASSERT_EQ(run_tool("zvrepo", {"--keygen", "/tmp/key"}).status, 0);
    const std::string lib = write_repo_package({"lib", "1.0.0"});
    // app needs lib, so asking for app alone has to bring both.
    const std::string app = write_repo_package({"app", "1.0.0", "core", {{"lib", "1.0.0"}}});
    ToolRun published = run_tool("zvrepo", {"-s", "/tmp/key.sec", "/tmp/repo", lib, app});
    ASSERT_EQ(published.status, 0) << published;
    NginxServer server("/tmp/repo");
    ASSERT_TRUE(server.running());
    mkdirs("/etc/zarvane/keys");
    write_file("/etc/zarvane/keys/repo.pub", read_file("/tmp/key.pub"));
    write_file("/etc/zarvane/repositories", server.url() + "\n");
    write_file("/etc/zarvane/zvget.conf", "connect-timeout 5\nstall-timeout 5\n");

    Zvd zvd;
    // The async policy gives each client its own thread. A deferred one would run them one after
    // the other, inside get().
    auto first = std::async(std::launch::async, [] { return run_as_user(1000, "zvget", {"app"}); });
    auto second = std::async(std::launch::async, [] { return run_as_user(1001, "zvget", {"app"}); });
    // Both get() calls run while the list is built, so both clients have ended before the first
    // check.
    for (auto [uid, run] : {std::pair{1000u, first.get()}, std::pair{1001u, second.get()}}) {
        SCOPED_TRACE(uid);
        EXPECT_EQ(run.status, 0) << run;
        EXPECT_HAS(run.out, "merge core/app 1.0.0");
        EXPECT_HAS(run.out, "into the istore of uid " + std::to_string(uid));
        const std::string links = "/zarvane/usr/links/" + std::to_string(uid);
        EXPECT_EQ(read_file(links + "/bin/app"), "app 1.0.0\n");
        EXPECT_EQ(read_file(links + "/bin/lib"), "lib 1.0.0\n");
    }
    // Nothing went to the system's store, only to the users' own istores.
    EXPECT_FALSE(exists("/zarvane/sys/store/core"));
    // The shared cache is the system's, root's.
    EXPECT_EQ(list_dir("/var/cache/zarvane/packages").size(), 2u);
    // The clients ran as 1000 and 1001, yet the cache belongs to uid 0.
    EXPECT_EQ(owner_of("/var/cache/zarvane/packages"), 0u);

    // What only root may bring stays root's.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--config", "/tmp/conf", "app"},
          std::vector<std::string>{"--allow-untrusted", "app"}}) {
        // The test never writes /tmp/conf, and still the answer is the same refusal as for
        // --allow-untrusted: the option is turned down, not the file.
        ToolRun refused = run_as_user(1000, "zvget", args);
        EXPECT_EQ(refused.status, 1) << refused;
        EXPECT_EQ(refused.err, "[x] zvget without root installs through zvd, which reads only the "
                               "system's configuration in /etc/zarvane; --config and "
                               "--allow-untrusted need root\n");
    }
    // A repeated install succeeds with status 0 and says there is nothing to do.
    ToolRun nothing = run_as_user(1001, "zvget", {"app"});
    EXPECT_EQ(nothing.status, 0) << nothing;
    EXPECT_HAS(nothing.out, "Nothing to do: everything asked for is merged and current in the "
                            "istore of uid 1001");
}

} // namespace

namespace {

// Every "1001" of a text as "1000", to hold one user's output against
// another's.
std::string as_uid_1000(std::string text)
{
    // Each round turns one digit 1 into 0, so the loop ends. The length stays the same and the
    // columns of the output do not shift.
    for (size_t at; (at = text.find("1001")) != std::string::npos;)
        text.replace(at, 4, "1000");
    return text;
}

// What came only as a dependency goes through zvd as it goes through
// sudo, with zvpkg and with zvget, and a user's dry runs of it and of an
// install are zvd's to plan while zvd is there.
TEST(ZvdInstall, OrphansAndDryRunsOfAUserGoThroughZvdAsThroughSudo)
{
    keep_build_dir_visible();
    PrivateEtc etc;
    ASSERT_EQ(run_tool("zvrepo", {"--keygen", "/tmp/key"}).status, 0);
    const std::string lib = write_repo_package({"lib", "1.0.0"});
    const std::string app = write_repo_package({"app", "1.0.0", "core", {{"lib", "1.0.0"}}});
    ASSERT_EQ(run_tool("zvrepo", {"-s", "/tmp/key.sec", "/tmp/repo", lib, app}).status, 0);
    mkdirs("/etc/zarvane/keys");
    write_file("/etc/zarvane/keys/repo.pub", read_file("/tmp/key.pub"));
    // A file address needs no web server here.
    write_file("/etc/zarvane/repositories", "file:///tmp/repo\n");
    Zvd zvd;
    // Root's runs below report on uid 1000, which is why the output of uid 1001 is rewritten to
    // that number before comparing.
    ASSERT_EQ(run_tool("zvstore", {"-n", "1000"}).status, 0);
    // Installs app and removes it again, for root's side and for the user's. lib, which came only
    // as a dependency, stays behind in both as the orphan the commands below work on.
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"zvget", "app"}, {"zvpkg", "-x", "app"}}) {
        ToolRun sudo = run_tool(command[0], {command.begin() + 1, command.end()});
        ASSERT_EQ(sudo.status, 0) << sudo;
        ToolRun user = run_as_user(1001, command[0], {command.begin() + 1, command.end()});
        ASSERT_EQ(user.status, 0) << user;
    }
    // The order matters: three dry runs that must leave the orphan in place, then the removal,
    // then --autoremove with no orphan left to find.
    const std::vector<std::vector<std::string>> commands = {
        {"zvget", "--dry-run", "app"},
        {"zvget", "--autoremove", "--dry-run"},
        {"zvpkg", "-n", "-x", "--orphans"},
        {"zvpkg", "-x", "--orphans"},
        {"zvget", "--autoremove"},
    };
    for (const std::vector<std::string> &command : commands) {
        SCOPED_TRACE(command[0] + " " + command[1]);
        const std::vector<std::string> args(command.begin() + 1, command.end());
        // Each side works on its own istore, so root's removal does not take away the orphan the
        // user's run has to find.
        ToolRun sudo = run_tool(command[0], args);
        ToolRun through_zvd = run_as_user(1001, command[0], args);
        EXPECT_EQ(through_zvd.status, sudo.status) << through_zvd;
        EXPECT_EQ(as_uid_1000(through_zvd.out), sudo.out);
        EXPECT_EQ(as_uid_1000(through_zvd.err), sudo.err);
        // Matches just "zvpkg -x --orphans", the one command here that removes something; its dry
        // run has -n in this place.
        if (command[1] == "-x") {
            EXPECT_HAS(through_zvd.out, "Removed core/lib 1.0.0 from the istore of uid 1001");
        }
    }
    // Equal output alone would not show who did the work; the log shows that zvd handled the dry
    // runs as well as the removal.
    const std::string log = read_file("/tmp/zvd.log");
    EXPECT_HAS(log, "uid 1001 install app: dry run, exit status 0");
    EXPECT_HAS(log, "uid 1001 orphans -: dry run, exit status 0");
    EXPECT_HAS(log, "uid 1001 orphans -: exit status 0");
    EXPECT_FALSE(exists("/zarvane/usr/links/1001/bin/lib"));
}

} // namespace
