// What root reads of the istores their users control is bounded per
// istore and per command. Users plant what they may at the top of their
// own trees (sparse records of any size, fake package directories by the
// hundred thousand, a sparse index file): a change of the system istore
// is still committed, names each planted istore in one warning and reads
// no more of it than its budget; a change of a planted istore for its own
// user is refused with the reason. What a tool opens and reads below the
// users' trees is counted inside the tool (support/count_reads.c), which
// also stops a tool that reads far past every budget, so that work without
// a bound fails here at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/read_budget.h"
#include "support/sandbox.h"
#include "support/tools_helpers.h"
#include "zarvane.h"
#include "zarvane_change.h"

using namespace zvtest;

namespace {

constexpr unsigned long long kBytes = zv::ReadBudget::kUserBytes;
constexpr unsigned long long kEntries = zv::ReadBudget::kUserEntries;
// What the honest istores and the tool's own lookups add to the count.
constexpr unsigned long long kSlackBytes = 1u << 20;
constexpr unsigned long long kSlackOpens = 1000;
// Far past every budget: a tool reading this much is stopped.
constexpr unsigned long long kCeiling = 1ull << 30;

size_t count_of(const std::string &text, const std::string &part)
{
    const std::string plain = strip_escapes(text);
    size_t n = 0;
    for (size_t at = plain.find(part); at != std::string::npos; at = plain.find(part, at + 1))
        ++n;
    return n;
}

#define EXPECT_HAS(text, part) \
    EXPECT_GE(count_of(text, part), 1u) << "missing \"" << (part) << "\" in:\n" << (text)

// What a tool opened and read below the users' trees.
struct Counted {
    ToolRun run;
    unsigned long long opens = ~0ull;
    unsigned long long bytes = ~0ull;
};

std::ostream &operator<<(std::ostream &os, const Counted &c)
{
    return os << c.run << "--- counted ---\nopens " << c.opens << ", bytes " << c.bytes << "\n";
}

Counted counted(const std::string &tool, const std::vector<std::string> &args,
                const std::string &sudo_uid = "")
{
    const std::string out = "/tmp/counts";
    ::unlink(out.c_str());
    ToolOptions options;
    options.env = {preload_env("libzv_count_reads.so"),
                   "ZV_COUNT_UNDER=/zarvane/usr/store/:/zarvane/usr/index/:/zarvane/usr/stage/",
                   "ZV_COUNT_OUT=" + out, "ZV_COUNT_CEILING=" + std::to_string(kCeiling)};
    if (!sudo_uid.empty())
        options.env.push_back("SUDO_UID=" + sudo_uid);
    // Only so that a hang fails its test instead of stopping the suite.
    options.timeout = 300;
    Counted c;
    c.run = run_tool(tool, args, options);
    if (FILE *f = std::fopen(out.c_str(), "re")) {
        if (std::fscanf(f, "opens %llu\nbytes %llu\n", &c.opens, &c.bytes) != 2)
            c.opens = c.bytes = ~0ull;
        std::fclose(f);
    }
    return c;
}

// What a user plants at the top of their own store and index.
struct Planting {
    uid_t uid;
    const char *what;
    int packages;          // fake package directories, each with a version directory
    off_t record_size;     // the apparent size of each one's record; 0: no record
    int empty_dirs = 0;    // further package directories with nothing in them
    off_t index_size = 0;  // a sparse index file that `current` is turned to; 0: none
    int hidden_names = 0;  // files with hidden names in one more package directory
};

// As the user: a repository "planted" of fake packages beside their
// records, each also appended to the current index, as a user may.
int plant(const Planting &p)
{
    const std::string repo = "/zarvane/usr/store/" + std::to_string(p.uid) + "/planted";
    const std::string index = "/zarvane/usr/index/" + std::to_string(p.uid);
    if (::mkdir(repo.c_str(), 0755) != 0)
        return 1;
    int lines = ::open((index + "/current").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (lines < 0)
        return 2;
    for (int i = 0; i < p.packages; ++i) {
        // Appended, not "p" + std::string: g++ 12 at -O3 warns (-Wrestrict)
        // about the inlined copy of that form.
        std::string name = "p";
        name += std::to_string(i);
        const std::string version = name + "-1.0.0";
        if (::mkdir((repo + "/" + name).c_str(), 0755) != 0 ||
            ::mkdir((repo + "/" + name + "/" + version).c_str(), 0755) != 0)
            return 3;
        if (p.record_size > 0) {
            int fd = ::open((repo + "/" + version + "::record").c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || ::ftruncate(fd, p.record_size) != 0)
                return 4;
            ::close(fd);
        }
        const std::string line = "planted::" + name + "::1.0.0\n";
        if (::write(lines, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return 5;
    }
    ::close(lines);
    for (int i = 0; i < p.empty_dirs; ++i)
        if (::mkdir((repo + "/e" + std::to_string(i)).c_str(), 0755) != 0)
            return 6;
    if (p.hidden_names > 0 && ::mkdir((repo + "/hidden").c_str(), 0755) != 0)
        return 8;
    for (int i = 0; i < p.hidden_names; ++i) {
        int fd = ::open((repo + "/hidden/.h" + std::to_string(i)).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return 9;
        ::close(fd);
    }
    if (p.index_size > 0) {
        int fd = ::open((index + "/index-huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, p.index_size) != 0 ||
            ::symlink("index-huge", (index + "/current.new").c_str()) != 0 ||
            ::rename((index + "/current.new").c_str(), (index + "/current").c_str()) != 0)
            return 7;
        ::close(fd);
    }
    return 0;
}

// The two users of the first report, and a planting for each way past a
// budget.
const std::vector<Planting> kPlantings = {
    {1001, "a thousand fake packages with sparse 255 MiB records", 1000, 255 << 20},
    {1002, "the same in a second istore", 1000, 255 << 20},
    {1003, "records each small, past the budget together, and a huge index", 200, 1 << 20, 0,
     100 << 20},
    {1004, "more package directories than the entry budget", 0, 0,
     static_cast<int>(kEntries) + 1},
    {1005, "more hidden names in a package directory than the entry budget", 0, 0, 0, 0,
     static_cast<int>(kEntries) + 1},
};

class Budget : public testing::Test {
protected:
    void SetUp() override
    {
        keep_build_dir_visible();
        mkdirs("/tmp/pkgs");
        build("libonig", "7.0.0", "", "usr/lib/libonig.so.5");
        build("jq", "1.0.0", "PKG_DEPS = ( { PKG_NAME = \"libonig\"; PKG_VER = \"7.0.0\"; } );\n",
              "usr/bin/jq");
        build("other", "1.0.0", "", "usr/bin/other");
        build("other", "1.1.0", "", "usr/bin/other");
        // An honest user whose package needs the system's libonig.
        ASSERT_EQ(run_tool("zvsys", {"-f", pkg("libonig-7.0.0"), pkg("other-1.0.0")}).status, 0);
        ASSERT_EQ(run_tool("zvstore", {"-n", "1000"}).status, 0);
        ASSERT_EQ(run_tool("zvpkg", {"-f", pkg("jq-1.0.0")}).status, 0);
    }

    static void build(const std::string &name, const std::string &version,
                      const std::string &extra, const std::string &file)
    {
        PackageSource src{name, version, "demo", extra, {{file, name + "\n", 0755}}};
        ToolRun run = run_tool("zvpack", {write_package_source(src), "-o", "/tmp/pkgs"});
        ASSERT_EQ(run.status, 0) << run;
    }

    static std::string pkg(const std::string &stem) { return "/tmp/pkgs/" + stem + ".tar.gz"; }

    static void plant_all(const std::vector<Planting> &plantings)
    {
        for (const Planting &p : plantings) {
            ASSERT_EQ(run_tool("zvstore", {"-n", std::to_string(p.uid)}).status, 0);
            ASSERT_EQ(run_as(p.uid, p.uid, [&] { return plant(p); }), 0) << p.what;
        }
    }

    static std::string unreadable(uid_t uid)
    {
        return "The istore of uid " + std::to_string(uid) + " cannot be read";
    }
};

// The system changes, in turn on one planted /zarvane: each is committed,
// names each planted istore once (a merge, which leaves no user's package
// without a dependency, reads none), and reads no more of the planted
// istores than one budget (that of uid 1003, whose records are read until
// it runs out) and opens no more than one entry budget (that of uid 1004;
// the hidden names of uid 1005 are listed, not opened); the honest istore
// is read and judged as before.
TEST_F(Budget, SystemChangesGoOnPastPlantedIstoresAndReadThemWithinTheirBudgets)
{
    plant_all(kPlantings);
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::string done;
        bool reads_users;
        std::string honest_warning = "";
    } rows[] = {
        {"an update of an unrelated package", {"-u", pkg("other-1.1.0")},
         "Updated demo/other from 1.0.0 to 1.1.0 in the system istore", true},
        {"the removal of an unrelated package", {"-x", "other"},
         "Removed demo/other 1.1.0 from the system istore", true},
        {"a merge", {"-f", pkg("other-1.0.0")}, "Merged demo/other 1.0.0 into the system istore",
         false},
        {"a removal that leaves the honest user's package without its dependency",
         {"-x", "libonig"}, "Removed demo/libonig 7.0.0 from the system istore", true,
         "[!] demo/jq of uid 1000 depends on libonig 7.0.0, which removing demo/libonig 7.0.0 "
         "leaves unmet"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Counted c = counted("zvsys", row.args);
        EXPECT_EQ(c.run.status, 0) << c;
        EXPECT_HAS(c.run.out, row.done);
        for (const Planting &p : kPlantings) {
            const std::string uid = "uid " + std::to_string(p.uid);
            EXPECT_EQ(count_of(c.run.err, unreadable(p.uid)), row.reads_users ? 1u : 0u)
                << p.what << "\n" << c;
            // Nothing else about it: no line for each of its records.
            EXPECT_EQ(count_of(c.run.err, uid), row.reads_users ? 1u : 0u) << p.what << "\n" << c;
        }
        EXPECT_EQ(count_of(c.run.err, unreadable(1000)), 0u) << c;
        if (!row.honest_warning.empty()) {
            EXPECT_HAS(c.run.err, row.honest_warning);
        }
        if (row.reads_users) {
            EXPECT_LE(c.bytes, kBytes + kSlackBytes) << c;
            EXPECT_LE(c.opens, kEntries + kSlackOpens) << c;
        } else {
            EXPECT_EQ(c.bytes, 0u) << c;
            EXPECT_EQ(c.opens, 0u) << c;
        }
    }
}

// A change of a planted istore for its own user is refused with the
// reason, within the same budget, and changes nothing.
TEST_F(Budget, ChangesOfAPlantedIstoreAreRefusedWithinTheBudget)
{
    plant_all(kPlantings);
    build("hello", "1.0.0", "", "usr/bin/hello");
    for (const Planting &p : kPlantings) {
        SCOPED_TRACE(p.what);
        const std::string uid = std::to_string(p.uid);
        Counted c = counted("zvpkg", {"-n", "-f", pkg("hello-1.0.0")}, uid);
        EXPECT_EQ(c.run.status, 1) << c;
        EXPECT_HAS(c.run.err, "Cannot change the istore of uid " + uid + ": it holds more than ");
        EXPECT_HAS(c.run.err, "Nothing would be changed in the istore of uid " + uid);
        EXPECT_LE(c.bytes, kBytes + kSlackBytes) << c;
        EXPECT_LE(c.opens, kEntries + kSlackOpens) << c;
    }
    // The real run takes the stage first, and is refused the same way.
    Counted c = counted("zvpkg", {"-f", pkg("hello-1.0.0")}, "1001");
    EXPECT_EQ(c.run.status, 1) << c;
    EXPECT_HAS(c.run.err, "Cannot change the istore of uid 1001: it holds more than 64 MiB of "
                          "records, the most that one command reads of a user istore");
    EXPECT_HAS(c.run.err, "Nothing was changed in the istore of uid 1001");
    EXPECT_LE(c.bytes, kSlackBytes) << c;
    EXPECT_FALSE(exists("/zarvane/usr/store/1001/demo"));
    EXPECT_FALSE(exists("/zarvane/usr/stage/1001"));

    // The index that `current` names is read within the budget too.
    c = counted("zvquery", {"-u", "1003", "-l"});
    EXPECT_EQ(c.run.status, 1) << c;
    EXPECT_HAS(c.run.err, "index-huge is larger than 64 MiB");
    EXPECT_EQ(c.bytes, 0u) << c;
}

// zv_read_installed counts a user istore past its budget as unreadable:
// the system's packages alone, with one warning naming the istore.
TEST_F(Budget, ReadInstalledLeavesOutAnIstorePastItsBudget)
{
    plant_all({{1001, "three sparse records, each past the whole budget", 3, 255 << 20}});
    zv_installed_list list{};
    zv_problem_list problems{};
    ASSERT_EQ(zv_read_installed(ZV_SCOPE_USR, 1001, &list, &problems), 5);
    ASSERT_EQ(list.count, 2u);
    for (size_t i = 0; i < list.count; ++i)
        EXPECT_TRUE(list.items[i].in_system) << list.items[i].name;
    ASSERT_EQ(problems.count, 1u);
    EXPECT_EQ(problems.items[0].kind, ZV_PROBLEM_OVER_BUDGET);
    EXPECT_EQ(problems.items[0].severity, ZV_WARNING);
    EXPECT_STREQ(zv_problem_line(&problems.items[0]),
                 "The istore of uid 1001 cannot be read: it holds more than 64 MiB of records, "
                 "the most that one command reads of a user istore; its packages are left out");
    EXPECT_STREQ(problems.items[0].path, "/zarvane/usr/store/1001");
    zv_free_installed_list(&list);
    zv_free_problem_list(&problems);

    // The honest istore is read whole, as before.
    ASSERT_EQ(zv_read_installed(ZV_SCOPE_USR, 1000, &list, &problems), 0);
    EXPECT_EQ(list.count, 3u);
    EXPECT_EQ(problems.count, 0u);
    zv_free_installed_list(&list);
    zv_free_problem_list(&problems);
}

} // namespace
