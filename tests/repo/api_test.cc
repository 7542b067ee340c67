// libzarvane-repo through its public header, as another program uses it
// (this test links the shared libraries only): a client over a file://
// repository that zv_repo_publish wrote, failures as results with their
// messages, packages handed out as read-only descriptors.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "repo/repo_helpers.h"
#include "zarvane_repo.h"

using namespace zvtest;

namespace {

// Configuration directory for the clients here: SetUp puts the trusted keys and the repository
// list in it, and the cache appears under it as /tmp/conf/cache.
const std::string kConf = "/tmp/conf";

// Record of the events one call or client reports. The text is copied into a string, so an entry
// does not depend on how long the event itself lives.
struct Events {
    std::vector<std::pair<int, std::string>> seen;

    // Static, so that it can be passed as a plain function pointer; `user` must point to an
    // Events. publish() passes a null `user` only together with a null sink, so the cast never
    // meets null.
    static void sink(const zv_repo_event *event, void *user)
    {
        static_cast<Events *>(user)->seen.emplace_back(event->kind, event->text);
    }
    bool has(int kind, const std::string &text) const
    {
        for (const auto &[k, t] : seen)
            if (k == kind && t == text)
                return true;
        return false;
    }
};

// Lets unique_ptr close the client, also when an assertion leaves the test early. Tests call
// reset() where closing has to happen at a certain point.
struct ClientClose {
    void operator()(zv_repo_client *client) const { zv_repo_close(client); }
};
using Client = std::unique_ptr<zv_repo_client, ClientClose>;

// Frees the plan at the end of the scope. The plan starts zeroed, so the destructor has defined
// values to work on even if resolving failed or was never reached.
struct Plan {
    zv_repo_plan plan{};
    ~Plan() { zv_repo_free_plan(&plan); }
};

// Reads from the descriptor's current offset, so a comparison with a whole file also shows that
// the descriptor was handed out at its start. A read error ends the loop as end of file does, and
// shows up as missing bytes.
std::string read_fd(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// Publishes `packages` into `dir`, signed with /tmp/key.sec.
zv_repo_publication publish(const std::string &dir, const std::vector<std::string> &packages,
                            Events *events = nullptr)
{
    // Only borrows the strings' buffers; `packages` outlives the call, so the pointers stay valid
    // throughout it.
    std::vector<const char *> paths;
    for (const std::string &p : packages)
        paths.push_back(p.c_str());
    zv_repo_publication out{};
    char *message = nullptr;
    EXPECT_EQ(zv_repo_publish(dir.c_str(), paths.data(), paths.size(), "/tmp/key.sec", 30,
                              events ? Events::sink : nullptr, events, &out, &message),
              ZV_REPO_OK)
        << (message ? message : "");
    // Success must leave no message behind; the free() below matters only when the expectation
    // fails, and does nothing on null.
    EXPECT_EQ(message, nullptr);
    std::free(message);
    return out;
}

class RepoApi : public testing::Test {
protected:
    void SetUp() override
    {
        user_istore();
        char *message = nullptr;
        ASSERT_EQ(zv_repo_keygen("/tmp/key", &message), ZV_REPO_OK) << message;
        mkdirs(kConf + "/keys");
        // Clients get only the public half of the key pair; the secret half stays at /tmp/key.sec,
        // where publish() signs with it.
        write_file(kConf + "/keys/repo.pub", read_file("/tmp/key.pub"));
        write_file(kConf + "/repositories", "file:///tmp/repo\n");
        lib_ = write_repo_package({"lib", "1.0.0"});
        // app needs lib 1.0.0, which is why a request for app alone later resolves to two steps.
        app_ = write_repo_package({"app", "1.0.0", "core", {{"lib", "1.0.0"}}});
        zv_repo_publication published = publish("/tmp/repo", {lib_, app_}, &publish_events_);
        EXPECT_EQ(published.packages, 2u);
        EXPECT_EQ(published.serial, 1u);
    }

    // A client of /tmp/conf with its cache open and its index loaded.
    Client client(Events &events)
    {
        zv_repo_client *made = nullptr;
        EXPECT_EQ(zv_repo_new(&made), ZV_REPO_OK);
        // Owned from here on, so each later failure still closes it. The checks in this function
        // are EXPECT because ASSERT cannot be used in a function that returns a value.
        Client c(made);
        // The client keeps the address of `events`, so callers declare their Events before the
        // Client: locals are destroyed in reverse order and the record outlives its user.
        zv_repo_set_sink(c.get(), Events::sink, &events);
        // The order is fixed: the cache needs an opened client and the index needs an open cache.
        // Either call made too early gives ZV_REPO_MISUSE.
        EXPECT_EQ(zv_repo_open(c.get(), kConf.c_str(), 0), ZV_REPO_OK) << zv_repo_error(c.get());
        EXPECT_EQ(zv_repo_open_cache(c.get(), 0), ZV_REPO_OK) << zv_repo_error(c.get());
        EXPECT_EQ(zv_repo_load_index(c.get(), 0, 0), ZV_REPO_OK) << zv_repo_error(c.get());
        return c;
    }

    std::string lib_, app_;
    Events publish_events_;
};

TEST_F(RepoApi, ResolvesAndHandsOutVerifiedPackagesForReadingOnly)
{
    EXPECT_TRUE(publish_events_.has(ZV_REPO_EVENT_INFO, "Added core/lib 1.0.0 as lib-1.0.0.core.zvpkg"));
    Events events;
    Client c = client(events);
    zv_repo_origin origin;
    ASSERT_TRUE(zv_repo_origin_at(c.get(), 0, &origin));
    EXPECT_STREQ(origin.url, "file:///tmp/repo");
    EXPECT_TRUE(origin.loaded);
    EXPECT_EQ(origin.packages, 2u);
    EXPECT_EQ(origin.serial, 1u);
    // The repositories file has one line, so index 0 is the last valid one and 1 reports false.
    EXPECT_FALSE(zv_repo_origin_at(c.get(), 1, &origin));
    EXPECT_STREQ(zv_repo_cache_dir(c.get()), "/tmp/conf/cache");

    zv_repo_entry_list found{};
    // The upper-case query finds the lower-case name: the search ignores case.
    ASSERT_EQ(zv_repo_search(c.get(), "LIB", &found), ZV_REPO_OK);
    ASSERT_EQ(found.count, 1u);
    EXPECT_STREQ(found.items[0].name, "lib");
    EXPECT_STREQ(found.items[0].description, "the lib package");
    zv_repo_free_entry_list(&found);
    EXPECT_EQ(found.items, nullptr);

    const char *names[] = {"app"};
    Plan plan;
    ASSERT_EQ(zv_repo_resolve(c.get(), ZV_SCOPE_USR, 1000, names, 1, 0, &plan.plan), ZV_REPO_OK)
        << zv_repo_error(c.get());
    ASSERT_EQ(plan.plan.count, 2u);
    const zv_repo_step &first = plan.plan.steps[0];  // what app needs comes first
    EXPECT_EQ(first.kind, ZV_REPO_STEP_MERGE);
    EXPECT_STREQ(first.name, "lib");
    EXPECT_STREQ(first.version, "1.0.0");
    EXPECT_EQ(first.old_version, nullptr);
    EXPECT_STREQ(first.origin, "file:///tmp/repo");
    // The step's size is that of the package file itself in bytes, not of its unpacked contents.
    EXPECT_EQ(first.size, read_file(lib_).size());

    for (size_t i = 0; i < plan.plan.count; ++i) {
        const zv_repo_step &step = plan.plan.steps[i];
        int fd = -1;
        char *path = nullptr;
        ASSERT_EQ(zv_repo_fetch(c.get(), &step, &fd, &path), ZV_REPO_OK) << zv_repo_error(c.get());
        // F_GETFL returns other status flags too, so the access mode is masked out before
        // comparing. The write below checks the same rule by trying it.
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
        EXPECT_EQ(::write(fd, "x", 1), -1);
        EXPECT_EQ(read_fd(fd), read_file(std::string(step.name) == "lib" ? lib_ : app_));
        EXPECT_TRUE(exists(path)) << path;
        ::close(fd);
        std::free(path);
    }
    EXPECT_TRUE(events.has(ZV_REPO_EVENT_INFO, "Fetching core/lib 1.0.0 from file:///tmp/repo"));
    EXPECT_TRUE(events.has(ZV_REPO_EVENT_PROGRESS_END, "Fetching lib-1.0.0.core.zvpkg"));
    // Must come before the client is closed: the commit is what enters the fetched packages into
    // the cache for the second client.
    ASSERT_EQ(zv_repo_commit_cache(c.get()), ZV_REPO_OK);
    c.reset();

    // Kept: another client takes the cached copy.
    Events again;
    Client second = client(again);
    int fd = -1;
    char *path = nullptr;
    // The plan came from the first client, now closed: its steps remain usable, and another client
    // accepts one that its own index also lists.
    ASSERT_EQ(zv_repo_fetch(second.get(), &plan.plan.steps[0], &fd, &path), ZV_REPO_OK);
    EXPECT_TRUE(again.has(ZV_REPO_EVENT_INFO, "Using the cached core/lib 1.0.0"));
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(std::string(path).rfind("/tmp/conf/cache/packages/", 0), 0u) << path;
    EXPECT_EQ(read_fd(fd), read_file(lib_));
    ::close(fd);
    std::free(path);
}

TEST_F(RepoApi, FailuresAreResultsWithTheirMessages)
{
    EXPECT_EQ(zv_repo_new(nullptr), ZV_REPO_MISUSE);
    EXPECT_EQ(zv_repo_error(nullptr), nullptr);
    EXPECT_EQ(zv_repo_open(nullptr, kConf.c_str(), 0), ZV_REPO_MISUSE);
    zv_repo_close(nullptr);

    zv_repo_client *made = nullptr;
    ASSERT_EQ(zv_repo_new(&made), ZV_REPO_OK);
    Client fresh(made);
    // A client without a failure has an empty message; null is the answer only when there is no
    // client.
    EXPECT_STREQ(zv_repo_error(fresh.get()), "");
    EXPECT_EQ(zv_repo_open_cache(fresh.get(), 0), ZV_REPO_MISUSE);  // not open
    mkdirs("/tmp/bad");
    write_file("/tmp/bad/repositories", "ftp://example.org/repo\n");
    EXPECT_EQ(zv_repo_open(fresh.get(), "/tmp/bad", 0), ZV_REPO_CONFIG);
    EXPECT_STREQ(zv_repo_error(fresh.get()),
                 "/tmp/bad/repositories: 'ftp://example.org/repo' is not an https://, http:// or "
                 "file:// URL");
    ASSERT_EQ(zv_repo_open(fresh.get(), kConf.c_str(), 0), ZV_REPO_OK);  // a failed open may be retried
    EXPECT_EQ(zv_repo_open(fresh.get(), kConf.c_str(), 0), ZV_REPO_MISUSE);
    EXPECT_EQ(zv_repo_load_index(fresh.get(), 0, 0), ZV_REPO_MISUSE);  // no cache open

    // Root acting for a user through sudo.
    ::setenv("SUDO_UID", "1000", 1);
    mkdirs("/tmp/open");
    ASSERT_EQ(::chmod("/tmp/open", 0777), 0);
    write_file("/tmp/open/repositories", "file:///tmp/repo\n");
    // Each case breaks one rule: the first has a good directory but asks for untrusted indexes,
    // the second asks for nothing but has a directory anyone can write to. The string and the 0u
    // are spelled out because both tuples must have the same type.
    for (const auto &[dir, flags, result] :
         {std::tuple{kConf, ZV_REPO_ALLOW_UNTRUSTED, ZV_REPO_UNTRUSTED_REFUSED},
          std::tuple{std::string("/tmp/open"), 0u, ZV_REPO_UNSAFE_CONFIG}}) {
        ASSERT_EQ(zv_repo_new(&made), ZV_REPO_OK);
        Client sudo(made);
        EXPECT_EQ(zv_repo_open(sudo.get(), dir.c_str(), flags), result) << dir;
        EXPECT_NE(std::string(zv_repo_error(sudo.get())), "");
    }
    ::unsetenv("SUDO_UID");

    Events events;
    Client c = client(events);
    const char *nothing[] = {"nothing"};
    Plan plan;
    EXPECT_EQ(zv_repo_resolve(c.get(), ZV_SCOPE_USR, 1000, nothing, 1, 0, &plan.plan),
              ZV_REPO_UNRESOLVABLE);
    EXPECT_STREQ(zv_repo_error(c.get()),
                 "cannot resolve the request: no repository has a package named nothing");
    EXPECT_EQ(zv_repo_resolve(c.get(), 7, 1000, nullptr, 0, 0, &plan.plan), ZV_REPO_MISUSE);

    // A step made by hand for a version the index does not have: fetch takes only steps that match
    // what the client loaded. Its fields point to literals, so it must never go to
    // zv_repo_free_plan.
    zv_repo_step stranger{ZV_REPO_STEP_MERGE, const_cast<char *>("core"),
                          const_cast<char *>("lib"), const_cast<char *>("9.0.0"), nullptr,
                          const_cast<char *>("file:///tmp/repo"), 1};
    // Starts at 0, a valid descriptor number, so the -1 afterwards proves that the failing fetch
    // set it.
    int fd = 0;
    EXPECT_EQ(zv_repo_fetch(c.get(), &stranger, &fd, nullptr), ZV_REPO_MISUSE);
    EXPECT_EQ(fd, -1);

    // A package file changed after publication is refused and not kept.
    std::string published = "/tmp/repo/lib-1.0.0.core.zvpkg";
    std::string data = read_file(published);
    // Flipping one bit keeps the length, so the size still agrees with the index and only the hash
    // can reveal the change.
    data[data.size() / 2] ^= 1;
    write_file(published, data);
    const char *lib[] = {"lib"};
    // Resolving still succeeds because it works from the index, which did not change; the damage
    // shows only once the file is fetched.
    ASSERT_EQ(zv_repo_resolve(c.get(), ZV_SCOPE_USR, 1000, lib, 1, 0, &plan.plan), ZV_REPO_OK);
    char *path = nullptr;
    EXPECT_EQ(zv_repo_fetch(c.get(), &plan.plan.steps[0], &fd, &path), ZV_REPO_DAMAGED);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(path, nullptr);
    EXPECT_STREQ(zv_repo_error(c.get()),
                 "the download of core/lib 1.0.0 from file:///tmp/repo does not match its index "
                 "entry (SHA-256 differs); it was damaged or tampered with");
    ASSERT_EQ(zv_repo_commit_cache(c.get()), ZV_REPO_OK);
    // Closed before the listing below, since a live client keeps a hidden mark of its own in the
    // packages directory and list_dir shows hidden names.
    c.reset();
    EXPECT_TRUE(list_dir(kConf + "/cache/packages").empty());
}

TEST_F(RepoApi, WritingRefusesWhatItCannotDo)
{
    char *message = nullptr;
    // SetUp already made this key pair, so the second request for the same path has to fail.
    EXPECT_EQ(zv_repo_keygen("/tmp/key", &message), ZV_REPO_KEY);  // never replaces a key
    ASSERT_NE(message, nullptr);
    EXPECT_NE(std::string(message).find("/tmp/key.sec"), std::string::npos) << message;
    std::free(message);

    const char *missing[] = {"/tmp/nope.tar.gz"};
    EXPECT_EQ(zv_repo_publish("/tmp/repo", missing, 1, "/tmp/key.sec", 30, nullptr, nullptr,
                              nullptr, &message),
              ZV_REPO_PACKAGE);
    EXPECT_STREQ(message, "cannot add /tmp/nope.tar.gz: the file cannot be opened as a "
                          "gzip-compressed tar archive");
    std::free(message);
    // The call for /tmp/plain below also passes no packages and succeeds, so the empty list is not
    // what makes this one misuse.
    EXPECT_EQ(zv_repo_publish("/tmp/repo", nullptr, 0, "/tmp/key.sec", 0, nullptr, nullptr,
                              nullptr, nullptr),
              ZV_REPO_MISUSE);

    // Without a key the index is unsigned, and the sink is told.
    Events events;
    zv_repo_publication out{};
    EXPECT_EQ(zv_repo_publish("/tmp/plain", nullptr, 0, nullptr, 1, Events::sink, &events, &out,
                              &message),
              ZV_REPO_OK);
    // `message` still held the address freed above, so null here shows that a successful publish
    // resets it.
    EXPECT_EQ(message, nullptr);
    // Serials are counted per repository directory: /tmp/plain starts at 1 although /tmp/repo was
    // published before.
    EXPECT_EQ(out.serial, 1u);
    EXPECT_TRUE(events.has(ZV_REPO_EVENT_WARNING,
                           "the index of /tmp/plain is not signed (no -s); clients refuse it "
                           "unless they are run with --allow-untrusted"));
    EXPECT_FALSE(exists("/tmp/plain/" ZV_REPO_SIGNATURE_NAME));
}

} // namespace
