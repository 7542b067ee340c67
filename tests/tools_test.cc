// The five command-line tools, tested from the outside: each run is a
// subprocess in the test's sandbox, acting for uid 1000 through SUDO_UID.
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/archive_helpers.h"
#include "support/package_helpers.h"
#include "support/sandbox.h"
#include "support/tools_helpers.h"
#include "zarvane.h"

using namespace zvtest;

namespace {

// Shape of the three trees: the index holds index files and the `current` link, the store holds
// REPO/NAME/NAME-VERSION/ with the files of a package, and the links tree mirrors those files
// without their leading usr/. So usr/bin/zvhello of demo/zvhello 1.0.0 stands at kStore +
// "/demo/zvhello/zvhello-1.0.0/usr/bin/zvhello" and is linked from kLinks + "/bin/zvhello".
const std::string kLinks = "/zarvane/usr/links/1000";
const std::string kStore = "/zarvane/usr/store/1000";
const std::string kIndex = "/zarvane/usr/index/1000";

// Whether the text, with the colour sequences of the message prefixes
// taken out, holds `part`.
bool contains(const std::string &text, const std::string &part)
{
    // An empty `part` is found at offset 0 of whatever text is given, so a case table must give a
    // real message for the check to mean something.
    return strip_escapes(text).find(part) != std::string::npos;
}

// Macros, so that gtest reports the line of the test and not of a helper. `text` appears a second
// time in the failure message, which gtest evaluates when the check fails: a run_tool() call
// passed here then runs again, so store the result first where a second run would behave
// differently.
#define EXPECT_HAS(text, part) EXPECT_TRUE(contains(text, part)) << "missing \"" << (part) << "\" in:\n" << (text)
#define EXPECT_LACKS(text, part) EXPECT_FALSE(contains(text, part)) << "unexpected \"" << (part) << "\" in:\n" << (text)

// Fixture shared by the tests: it builds sample packages with zvpack, creates istores with zvstore
// and merges with zvpkg, so a fault in one of these tools shows up in tests of the others too. The
// state lives in the file system, below /tmp/pkgs and /zarvane; the fixture has no data members.
class Tools : public testing::Test {
protected:
    // A fatal failure in SetUp() makes gtest skip the test body, so a tool that was not built
    // gives one message here instead of a failure at each run.
    void SetUp() override
    {
        keep_build_dir_visible();
        for (const char *tool : {"zvpkg", "zvsys", "zvstore", "zvpack", "zvquery"})
            ASSERT_EQ(::access(tool_path(tool).c_str(), X_OK), 0) << tool_path(tool) << " is not built";
        // zvpack does not create its output directory, so this one must exist before the first
        // pack().
        mkdirs("/tmp/pkgs");
    }

    // Builds a package with zvpack and returns the archive's path.
    std::string pack(const PackageSource &src)
    {
        // The path is worked out from the name and version and not read from zvpack's output:
        // zvhello 1.1.0 gives /tmp/pkgs/zvhello-1.1.0.tar.gz. Packing the same name and version
        // twice in a test therefore gives the same path.
        std::string dir = write_package_source(src);
        ToolRun run = run_tool("zvpack", {dir, "-o", "/tmp/pkgs"});
        // EXPECT and not ASSERT: the gtest ASSERT macros return without a value, which a function
        // returning a string cannot do. After a failure the path is still returned, and the
        // caller's next step fails as well.
        EXPECT_EQ(run.status, 0) << run;
        return "/tmp/pkgs/" + src.name + "-" + src.version + ".tar.gz";
    }

    // The package without dependencies. Its one file carries the version in its text, so reading
    // the file tells which version is installed.
    static PackageSource greet(const std::string &version = "1.0.0")
    {
        return {"zvgreet", version, "demo", "", {{"usr/share/zvgreet/greeting", "Hello " + version + "\n"}}};
    }

    // The package that depends on zvgreet 1.0.0, whatever its own version is. `extra` is pasted
    // into the manifest after PKG_DEPS, so it has to be complete settings with their semicolons.
    static PackageSource hello(const std::string &version = "1.0.0", const std::string &extra = "")
    {
        // The script finds the greeting relative to its own path. Started as kLinks +
        // "/bin/zvhello" it reads kLinks + "/bin/../share/zvgreet/greeting", a file that zvgreet
        // supplies, so its output proves that the links of both packages meet in one tree.
        return {"zvhello", version, "demo",
                "PKG_DEPS = ( { PKG_NAME = \"zvgreet\"; PKG_VER = \"1.0.0\"; } );\n" + extra,
                {{"usr/bin/zvhello",
                  "#!/bin/sh\ncat \"$(dirname \"$0\")/../share/zvgreet/greeting\"\necho zvhello " +
                      version + "\n",
                  0755},
                 {"usr/share/doc/zvhello/README", "read me\n"}}};
    }

    // Runs with the default ToolOptions, thus for uid 1000; a test that acts for somebody else
    // calls run_tool() with options of its own.
    static ToolRun zvpkg(const std::vector<std::string> &args) { return run_tool("zvpkg", args); }

    // The uid is an operand of zvstore and does not come from SUDO_UID, so one test can create
    // istores for several users.
    void new_istore(uint32_t uid = 1000)
    {
        ToolRun run = run_tool("zvstore", {"-n", std::to_string(uid)});
        // A fatal assertion in a helper leaves the helper and not the test: the test goes on and
        // fails at its next step. The same holds for merge().
        ASSERT_EQ(run.status, 0) << run;
    }

    // Hands all archives to one zvpkg run, which is one transaction: either every package gets in
    // or none does. zvhello can be merged together with the zvgreet it depends on, without
    // --nodeps.
    void merge(const std::vector<std::string> &archives)
    {
        std::vector<std::string> args{"-f"};
        args.insert(args.end(), archives.begin(), archives.end());
        ToolRun run = zvpkg(args);
        ASSERT_EQ(run.status, 0) << run;
    }

    // The packages zvquery -l lists for uid 1000 ("" with none).
    static std::string listed() { return run_tool("zvquery", {"-l"}).out; }
};

// ------------------------------------------------------------------------
// Options common to the tools

TEST_F(Tools, HelpAndVersionOfEveryTool)
{
    // Neither option needs an istore: /zarvane has not been set up when these runs happen.
    for (const char *tool : {"zvpkg", "zvsys", "zvstore", "zvpack", "zvquery"}) {
        ToolRun help = run_tool(tool, {"-h"});
        EXPECT_EQ(help.status, 0) << tool << help;
        EXPECT_HAS(help.out, "usage: ");
        ToolRun version = run_tool(tool, {"-v"});
        EXPECT_EQ(version.status, 0) << tool << version;
        // The whole output is compared, so -v may print nothing besides the name and the version,
        // and a new version number has to be changed here as well.
        EXPECT_EQ(version.out, std::string(tool) + " 0.1.0\n");
    }
    EXPECT_HAS(run_tool("zvpkg", {"--help"}).out, "zvpkg: Install, update, and remove packages\n");
    EXPECT_HAS(run_tool("zvstore", {"--help"}).out, "{-b --backup} UID OUTFILE");
    EXPECT_HAS(run_tool("zvsys", {"-h"}).out, "{-f} PKG...\tMerge a package into the system index");
    // Help and version need no root.
    ToolOptions as_user;
    // zvstore refuses an ordinary user for its real work, as RootOnlyToolsRefuseOtherUsers shows,
    // so a success here means that -v is answered before the check for root.
    as_user.as_uid = 1000;
    EXPECT_EQ(run_tool("zvstore", {"-v"}, as_user).status, 0);
}

// Exit status 2 stands for a command line that makes no sense, 1 for a sensible request that
// failed. Scripts can tell the two apart, so an error must not move from one group to the other by
// accident.
TEST_F(Tools, UsageErrorsExitTwoWithAHint)
{
    // `message` is the text right after the "TOOL: " prefix, and may stop before the end of the
    // line.
    struct Case {
        const char *tool;
        std::vector<std::string> args;
        const char *message;
    };
    // Operands such as "a" name no existing file. Status 2 for them shows that the command line is
    // judged before a file is touched. The uid limits are tested at both ends: 2147483648 is the
    // first number over the largest uid, and 4294967295 is the largest value of 32 bits.
    const Case cases[] = {
        {"zvpkg", {"-q"}, "unknown option '-q'"},
        {"zvpkg", {"--frobnicate"}, "unknown option '--frobnicate'"},
        {"zvpkg", {"-f"}, "option '-f' needs at least one package"},
        {"zvpkg", {"-x"}, "option '-x' needs at least one package"},
        {"zvpkg", {}, "no operation given"},
        {"zvpkg", {"-f", "a", "-x", "b"}, "only one of -f, -u and -x"},
        {"zvsys", {"--merge", "a"}, "unknown option '--merge'"},
        {"zvsys", {"-V", "-f", "a"}, "unknown option '-V'"},
        {"zvsys", {"-u"}, "option '-u' needs at least one package"},
        {"zvstore", {"-n"}, "option '-n' needs a UID"},
        {"zvstore", {"-b", "1000"}, "option '-b' needs a UID and an OUTFILE"},
        {"zvstore", {"-n", "10x0"}, "'10x0' is not a uid"},
        {"zvstore", {"-n", "1000", "-x", "1000"}, "only one of"},
        // (uid_t)-1 means "no change" to chown: no istore may have it.
        {"zvstore", {"-n", "4294967295"}, "'4294967295' is not a uid (uids go up to 2147483647)"},
        {"zvstore", {"-s", "2147483648"}, "'2147483648' is not a uid (uids go up to 2147483647)"},
        {"zvstore", {"-b", "4294967295", "/tmp/b.tar.gz"}, "'4294967295' is not a uid (uids go up"},
        {"zvstore", {"-x", "4294967295"}, "'4294967295' is not a uid (uids go up"},
        {"zvquery", {"-u", "4294967295", "-l"}, "'4294967295' is not a uid (uids go up"},
        {"zvstore", {"-z"}, "unknown option '-z'"},
        {"zvpack", {}, "missing the package source directory"},
        {"zvpack", {"a", "b"}, "one source directory only"},
        {"zvquery", {}, "no question given"},
        {"zvquery", {"-s", "-u", "1000", "-l"}, "-s and -u exclude each other"},
        {"zvquery", {"-o"}, "option '-o' needs an operand"},
    };
    for (const Case &c : cases) {
        ToolRun run = run_tool(c.tool, c.args);
        EXPECT_EQ(run.status, 2) << c.tool << " " << c.message << "\n" << run;
        // For the case {"zvstore", {"-n"}} the text looked for is "zvstore: option '-n' needs a
        // UID".
        EXPECT_HAS(run.err, std::string(c.tool) + ": " + c.message);
        EXPECT_HAS(run.err, std::string("Try '") + c.tool + " --help'.\n");
        // Errors belong on stderr alone, so that a pipe reading stdout gets nothing it could take
        // for a result.
        EXPECT_EQ(run.out, "") << c.tool;
    }
}

TEST_F(Tools, RootOnlyToolsRefuseOtherUsers)
{
    ToolOptions as_user;
    as_user.as_uid = 1000;
    // An empty environment list leaves SUDO_UID out, so the tools see a plain user and not one who
    // came through sudo.
    as_user.env = {};
    // The archive does not exist. The message about root shows that the check for root comes
    // before the operand is looked at.
    ToolRun sys = run_tool("zvsys", {"-f", "/tmp/pkgs/x.tar.gz"}, as_user);
    EXPECT_EQ(sys.status, 1) << sys;
    EXPECT_HAS(sys.err, "must be run as root");
    ToolRun store = run_tool("zvstore", {"-n", "1000"}, as_user);
    EXPECT_EQ(store.status, 1) << store;
    EXPECT_HAS(store.err, "must be run as root");
    // The refusal comes before the first directory is created: /zarvane/usr would exist had
    // zvstore begun its work.
    EXPECT_FALSE(exists("/zarvane/usr"));
}

// ------------------------------------------------------------------------
// zvpack

TEST_F(Tools, PackIsReproducibleAndInstallable)
{
    PackageSource src = hello();
    // A third mode beside 0644 and 0755, so that permissions reduced to "executable or not" would
    // be noticed below.
    src.files.push_back({"etc/zvhello.conf", "colour = blue\n", 0640});
    std::string dir = write_package_source(src);
    // The link is added by hand after the source is written. Its target is relative and names its
    // neighbour, and the archive must carry that text unresolved.
    ASSERT_EQ(::symlink("zvhello", (dir + "/files/usr/bin/hi").c_str()), 0);
    // Sources owned by somebody other than root, so that an owner copied
    // into the headers would show.
    ASSERT_EQ(::lchown(dir.c_str(), 1234, 1234), 0);
    // Taken by value because the text is cut: "files/usr/bin/hi -> zvhello" becomes
    // "files/usr/bin/hi". For an entry without an arrow find() gives npos, and substr() keeps the
    // whole path. lchown() changes the link itself and not the file it points to.
    for (std::string path : tree(dir)) {
        path = path.substr(0, path.find(" -> "));  // how tree() shows a link
        ASSERT_EQ(::lchown((dir + "/" + path).c_str(), 1234, 1234), 0) << path;
    }
    // Two directories, because the two runs give their archives the same name and the second would
    // otherwise replace the first.
    mkdirs("/tmp/a");
    mkdirs("/tmp/b");
    ToolRun first = run_tool("zvpack", {dir, "-o", "/tmp/a"});
    ASSERT_EQ(first.status, 0) << first;
    EXPECT_HAS(first.out, "Built demo/zvhello 1.0.0 as /tmp/a/zvhello-1.0.0.tar.gz");
    // Other times on the source files change nothing in the output.
    struct timespec later[2] = {{12345, 0}, {67890, 0}};
    ::utimensat(AT_FDCWD, (dir + "/files/usr/bin/zvhello").c_str(), later, 0);
    // The long option, a trailing slash and the option before the operand are covered on the way;
    // none of them may change the bytes.
    ToolRun second = run_tool("zvpack", {"--output", "/tmp/b/", dir});
    ASSERT_EQ(second.status, 0) << second;
    EXPECT_EQ(read_file("/tmp/a/zvhello-1.0.0.tar.gz"), read_file("/tmp/b/zvhello-1.0.0.tar.gz"));
    // Two runs in the same second cannot tell a time stamp in the gzip
    // header (MTIME, bytes 4 to 7) from a fixed one.
    std::string bytes = read_file("/tmp/a/zvhello-1.0.0.tar.gz");
    // The fixed part of a gzip header is 10 bytes long, so past this check the substr() below
    // stays within the string.
    ASSERT_GT(bytes.size(), 10u);
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));
    // The exact listing also rules out a temporary file left beside the archive.
    EXPECT_EQ(list_dir("/tmp/b"), std::vector<std::string>{"zvhello-1.0.0.tar.gz"});

    ReadBack back = read_archive("/tmp/a/zvhello-1.0.0.tar.gz");
    ASSERT_TRUE(back.gzip && back.tar && back.clean_end);
    EXPECT_TRUE(back.attributes_unset);
    // The order is part of what is tested: the manifest comes first, outside the NAME-VERSION/
    // directory, then the entries by name with each directory before its contents. The checks
    // below rely on it: index 4 is the configuration file, 7 the link `hi`, 8 the program.
    EXPECT_EQ(names_of(back.members),
              (std::vector<std::string>{"manifest.zvpm.cfg", "zvhello-1.0.0/", "zvhello-1.0.0/files/",
                                        "zvhello-1.0.0/files/etc/", "zvhello-1.0.0/files/etc/zvhello.conf",
                                        "zvhello-1.0.0/files/usr/", "zvhello-1.0.0/files/usr/bin/",
                                        "zvhello-1.0.0/files/usr/bin/hi",
                                        "zvhello-1.0.0/files/usr/bin/zvhello",
                                        "zvhello-1.0.0/files/usr/share/",
                                        "zvhello-1.0.0/files/usr/share/doc/",
                                        "zvhello-1.0.0/files/usr/share/doc/zvhello/",
                                        "zvhello-1.0.0/files/usr/share/doc/zvhello/README"}));
    EXPECT_EQ(back.members[0].data, read_file(dir + "/manifest.zvpm.cfg"));
    EXPECT_EQ(back.members[4].perm, 0640u);
    // The symbolic link is kept with its target text as it is.
    EXPECT_EQ(back.members[7].type, unsigned{AE_IFLNK});
    EXPECT_EQ(back.members[7].link, "zvhello");
    EXPECT_EQ(back.members[8].perm, 0755u);

    new_istore();
    // zvgreet is not merged in this test, so without --nodeps the merge would be refused for the
    // unmet dependency.
    ASSERT_EQ(zvpkg({"--nodeps", "-f", "/tmp/a/zvhello-1.0.0.tar.gz"}).status, 0);
    std::string version_dir = kStore + "/demo/zvhello/zvhello-1.0.0";
    EXPECT_EQ(read_file(version_dir + "/etc/zvhello.conf"), "colour = blue\n");
    EXPECT_EQ(mode_of(version_dir + "/usr/bin/zvhello") & 0777, 0755u);
    EXPECT_EQ(link_target(kLinks + "/bin/zvhello"), version_dir + "/usr/bin/zvhello");
}

// zvpack --zstd writes NAME-VERSION.tar.zst, which zstd and GNU tar read;
// every reader of packages tells it from gzip by its content, so that a
// zstd package under a gzip name reads and installs the same, and a cut
// one is refused with nothing installed.
TEST_F(Tools, PackWithZstdIsReadByItsContentNotItsName)
{
    PackageSource src = hello();
    std::string big;
    // The shift binds tighter than the comparison, so lines are added until the text reaches 3 MiB
    // (3145728 bytes). The numbered lines differ, so a block lost or repeated in decompression
    // would change the result.
    for (int i = 0; big.size() < 3 << 20; ++i)
        big += "line " + std::to_string(i) + " of a long text\n";
    src.files.push_back({"usr/share/doc/zvhello/long", big});
    const std::string dir = write_package_source(src);
    mkdirs("/tmp/z");
    ToolRun run = run_tool("zvpack", {"--zstd", dir, "-o", "/tmp/z"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.out, "Built demo/zvhello 1.0.0 as /tmp/z/zvhello-1.0.0.tar.zst");
    EXPECT_EQ(list_dir("/tmp/z"), std::vector<std::string>{"zvhello-1.0.0.tar.zst"});
    const std::string zst = read_file("/tmp/z/zvhello-1.0.0.tar.zst");
    // The four bytes that open a zstd frame. The length is passed explicitly, so the string is
    // built from exactly four bytes and not up to a terminator.
    ASSERT_EQ(zst.substr(0, 4), std::string("\x28\xb5\x2f\xfd", 4));
    mkdirs("/tmp/x");
    // The && makes the result 0 only if both the zstd check and the extraction by tar succeed.
    // These are the system's own programs, so the archive is shown to be readable without the
    // project's code.
    ASSERT_EQ(std::system("zstd -qt /tmp/z/zvhello-1.0.0.tar.zst && "
                          "tar --zstd -xf /tmp/z/zvhello-1.0.0.tar.zst -C /tmp/x"),
              0);
    EXPECT_EQ(read_file("/tmp/x/zvhello-1.0.0/files/usr/share/doc/zvhello/long"), big);

    // The same bytes under a gzip name. A reader that chose the decompressor by the suffix would
    // fail both here and at the install further down.
    write_file("/tmp/z/misnamed.tar.gz", zst);
    EXPECT_HAS(run_tool("zvquery", {"-i", "/tmp/z/misnamed.tar.gz", "--json"}).out,
               "\"version\": \"1.0.0\",");
    new_istore();
    // Taken after the istore is created and before the damaged package is tried, so that the
    // comparison covers that one run.
    const auto before = tree(kStore);
    // Dropping the last 100 bytes leaves the start of the archive readable. The damage shows only
    // when the stream is read on, which is why the refusal must still undo whatever was begun.
    write_file("/tmp/z/cut.tar.zst", zst.substr(0, zst.size() - 100));
    ToolRun cut = zvpkg({"--nodeps", "-f", "/tmp/z/cut.tar.zst"});
    EXPECT_EQ(cut.status, 1) << cut;
    EXPECT_HAS(cut.err, "cut.tar.zst: the file cannot be read to its end");
    EXPECT_EQ(tree(kStore), before);
    ASSERT_EQ(zvpkg({"--nodeps", "-f", "/tmp/z/misnamed.tar.gz"}).status, 0);
    const std::string version_dir = kStore + "/demo/zvhello/zvhello-1.0.0";
    EXPECT_EQ(read_file(version_dir + "/usr/share/doc/zvhello/long"), big);
    EXPECT_EQ(link_target(kLinks + "/bin/zvhello"), version_dir + "/usr/bin/zvhello");
}

// A package larger than one gzip member: the stream is members that each
// carry their length in a "ZV" subfield of the header, so that they can be
// found without inflating; the bytes are the same whatever the cores, and
// gzip and GNU tar read the stream as any gzip stream.
TEST_F(Tools, PackWritesMembersThatCarryTheirLengthTheSameOnAnyCores)
{
    // Only the name and the files are set. The archive read back below is zvbig-1.0.0.tar.gz, so
    // that version is the default of PackageSource.
    PackageSource src;
    src.name = "zvbig";
    std::string noise(600 * 1024, '\0');
    unsigned state = 3;
    // A linear congruential generator with a fixed start: each run of the test gets the same
    // bytes. The top byte of the state is used because the low bits of such a generator repeat
    // after short periods and would compress.
    for (char &c : noise)
        c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    std::string text;
    // The second file compresses well while the first does not, so the stream has members of very
    // different compressed lengths, and a length that was guessed would not fit them all.
    for (int i = 0; text.size() < 900 * 1024; ++i)
        text += "line " + std::to_string(i) + " of a text that deflates well\n";
    src.files = {{"usr/share/zvbig/noise", noise}, {"usr/share/zvbig/text", text}};
    const std::string dir = write_package_source(src);

    // The CPUs this process may use at the start. They limit the choice below, since a container
    // may allow only some of the machine's CPUs, and they are put back after each run.
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 3; ++cpu)
        if (CPU_ISSET(cpu, &saved))
            cpus.push_back(cpu);
    std::vector<std::string> made;
    // The first round uses one core and the second all that were gathered, at most three. With
    // three the outputs go to /tmp/cores1 and /tmp/cores3.
    for (size_t cores : {size_t{1}, cpus.size()}) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (size_t i = 0; i < cores; ++i)
            CPU_SET(cpus[i], &set);
        // A child process inherits the CPU mask across fork and exec, so setting it on the test
        // process limits the zvpack it starts.
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        const std::string out = "/tmp/cores" + std::to_string(cores);
        mkdirs(out);
        ToolRun run = run_tool("zvpack", {dir, "-o", out});
        // Put back before the status is checked: a failed assertion leaves the test body, and the
        // process would otherwise stay bound to the reduced set.
        ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
        ASSERT_EQ(run.status, 0) << run;
        made.push_back(read_file(out + "/zvbig-1.0.0.tar.gz"));
    }
    EXPECT_EQ(made[0], made[1]);

    const std::string &bytes = made[0];
    // Reads `n` bytes, at most 4, as a little-endian number: 1c 00 00 00 gives 28. The cast to
    // unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher bits.
    // The caller has to make sure the bytes exist.
    auto le = [&bytes](size_t at, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
        return v;
    };
    size_t members = 0, at = 0;
    // Walks from member to member by the recorded lengths without inflating anything. `at` is the
    // offset of a member header on each pass.
    while (at < bytes.size()) {
        SCOPED_TRACE(at);
        // The least a member can take: 10 bytes of fixed header, 2 for the length of the extra
        // field, 4 for the subfield's id and size, 4 for the recorded length and 8 for the
        // checksum and size at the end make 28. The check also keeps the reads below inside the
        // string.
        ASSERT_GE(bytes.size() - at, 28u);
        // The gzip magic, the deflate method 8 and the flag byte 4, which announces an extra field
        // and nothing else. With a file name or comment in the header this byte would differ.
        EXPECT_EQ(bytes.substr(at, 4), std::string("\x1f\x8b\x08\x04", 4));
        EXPECT_EQ(le(at + 4, 4), 0u); // no time stamp
        // The extra field begins at byte 12, after its own 2-byte length: the id "ZV" at 12, the
        // subfield's size at 14 and its 4 bytes of data at 16.
        EXPECT_EQ(bytes.substr(at + 12, 2), "ZV");
        ASSERT_EQ(le(at + 14, 2), 4u);
        const uint32_t length = le(at + 16, 4);
        // Has to be fatal: with a length of 0 the offset would stand still and the loop would not
        // end.
        ASSERT_GE(length, 28u);
        at += length;
        ++members;
    }
    // The last length must lead exactly to the end of the stream. A wrong length elsewhere would
    // have landed the walk on bytes that are not a member header.
    EXPECT_EQ(at, bytes.size());
    // Guards the premise of the test: a stream of one or two members would hardly show a
    // difference between one core and several.
    EXPECT_GT(members, 4u);

    // With -e the shell stops at the first command that fails, so status 0 means that gzip accepts
    // the stream, tar unpacks it and both files equal their sources.
    ToolRun readers = run_program(
        "/bin/sh", "sh",
        {"-ec", "gzip -t /tmp/cores1/zvbig-1.0.0.tar.gz\n"
                "gzip -dc /tmp/cores1/zvbig-1.0.0.tar.gz | tar -xf - -C /tmp/cores1\n"
                "cmp /tmp/cores1/zvbig-1.0.0/files/usr/share/zvbig/noise " + dir + "/files/usr/share/zvbig/noise\n"
                "cmp /tmp/cores1/zvbig-1.0.0/files/usr/share/zvbig/text " + dir + "/files/usr/share/zvbig/text"});
    EXPECT_EQ(readers.status, 0) << readers;
    ReadBack back = read_archive("/tmp/cores1/zvbig-1.0.0.tar.gz");
    EXPECT_TRUE(back.gzip && back.tar && back.clean_end);
}

TEST_F(Tools, PackRefusesManifestsTheInstallerWouldRefuse)
{
    // A null `manifest` means that the source directory has no manifest file at all.
    struct Case {
        const char *manifest;
        const char *message;
    };
    const Case cases[] = {
        {nullptr, "is missing or not valid"},
        {"PKG_NAME = \"x\" PKG_VER = ;", "line 1: syntax error"},
        {"PKG_NAME = \"x\";\nPKG_REPO = \"demo\";\nPKG_VER = \"1.0.0\"\n}", "line 4: syntax error"},
        {"PKG_VER = \"1.0.0\"; PKG_REPO = \"demo\";", "names no package (PKG_NAME)"},
        {"PKG_NAME = \"a/b\"; PKG_VER = \"1.0.0\"; PKG_REPO = \"demo\";", "package name (PKG_NAME) cannot"},
        {"PKG_NAME = \"x\"; PKG_VER = \"1.0.0\";", "names no repository (PKG_REPO)"},
        {"PKG_NAME = \"x\"; PKG_VER = \"1.0.0\"; PKG_REPO = \"..\";", "repository (PKG_REPO) cannot"},
        {"PKG_NAME = \"x::y\"; PKG_VER = \"1.0.0\"; PKG_REPO = \"demo\";", "package name (PKG_NAME) cannot"},
        {"PKG_NAME = \"x\"; PKG_REPO = \"demo\";", "gives no version (PKG_VER)"},
        {"PKG_NAME = \"x\"; PKG_VER = 1; PKG_REPO = \"demo\";", "PKG_VER must be a string"},
        {"PKG_NAME = \"x\"; PKG_DESC = 3; PKG_VER = \"1.0.0\"; PKG_REPO = \"demo\";",
         "PKG_DESC must be a string"},
    };
    mkdirs("/tmp/out");
    for (const Case &c : cases) {
        // One source directory serves all cases. The manifest of the previous round is removed
        // first, since a case without a manifest would otherwise be judged by the old one.
        mkdirs("/tmp/pkgsrc/files");
        ::unlink("/tmp/pkgsrc/manifest.zvpm.cfg");
        if (c.manifest)
            write_file("/tmp/pkgsrc/manifest.zvpm.cfg", c.manifest);
        ToolRun run = run_tool("zvpack", {"/tmp/pkgsrc", "-o", "/tmp/out"});
        EXPECT_EQ(run.status, 1) << c.message << run;
        EXPECT_HAS(run.err, c.message);
        // A refusal must leave the output directory empty, without a partly written archive.
        EXPECT_EQ(list_dir("/tmp/out"), std::vector<std::string>{}) << c.message;
    }
    // An output directory that does not exist is one clear failure.
    write_file("/tmp/pkgsrc/manifest.zvpm.cfg", "PKG_NAME = \"x\"; PKG_VER = \"1.0.0\"; PKG_REPO = \"demo\";");
    // Status 1 and not 2: the command line is well formed, and the failure lies in the file
    // system.
    ToolRun run = run_tool("zvpack", {"/tmp/pkgsrc", "-o", "/tmp/nowhere"});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_HAS(run.err, "Cannot write into /tmp/nowhere");
}

// What the installer's reader would pass over or read only in part is
// refused with what is wrong: a package says what its author wrote.
TEST_F(Tools, PackRefusesVersionsAndListsOfTheWrongShape)
{
    // Built in two steps so that each manifest has a single fault: the version cases extend
    // `base`, which lacks a version, and the list cases extend `release`, which is complete on its
    // own.
    const std::string base = "PKG_NAME = \"x\"; PKG_REPO = \"demo\"; ";
    const std::string release = base + "PKG_VER = \"1.0.0\"; ";
    struct Case {
        std::string manifest;
        const char *message;
    };
    // Entries are counted from 1 in the messages: in the list whose second group has only a
    // version, it is "entry 2" that lacks the name. Square brackets and a single group in braces
    // are both refused, since the list has to be written in parentheses.
    const Case cases[] = {
        {base + "PKG_VER = \"banana\";", "PKG_VER \"banana\" is not a version: a version is "
                                         "MAJOR.MINOR.PATCH"},
        {base + "PKG_VER = \"1.0\";", "PKG_VER \"1.0\" is not a version"},
        {base + "PKG_VER = \"1.0.0-\";", "PKG_VER \"1.0.0-\" is not a version"},
        {base + "PKG_VER = \"1.0.0.1\";", "PKG_VER \"1.0.0.1\" is not a version"},
        {base + "PKG_VER = \"1234567890.0.0\";", "is not a version"},
        {release + "PKG_DEPS = [ \"a\" ];", "PKG_DEPS must be a list of groups"},
        {release + "PKG_DEPS = { PKG_NAME = \"a\"; };", "PKG_DEPS must be a list of groups"},
        {release + "PKG_DEPS = ( \"a\" );", "PKG_DEPS entry 1 is not a group"},
        {release + "PKG_DEPS = ( { PKG_NAME = \"a\"; }, { PKG_VER = \"1.0.0\"; } );",
         "PKG_DEPS entry 2 has no PKG_NAME string"},
        {release + "PKG_DEPS = ( { PKG_NAME = \"a/b\"; } );", "PKG_DEPS entry 1 names \"a/b\""},
        {release + "PKG_DEPS = ( { PKG_NAME = \"a\"; PKG_VER = \"one\"; } );",
         "PKG_DEPS entry 1: PKG_VER \"one\" is not a version"},
        {release + "PKG_CONFS = [ 1 ];", "PKG_CONFS must be a list of groups"},
        {release + "PKG_CONFS = ( { PKG_NAME = \"a\"; PKG_VER = 2; } );",
         "PKG_CONFS entry 1: PKG_VER must be a string"},
    };
    mkdirs("/tmp/out");
    mkdirs("/tmp/pkgsrc/files");
    for (const Case &c : cases) {
        write_file("/tmp/pkgsrc/manifest.zvpm.cfg", c.manifest);
        ToolRun run = run_tool("zvpack", {"/tmp/pkgsrc", "-o", "/tmp/out"});
        EXPECT_EQ(run.status, 1) << c.manifest << run;
        EXPECT_HAS(run.err, c.message);
        // The "Built ..." line goes to stdout, so an empty stdout shows that the tool did not
        // announce a package it refused.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(list_dir("/tmp/out"), std::vector<std::string>{}) << c.manifest;
    }
    // Lists of the right shape, a version without one and an empty list.
    write_file("/tmp/pkgsrc/manifest.zvpm.cfg",
               release + "PKG_DEPS = ( { PKG_NAME = \"a\"; PKG_VER = \"1.2.3-rc.1\"; }, "
                         "{ PKG_NAME = \"b\"; } ); PKG_CONFS = ( );");
    // The counterpart of the refusals above: it shows that the checks do not turn away a
    // prerelease version, a dependency without a version or an empty list.
    ToolRun fine = run_tool("zvpack", {"/tmp/pkgsrc", "-o", "/tmp/out"});
    EXPECT_EQ(fine.status, 0) << fine;
}

// A prerelease is part of the archive's name: it never takes the place of
// the release, and both install as the version they are.
TEST_F(Tools, PackNamesAPrereleaseApart)
{
    PackageSource src;
    src.name = "zvpre";
    src.files = {{"bin/zvpre", "release\n", 0755}};
    std::string release = pack(src);
    // The same source object is changed and packed again. The two archives are zvpre-1.0.0.tar.gz
    // and zvpre-1.0.0-rc1.tar.gz, both in /tmp/pkgs.
    src.version = "1.0.0-rc1";
    src.files = {{"bin/zvpre", "candidate\n", 0755}};
    std::string candidate = pack(src);
    // Checked after the second pack(), because it is the second archive that could have replaced
    // the first.
    EXPECT_TRUE(exists(release)) << release;
    EXPECT_TRUE(exists(candidate)) << candidate;
    // The closing quote and the comma belong to the text looked for: without them "1.0.0" would
    // also be found in the output for 1.0.0-rc1.
    EXPECT_HAS(run_tool("zvquery", {"-i", release, "--json"}).out, "\"version\": \"1.0.0\",");
    EXPECT_HAS(run_tool("zvquery", {"-i", candidate, "--json"}).out,
               "\"version\": \"1.0.0-rc1\",");
}

// The source root, `files` and the manifest are opened without following
// a link and the manifest without waiting: nothing is packed from where a
// link points, and a FIFO does not hang zvpack.
TEST_F(Tools, PackFollowsNoLinkOutOfItsSource)
{
    mkdirs("/tmp/out");
    mkdirs("/tmp/secret");
    write_file("/tmp/secret/shadow", "root:x:::");
    // A valid manifest, used where the link is to be the only thing wrong, so that the refusal
    // cannot come from the manifest's contents.
    const std::string good_manifest = manifest_text("x", "1.0.0", "demo");
    struct Case {
        const char *what;
        // Runs on a fresh, empty directory. A fatal assertion in it leaves the function and not
        // the loop, and the case then fails on its status or message.
        std::function<void(const std::string &dir)> make; // builds DIR
        std::string source;                                 // the operand, DIR by default
        std::string message; // DIR stands for the source directory
    };
    const Case cases[] = {
        {"files links to a directory outside",
         [&](const std::string &dir) {
             // The manifest is good and `files` leads to a directory that exists: a tool that
             // followed the link would pack the file `shadow` and report success.
             write_file(dir + "/manifest.zvpm.cfg", good_manifest);
             ASSERT_EQ(::symlink("/tmp/secret", (dir + "/files").c_str()), 0);
         },
         "", "Cannot open DIR/files: it is a symbolic link"},
        {"the manifest is a link",
         [&](const std::string &dir) {
             // The link leads to a manifest that would be accepted, so following it would give a
             // package and not an error.
             write_file("/tmp/secret/manifest", good_manifest);
             ASSERT_EQ(::symlink("/tmp/secret/manifest", (dir + "/manifest.zvpm.cfg").c_str()), 0);
         },
         "", "Cannot open the manifest DIR/manifest.zvpm.cfg: it is a symbolic link"},
        {"the manifest is a FIFO",
         [&](const std::string &dir) {
             // No process writes to the FIFO, so an ordinary blocking open for reading would wait
             // without end.
             ASSERT_EQ(::mkfifo((dir + "/manifest.zvpm.cfg").c_str(), 0644), 0);
         },
         "", "Cannot open the manifest DIR/manifest.zvpm.cfg: it is not a regular file"},
        {"the source root is a link",
         [&](const std::string &dir) {
             write_file(dir + "/manifest.zvpm.cfg", good_manifest);
             // Here the directory itself is in order and the operand is a link to it, so `source`
             // is set and the message names the link and not DIR.
             ASSERT_EQ(::symlink(dir.c_str(), "/tmp/srclink"), 0);
         },
         "/tmp/srclink", "Cannot open the source directory /tmp/srclink: it is a symbolic link"},
        {"a manifest one byte over 1 MiB",
         [&](const std::string &dir) {
             // 1048577 bytes, one more than the limit; the same helper makes the manifest of
             // exactly 1048576 bytes that is accepted after the loop.
             write_file(dir + "/manifest.zvpm.cfg", manifest_of_size((1 << 20) + 1));
         },
         "", "Cannot read the manifest DIR/manifest.zvpm.cfg: it is larger than 1 MiB"},
    };
    int n = 0;
    for (const Case &c : cases) {
        // A directory of its own for each case, /tmp/src0 onwards, so that a link or FIFO of one
        // case cannot disturb the next.
        std::string dir = "/tmp/src" + std::to_string(n++);
        mkdirs(dir);
        c.make(dir);
        std::string source = c.source.empty() ? dir : c.source;
        ToolRun run = run_tool("zvpack", {source, "-o", "/tmp/out"});
        EXPECT_EQ(run.status, 1) << c.what << run;
        std::string message = c.message;
        // The directory is known only inside the loop, so DIR in the message is replaced here. In
        // round 0 "DIR/files" becomes "/tmp/src0/files". A message without DIR is left as it is.
        if (size_t at = message.find("DIR"); at != std::string::npos)
            message.replace(at, 3, dir);
        EXPECT_HAS(run.err, message);
        EXPECT_EQ(list_dir("/tmp/out"), std::vector<std::string>{}) << c.what;
    }

    // A manifest of exactly 1 MiB is packed, and reads back.
    mkdirs("/tmp/pkgsrc/files");
    write_file("/tmp/pkgsrc/manifest.zvpm.cfg", manifest_of_size(1 << 20));
    ToolRun run = run_tool("zvpack", {"/tmp/pkgsrc", "-o", "/tmp/out"});
    ASSERT_EQ(run.status, 0) << run;
    // Reading the package back with zvquery shows that the writer and the reader agree on the
    // limit: what zvpack accepts at exactly 1 MiB is not too large for the other side.
    ToolRun info = run_tool("zvquery", {"-i", "/tmp/out/tool-1.0.0.tar.gz"});
    EXPECT_EQ(info.status, 0) << info;
    EXPECT_HAS(info.out, "tool");
}

// ------------------------------------------------------------------------
// zvstore

TEST_F(Tools, StoreNewCreatesTheIstoreOnAnEmptyRoot)
{
    ToolRun run = run_tool("zvstore", {"-n", "1000"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.out, "Created the istore of uid 1000");
    // zvstore runs as root, yet the three directories have to belong to the user the istore is
    // for.
    for (const std::string &dir : {kIndex, kStore, kLinks}) {
        EXPECT_TRUE(is_dir(dir)) << dir;
        EXPECT_EQ(owner_of(dir), 1000u) << dir;
    }
    EXPECT_TRUE(is_symlink(kIndex + "/current"));
    EXPECT_EQ(listed(), "");

    // A second creation is refused rather than repeated, so that a mistaken -n cannot empty an
    // istore in use.
    ToolRun again = run_tool("zvstore", {"--new", "1000"});
    EXPECT_EQ(again.status, 1) << again;
    EXPECT_HAS(again.err, "The istore of uid 1000 exists already");

    // 999 is a valid uid, hence status 1 and not the 2 of a malformed one. Together with the
    // success above this puts the lowest uid with a user istore at 1000.
    ToolRun low = run_tool("zvstore", {"-n", "999"});
    EXPECT_EQ(low.status, 1) << low;
    EXPECT_HAS(low.err, "uid 999 cannot have a user istore");
    EXPECT_FALSE(exists("/zarvane/usr/index/999"));
}

TEST_F(Tools, StoreSyncRebuildsIndexAndLinksFromTheStore)
{
    new_istore();
    // Both packages are in the store before the damage, and the store is left alone by it: what
    // the sync restores has to come from there.
    merge({pack(greet()), pack(hello())});
    // Lose the links tree and point the index at a stale file.
    ASSERT_EQ(std::system(("rm -rf " + kLinks + "/* && cd " + kIndex +
                           " && printf 'uid = 1000\\nlisted = 0\\n\\n' > stale && ln -sfn stale current")
                              .c_str()),
              0);
    // Proves that the damage took effect: the list now fails, so the listings at the end are the
    // work of the sync.
    EXPECT_EQ(run_tool("zvquery", {"-l"}).status, 1);

    ToolRun run = run_tool("zvstore", {"-V", "-s", "1000"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.out, "[i] ");
    EXPECT_HAS(run.out, "Synced the index and the links of uid 1000 with its store");
    // One link of each package is enough to tell that the sync went through the whole store and
    // not just one package.
    EXPECT_TRUE(is_symlink(kLinks + "/bin/zvhello"));
    EXPECT_TRUE(is_symlink(kLinks + "/share/zvgreet/greeting"));
    EXPECT_HAS(listed(), "demo/zvhello 1.0.0\n");
    EXPECT_HAS(listed(), "demo/zvgreet 1.0.0\n");
}

TEST_F(Tools, StoreBackupWritesTheThreeTrees)
{
    new_istore();
    merge({pack(greet())});
    ToolRun run = run_tool("zvstore", {"-b", "1000", "/tmp/backup.tar.gz"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.out, "Backed up the istore of uid 1000 into /tmp/backup.tar.gz");
    // The archive holds a copy of the user's files, so nobody but its owner may read it.
    EXPECT_EQ(mode_of("/tmp/backup.tar.gz"), 0600u);
    ReadBack back = read_archive("/tmp/backup.tar.gz");
    ASSERT_TRUE(back.clean_end);
    std::vector<std::string> names = names_of(back.members);
    // The members are ordered by uid first and tree second, 1000/index/ and so on, unlike the live
    // paths, which put the tree before the uid.
    for (const char *member : {"1000/index/", "1000/store/", "1000/links/",
                               "1000/store/demo/zvgreet/zvgreet-1.0.0/usr/share/zvgreet/greeting"})
        EXPECT_NE(std::find(names.begin(), names.end(), member), names.end()) << member;

    // The parent directory is missing. The backup does not create it and says that the file could
    // not be opened.
    ToolRun unwritable = run_tool("zvstore", {"--backup", "1000", "/tmp/no/such/dir.tar.gz"});
    EXPECT_EQ(unwritable.status, 1) << unwritable;
    EXPECT_HAS(unwritable.err, "the backup file could not be opened for writing");
}

// Root writes the backup wherever it is told: what stands at OUTFILE
// already, a link planted there above all, is never written through.
TEST_F(Tools, StoreBackupNeverOverwritesWhatExists)
{
    new_istore();
    // Stands for a file that root may write and others may not; its contents and mode are compared
    // at the end.
    write_file("/tmp/shadow", "root:secret\n", 0600);
    mkdirs("/tmp/home");
    ASSERT_EQ(::symlink("/tmp/shadow", "/tmp/home/backup.tar.gz"), 0);
    // A link to a file that does not exist: an open that creates files would follow it and make
    // the target. The test therefore looks for /tmp/created-through-link afterwards.
    ASSERT_EQ(::symlink("/tmp/created-through-link", "/tmp/home/dangling.tar.gz"), 0);
    write_file("/tmp/home/old.tar.gz", "old backup\n", 0644);
    for (const char *name : {"backup.tar.gz", "dangling.tar.gz", "old.tar.gz"}) {
        std::string out = std::string("/tmp/home/") + name;
        ToolRun run = run_tool("zvstore", {"-b", "1000", out});
        EXPECT_EQ(run.status, 1) << run;
        // The three cases give the same message, whether a file, a link to a file or a dangling
        // link has the name.
        EXPECT_HAS(run.err, "Cannot back up the istore of uid 1000: " + out +
                                " exists already; give a new file name");
    }
    EXPECT_EQ(read_file("/tmp/shadow"), "root:secret\n");
    // The mode is checked beside the contents, because a tool could spare the text and still apply
    // the backup's 0600 or an owner to the file behind the link.
    EXPECT_EQ(mode_of("/tmp/shadow"), 0600u);
    EXPECT_EQ(link_target("/tmp/home/backup.tar.gz"), "/tmp/shadow");
    EXPECT_FALSE(exists("/tmp/created-through-link"));
    EXPECT_EQ(read_file("/tmp/home/old.tar.gz"), "old backup\n");
    EXPECT_EQ(mode_of("/tmp/home/old.tar.gz"), 0644u);
}

TEST_F(Tools, StoreBackupThatFailsLeavesNoFile)
{
    new_istore();
    // Data that gzip cannot shrink, too big for the small file system.
    std::string noise(256 * 1024, '\0');
    // Fixed start value, so the bytes are the same in each run. The top byte of the state is
    // taken, as its low bits follow short cycles and would compress.
    uint32_t state = 12345;
    for (char &c : noise) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    // Put straight into the store without a package: 256 KiB that stay about as large in the
    // archive, against 64 KiB of room, so the write must fail part of the way.
    write_file(kStore + "/noise", noise);
    mount_tmpfs("/tmp/small", "size=64k");
    ToolRun run = run_tool("zvstore", {"-b", "1000", "/tmp/small/backup.tar.gz"});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_HAS(run.err, "Cannot back up the istore of uid 1000 into /tmp/small/backup.tar.gz");
    // A truncated archive left under the requested name could pass for a good backup and would
    // block the next attempt, which refuses an existing file.
    EXPECT_EQ(list_dir("/tmp/small"), std::vector<std::string>{});
}

TEST_F(Tools, StoreDeleteRemovesTheIstore)
{
    new_istore();
    merge({pack(greet())});
    ToolRun run = run_tool("zvstore", {"-x", "1000"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.out, "Successfully removed Zarvane directories for UID 1000.");
    EXPECT_FALSE(exists(kIndex));
    EXPECT_FALSE(exists(kStore));
    EXPECT_FALSE(exists(kLinks));
}

// A commit that died between its renames leaves the live trees below
// /zarvane/usr/old/<uid> with the marker: backup and deletion first put
// that istore back, as every transaction does.
TEST_F(Tools, StoreBackupAndDeleteRecoverAnInterruptedCommit)
{
    const std::string old_dir = "/zarvane/usr/old/1000";
    // Every live tree moved away, or only the index, with the stage's
    // index already in its place.
    auto interrupt_commit = [&](bool whole) {
        mkdirs(old_dir);
        for (const char *tree : {"index", "store", "links"}) {
            ASSERT_EQ(::rename(("/zarvane/usr/" + std::string(tree) + "/1000").c_str(),
                               (old_dir + "/" + tree).c_str()),
                      0)
                << tree;
            if (!whole) {
                mkdirs(kIndex);
                break;
            }
        }
        // Written in both variants, once the renames are done. The marker says that what lies in
        // the old directory is the istore to put back.
        write_file(old_dir + "/commit-in-progress", "");
    };
    new_istore();
    merge({pack(greet())});
    interrupt_commit(true);
    ToolRun backup = run_tool("zvstore", {"-b", "1000", "/tmp/backup.tar.gz"});
    ASSERT_EQ(backup.status, 0) << backup;
    // Recovery moves the trees back and removes the old directory with its marker, so the next
    // operation does not recover a second time.
    EXPECT_FALSE(exists(old_dir));
    EXPECT_EQ(listed(), "demo/zvgreet 1.0.0\n");
    // The archive must contain the recovered store. A backup taken before the recovery would have
    // found no live trees to write.
    std::vector<std::string> names = names_of(read_archive("/tmp/backup.tar.gz").members);
    EXPECT_NE(std::find(names.begin(), names.end(),
                        "1000/store/demo/zvgreet/zvgreet-1.0.0/usr/share/zvgreet/greeting"),
              names.end());

    std::string hello_pkg = pack(hello());
    // The first round starts from the istore with zvgreet, the second from the one with zvhello
    // that the first round left behind.
    for (bool whole : {true, false}) {
        interrupt_commit(whole);
        // The moved trees have to be dealt with as well. If -x removed the live ones alone, the
        // marker would remain and a later operation would bring the deleted istore back.
        ToolRun removed = run_tool("zvstore", {"-x", "1000"});
        ASSERT_EQ(removed.status, 0) << removed;
        EXPECT_FALSE(exists(old_dir)) << whole;
        for (const std::string &dir : {kIndex, kStore, kLinks})
            EXPECT_FALSE(exists(dir)) << dir;
        EXPECT_FALSE(exists("/zarvane/usr/stage/1000"));
        // Nothing of the deleted istore comes back into a new one.
        new_istore();
        // --nodeps because zvgreet went with the old istore. In the first round a listing of
        // zvhello alone proves that the old zvgreet has not returned.
        ASSERT_EQ(zvpkg({"--nodeps", "-f", hello_pkg}).status, 0);
        EXPECT_EQ(listed(), "demo/zvhello 1.0.0\n") << whole;
    }
}

// Every tool starts its transactions the same way and says the same.
TEST_F(Tools, ToolsSayWhenTheLockDirectoryCannotBeMade)
{
    // Everything that needs to write below /zarvane/usr comes before make_read_only(), and the
    // lock directory is removed so that each tool has to create it.
    new_istore();
    std::string greet_pkg = pack(greet());
    ::rmdir("/zarvane/usr/lock");
    // The result of rmdir() is not looked at, so this line makes sure that the directory is really
    // gone; with it in place the tools would have nothing to create.
    ASSERT_FALSE(exists("/zarvane/usr/lock"));
    make_read_only("/zarvane/usr");
    struct Case {
        const char *tool;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"zvstore", {"-b", "1000", "/tmp/b.tar.gz"}},
        {"zvstore", {"-x", "1000"}},
        {"zvstore", {"-s", "1000"}},
        {"zvpkg", {"-f", greet_pkg}},
    };
    for (const Case &c : cases) {
        ToolRun run = run_tool(c.tool, c.args);
        EXPECT_EQ(run.status, 1) << c.tool << " " << c.args[0] << run;
        EXPECT_HAS(run.err, "the lock directory /zarvane/usr/lock cannot be created");
        // A lock that cannot be made and a lock held by somebody else call for different action,
        // so the first must not be reported as the second.
        EXPECT_LACKS(run.out, "another operation is in progress");
    }
    EXPECT_FALSE(exists("/tmp/b.tar.gz"));
    EXPECT_TRUE(is_dir(kStore));
    // Neither the deletion nor the merge got as far as changing the store.
    EXPECT_FALSE(exists(kStore + "/demo/zvgreet"));
}

TEST_F(Tools, StoreOperationsNeedAnExistingIstore)
{
    // The first element names its type so that the compiler can deduce the type of the list; the
    // others convert to it.
    for (std::vector<std::string> args : {std::vector<std::string>{"-s", "1000"},
                                          {"-b", "1000", "/tmp/b.tar.gz"},
                                          {"-x", "1000"}}) {
        // Status 1 with the command that would create the istore. None of the three operations
        // creates one silently, not even the sync.
        ToolRun run = run_tool("zvstore", args);
        EXPECT_EQ(run.status, 1) << args[0] << run;
        EXPECT_HAS(run.err, "The istore of uid 1000 does not exist; create it with 'zvstore -n 1000'");
    }
    EXPECT_FALSE(exists("/tmp/b.tar.gz"));
}

// ------------------------------------------------------------------------
// zvpkg

TEST_F(Tools, MergeInstallsAndLinksEveryPackage)
{
    new_istore();
    std::string greet_pkg = pack(greet()), hello_pkg = pack(hello());
    ToolRun run = zvpkg({"--merge", greet_pkg, hello_pkg});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.out, "[*] Merged demo/zvgreet 1.0.0 into the istore of uid 1000\n");
    EXPECT_HAS(run.out, "[*] Merged demo/zvhello 1.0.0 into the istore of uid 1000\n");
    // Progress lines marked [i] belong to -V, and with zvgreet in the same run there is no unmet
    // dependency to warn about.
    EXPECT_LACKS(run.out, "[i]");
    EXPECT_LACKS(run.out, "[!]");
    EXPECT_EQ(owner_of(kLinks + "/bin/zvhello"), 1000u);
    EXPECT_TRUE(is_symlink(kLinks + "/share/doc/zvhello/README"));
    // The program runs through the links tree and finds its dependency.
    ToolRun program = run_program("/bin/sh", "sh", {kLinks + "/bin/zvhello"});
    EXPECT_EQ(program.out, "Hello 1.0.0\nzvhello 1.0.0\n") << program;
    // Only the length is compared, 19 + 19 = 38 characters, which leaves the order of the two
    // lines open.
    EXPECT_EQ(listed().size(), std::string("demo/zvgreet 1.0.0\ndemo/zvhello 1.0.0\n").size());
    // The stage is where the new state is built before the commit; it must be gone afterwards.
    EXPECT_FALSE(exists("/zarvane/usr/stage/1000"));
}

TEST_F(Tools, VerboseMergeShowsProgress)
{
    new_istore();
    ToolRun run = zvpkg({"-V", "-f", pack(greet())});
    ASSERT_EQ(run.status, 0) << run;
    // The three lines follow the course of a merge: the manifest is read first, then the package
    // is installed, then the transaction is committed.
    EXPECT_HAS(run.out, "[i] Reading the manifest of /tmp/pkgs/zvgreet-1.0.0.tar.gz\n");
    EXPECT_HAS(run.out, "[i] Installing demo/zvgreet 1.0.0");
    EXPECT_HAS(run.out, "[i] Committing the transaction on the istore of uid 1000\n");
}

TEST_F(Tools, OneFailingPackageLeavesTheIstoreUnchanged)
{
    new_istore();
    std::string greet_pkg = pack(greet());
    // zvother is merged beforehand and its archive kept, so that merging it again fails at a late
    // point, for the last case below.
    merge({pack(PackageSource{"zvother", "1.0.0", "demo", "", {{"usr/bin/other", "x", 0755}}})});
    write_file("/tmp/pkgs/broken.tar.gz", "this is not an archive");
    // Written directly as an archive, because zvpack refuses a manifest over 1 MiB and could not
    // produce this one.
    write_archive("/tmp/pkgs/huge.tar.gz",
                  {file_member("manifest.zvpm.cfg", manifest_of_size((1 << 20) + 1))});
    // Covers the index, the store, the links and the working directories at once, and is taken
    // when all preparations are done.
    std::vector<std::string> before = tree("/zarvane/usr");
    struct Case {
        std::string second;
        std::string message;
    };
    const Case cases[] = {
        {"/tmp/pkgs/broken.tar.gz",
         "Cannot use /tmp/pkgs/broken.tar.gz: the file cannot be opened as a gzip-compressed tar archive"},
        {"/tmp/pkgs/missing.tar.gz", "Cannot use /tmp/pkgs/missing.tar.gz"},
        {"/tmp/pkgs/huge.tar.gz",
         "Cannot use /tmp/pkgs/huge.tar.gz: the file has a manifest larger than 1 MiB"},
        // This one fails inside the stage, after the first was installed there.
        {"/tmp/pkgs/zvother-1.0.0.tar.gz", "demo/zvother is already merged in the istore of uid 1000; use -u"},
    };
    for (const Case &c : cases) {
        // The good package comes first, so each failure happens with zvgreet already accepted. If
        // packages were committed one by one, zvgreet would stay behind.
        ToolRun run = zvpkg({"-f", greet_pkg, c.second});
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_HAS(run.err, c.message);
        // "Merged" may be printed only after the commit: a line for zvgreet here would report a
        // change that was then given up.
        EXPECT_LACKS(run.out, "Merged");
        EXPECT_EQ(tree("/zarvane/usr"), before) << c.second;
    }
    EXPECT_FALSE(exists(kStore + "/demo/zvgreet"));
    EXPECT_EQ(listed(), "demo/zvother 1.0.0\n");
}

// An archive is opened once, with the rights of the user zvpkg acts for,
// and what is checked is what is installed: a private copy of its bytes.
TEST_F(Tools, ArchivesAreReadOnceWithTheCallersRights)
{
    new_istore();
    std::string greet_pkg = pack(greet()), hello_pkg = pack(hello());
    // The same bytes as the good package with mode 0600. zvpkg runs as root but acts for uid 1000,
    // and must not read for that user what the user may not read.
    write_file("/tmp/pkgs/private.tar.gz", read_file(greet_pkg), 0600);
    ASSERT_EQ(::mkfifo("/tmp/pkgs/fifo.tar.gz", 0644), 0);
    struct Case {
        const char *tool;
        std::string operand;
        std::string message;
    };
    const Case cases[] = {
        {"zvpkg", "/tmp/pkgs/private.tar.gz",
         "Cannot use /tmp/pkgs/private.tar.gz: it cannot be opened (Permission denied)"},
        {"zvpkg", "/tmp/pkgs/fifo.tar.gz", "Cannot use /tmp/pkgs/fifo.tar.gz: it is not a regular file"},
        {"zvpkg", "/tmp/pkgs", "Cannot use /tmp/pkgs: it is not a regular file"},
        {"zvsys", "/tmp/pkgs/fifo.tar.gz", "Cannot use /tmp/pkgs/fifo.tar.gz: it is not a regular file"},
    };
    // A tool that waited for a writer on the FIFO would hang the test run; the time limit turns
    // that into a failure.
    ToolOptions limited;
    limited.timeout = 20;
    for (const Case &c : cases) {
        // A valid package goes before the bad operand, so the empty listing after the loop also
        // shows that nothing of it was kept.
        ToolRun run = run_tool(c.tool, {"-f", hello_pkg, c.operand}, limited);
        EXPECT_EQ(run.status, 1) << c.operand << run;
        EXPECT_HAS(run.err, c.message);
    }
    EXPECT_EQ(listed(), "");
    EXPECT_FALSE(exists("/zarvane/sys/store/demo"));

    // Root itself (zvsys) reads what root may read.
    ASSERT_EQ(run_tool("zvsys", {"-f", "/tmp/pkgs/private.tar.gz"}).status, 0);
    // The same package through zvpkg from the readable archive, so the refusal of private.tar.gz
    // came from its mode and not from its contents.
    merge({greet_pkg});
    EXPECT_EQ(listed(), "demo/zvgreet 1.0.0\n");
    // The private copies are gone again.
    for (const std::string &name : list_dir("/tmp"))
        EXPECT_EQ(name.rfind("zvpkg_", 0), std::string::npos) << name;
}

TEST_F(Tools, MergeRefusesMergedAndConflictingPackages)
{
    new_istore();
    std::string greet_pkg = pack(greet());
    merge({greet_pkg});
    // A newer version does not turn -f into an update: whoever has the package merged must ask for
    // -u.
    ToolRun again = zvpkg({"-f", pack(greet("2.0.0"))});
    EXPECT_EQ(again.status, 1) << again;
    EXPECT_HAS(again.err, "Cannot merge demo/zvgreet 2.0.0: demo/zvgreet is already merged in the "
                          "istore of uid 1000; use -u to update it");

    // The conflict entry gives a name and a version but no repository, and zvrival comes from
    // another repository than zvgreet, so the conflict is found across repositories.
    PackageSource rival{"zvrival", "1.0.0", "other",
                        "PKG_CONFS = ( { PKG_NAME = \"zvgreet\"; PKG_VER = \"1.0.0\"; } );\n",
                        {{"usr/bin/rival", "x", 0755}}};
    ToolRun conflict = zvpkg({"-f", pack(rival)});
    EXPECT_EQ(conflict.status, 1) << conflict;
    EXPECT_HAS(conflict.err, "Cannot merge other/zvrival 1.0.0: it conflicts with zvgreet, which is "
                             "merged in the istore of uid 1000");
    EXPECT_HAS(conflict.err, "Nothing was changed in the istore of uid 1000");
    EXPECT_EQ(listed(), "demo/zvgreet 1.0.0\n");
}

TEST_F(Tools, MissingDependencyRefusesUnlessTheSystemHasIt)
{
    new_istore();
    std::string hello_pkg = pack(hello());
    // The dependency is looked for in the user's istore and in the system istore, and the message
    // names both.
    ToolRun refused = zvpkg({"-f", hello_pkg});
    EXPECT_EQ(refused.status, 1) << refused;
    EXPECT_HAS(refused.err, "Cannot merge demo/zvhello 1.0.0: it depends on zvgreet 1.0.0, which is "
                            "merged neither in the istore of uid 1000 nor in the system istore");
    ToolRun run = zvpkg({"--nodeps", "-f", hello_pkg});
    ASSERT_EQ(run.status, 0) << run;
    // With --nodeps the same finding turns from an error into a warning on stderr, and the merge
    // goes ahead.
    EXPECT_HAS(run.err, "[!] demo/zvhello 1.0.0 depends on zvgreet 1.0.0, which is merged neither in "
                        "the istore of uid 1000 nor in the system istore; --nodeps leaves it unmet\n");
    EXPECT_HAS(run.out, "Merged demo/zvhello 1.0.0");

    // Merged in the system istore, the dependency is met.
    ASSERT_EQ(zvpkg({"-x", "zvhello"}).status, 0);
    // The removal before this line clears the way for a new merge of zvhello; now zvgreet is in
    // the system istore and nowhere in the user's.
    ToolRun sys = run_tool("zvsys", {"-f", pack(greet())});
    ASSERT_EQ(sys.status, 0) << sys;
    // Without --nodeps this time, so status 0 means that the dependency was really found.
    ToolRun again = zvpkg({"-f", hello_pkg});
    ASSERT_EQ(again.status, 0) << again;
    EXPECT_LACKS(again.out, "[!]");
}

TEST_F(Tools, UpdateReplacesTheMergedVersion)
{
    new_istore();
    merge({pack(greet()), pack(hello())});
    // zvhello 1.1.0 still asks for zvgreet 1.0.0, which is merged, so the update needs no
    // --nodeps.
    std::string next = pack(hello("1.1.0"));
    ToolRun run = zvpkg({"--update", next});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.out, "Updated demo/zvhello from 1.0.0 to 1.1.0 in the istore of uid 1000");
    // The old version's directory is gone from the store; an update does not keep both side by
    // side.
    EXPECT_EQ(list_dir(kStore + "/demo/zvhello"), std::vector<std::string>{"zvhello-1.1.0"});
    EXPECT_EQ(link_target(kLinks + "/bin/zvhello"), kStore + "/demo/zvhello/zvhello-1.1.0/usr/bin/zvhello");
    EXPECT_HAS(listed(), "demo/zvhello 1.1.0\n");

    // Updating to the version already in place is an error and not a silent success. The same
    // archive is used, so nothing but the state of the istore has changed.
    ToolRun same = zvpkg({"-u", next});
    EXPECT_EQ(same.status, 1) << same;
    EXPECT_HAS(same.err, "Cannot update to demo/zvhello 1.1.0: that version is already current");

    ToolRun absent = zvpkg({"-u", pack(PackageSource{"zvnew", "1.0.0", "demo", "", {}})});
    EXPECT_EQ(absent.status, 1) << absent;
    EXPECT_HAS(absent.err, "zvnew is not merged in the istore of uid 1000; use -f to merge it");

    // Version 3.0.0 would be newer, but it comes from the repository extra. A package of the same
    // name from elsewhere must not take the place of the merged one.
    ToolRun elsewhere = zvpkg({"-u", pack(PackageSource{"zvgreet", "3.0.0", "extra", "", {}})});
    EXPECT_EQ(elsewhere.status, 1) << elsewhere;
    EXPECT_HAS(elsewhere.err, "zvgreet is merged from the repository demo, not extra");
}

TEST_F(Tools, RemoveTakesPackagesOut)
{
    new_istore();
    merge({pack(greet()), pack(hello())});
    // Packages to remove are given by name alone; the repository and the version in the message
    // come from the istore.
    ToolRun run = zvpkg({"-x", "zvhello"});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.out, "Removed demo/zvhello 1.0.0 from the istore of uid 1000");
    EXPECT_FALSE(exists(kStore + "/demo/zvhello"));
    EXPECT_FALSE(exists(kLinks + "/bin/zvhello"));
    // The package that stays keeps its links.
    EXPECT_TRUE(is_symlink(kLinks + "/share/zvgreet/greeting"));
    EXPECT_EQ(listed(), "demo/zvgreet 1.0.0\n");

    // zvgreet could be removed but zvhello is no longer there. The whole request fails and zvgreet
    // stays, the same all-or-nothing rule as for a merge.
    ToolRun absent = zvpkg({"--remove", "zvgreet", "zvhello"});
    EXPECT_EQ(absent.status, 1) << absent;
    EXPECT_HAS(absent.err, "Cannot remove zvhello: it is not merged in the istore of uid 1000");
    EXPECT_EQ(listed(), "demo/zvgreet 1.0.0\n");

    // Status 2, unlike the absent package above: a name with slashes can name no package at all,
    // and it is refused before it could become part of a path.
    ToolRun bad = zvpkg({"-x", "../etc"});
    EXPECT_EQ(bad.status, 2) << bad;
    EXPECT_HAS(bad.err, "'../etc' is not a package name");
}

TEST_F(Tools, HeldLockIsReportedAndNothingChanges)
{
    new_istore();
    std::string greet_pkg = pack(greet());
    zv_context ctx;
    // The lock is taken through the library in the test process itself and held while the tools
    // run as other processes, so it has to work between processes.
    ASSERT_EQ(zv_init_stage_context(&ctx, ZV_SCOPE_USR, 1000), 0);
    ToolRun run = zvpkg({"-f", greet_pkg});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_HAS(run.err, "another operation is in progress on this istore");
    ToolRun sync = run_tool("zvstore", {"-s", "1000"});
    EXPECT_EQ(sync.status, 1) << sync;
    EXPECT_HAS(sync.err, "another operation is in progress on this istore");
    // Gives the lock up again. The merge at the end succeeds because of it and shows that an
    // aborted transaction does not block later ones.
    EXPECT_EQ(zv_abort_transaction(&ctx), 0);
    EXPECT_FALSE(exists(kStore + "/demo"));
    EXPECT_EQ(zvpkg({"-f", greet_pkg}).status, 0);
}

TEST_F(Tools, WhoseIstoreZvpkgChanges)
{
    // Packed before an istore exists, because the first run must fail for the missing istore and
    // not for the archive.
    std::string greet_pkg = pack(greet());
    ToolRun missing = zvpkg({"-f", greet_pkg});
    EXPECT_EQ(missing.status, 1) << missing;
    EXPECT_HAS(missing.err, "The istore of uid 1000 does not exist; create it with 'zvstore -n 1000'");

    ToolOptions low;
    // A uid below 1000 belongs to the system, so the message points to zvsys instead of suggesting
    // that an istore be created.
    low.env = {"SUDO_UID=999"};
    ToolRun system_uid = run_tool("zvpkg", {"-f", greet_pkg}, low);
    EXPECT_EQ(system_uid.status, 1) << system_uid;
    EXPECT_HAS(system_uid.err, "uid 999 has no user istore");
    EXPECT_HAS(system_uid.err, "zvsys");
    ToolOptions root;
    // Root without SUDO_UID acts for uid 0, which has no user istore either.
    root.env = {};
    EXPECT_HAS(run_tool("zvpkg", {"-x", "zvgreet"}, root).err, "uid 0 has no user istore");

    new_istore();
    // With two istores present, a merge into the wrong one would succeed without an error, so the
    // checks below look into both stores.
    new_istore(1001);
    ToolOptions other;
    other.env = {"SUDO_UID=1001"};
    ASSERT_EQ(run_tool("zvpkg", {"-f", greet_pkg}, other).status, 0);
    EXPECT_TRUE(exists("/zarvane/usr/store/1001/demo/zvgreet"));
    EXPECT_FALSE(exists(kStore + "/demo"));

    // A user without root: SUDO_UID of its own environment is not trusted,
    // and /zarvane cannot be written.
    ToolOptions user;
    user.as_uid = 1000;
    // The variable names another user's istore, which exists. Had it been believed, the message
    // would have been about uid 1001.
    user.env = {"SUDO_UID=1001"};
    ToolRun unprivileged = run_tool("zvpkg", {"-f", greet_pkg}, user);
    EXPECT_EQ(unprivileged.status, 1) << unprivileged;
    EXPECT_HAS(unprivileged.err, "zvpkg needs root to change /zarvane; run it through sudo");
}

TEST_F(Tools, UidsBeyondTheLargestAreRefused)
{
    ToolOptions huge;
    huge.env = {"SUDO_UID=4294967295"};
    ToolRun pkg = run_tool("zvpkg", {"-x", "zvgreet"}, huge);
    // Status 1 and not 2: the bad number comes from the environment, and the command line itself
    // is in order.
    EXPECT_EQ(pkg.status, 1) << pkg;
    EXPECT_HAS(pkg.err, "SUDO_UID '4294967295' is not a uid (uids go up to 2147483647)");
    ToolRun query = run_tool("zvquery", {"-l"}, huge);
    EXPECT_EQ(query.status, 1) << query;
    EXPECT_HAS(query.err, "SUDO_UID '4294967295' is not a uid (uids go up to 2147483647)");
    EXPECT_FALSE(exists("/zarvane/usr/index/4294967295"));

    // The largest uid is an istore like any other, owned by that uid.
    ToolRun largest = run_tool("zvstore", {"-n", "2147483647"});
    ASSERT_EQ(largest.status, 0) << largest;
    // 2147483647 is the largest value of a signed 32-bit number, so the uid has to pass through
    // directory names and chown without being cut or turned negative.
    EXPECT_EQ(owner_of("/zarvane/usr/index/2147483647"), 2147483647u);
}

// ------------------------------------------------------------------------
// zvsys

TEST_F(Tools, SystemFirstUseOnAnEmptyRoot)
{
    // Guards the premise: no tool has prepared anything, and zvsys has to create the system trees
    // itself. A user istore, by contrast, has to be made first with zvstore -n.
    ASSERT_EQ(list_dir("/zarvane"), std::vector<std::string>{});
    ToolRun run = run_tool("zvsys", {"-f", pack(greet())});
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_HAS(run.out, "Merged demo/zvgreet 1.0.0 into the system istore");
    EXPECT_TRUE(is_symlink("/zarvane/sys/index/current"));
    // The system trees have no uid level: it is /zarvane/sys/store/demo and not
    // /zarvane/sys/store/UID/demo.
    EXPECT_EQ(link_target("/zarvane/sys/links/share/zvgreet/greeting"),
              "/zarvane/sys/store/demo/zvgreet/zvgreet-1.0.0/usr/share/zvgreet/greeting");
    EXPECT_EQ(run_tool("zvquery", {"-s", "-l"}).out, "demo/zvgreet 1.0.0\n");

    ToolRun update = run_tool("zvsys", {"-u", pack(greet("1.2.0"))});
    ASSERT_EQ(update.status, 0) << update;
    EXPECT_HAS(update.out, "Updated demo/zvgreet from 1.0.0 to 1.2.0 in the system istore");
    ToolRun removed = run_tool("zvsys", {"-x", "zvgreet"});
    ASSERT_EQ(removed.status, 0) << removed;
    EXPECT_HAS(removed.out, "Removed demo/zvgreet 1.2.0 from the system istore");
    ToolRun listing = run_tool("zvquery", {"--system", "--list"});
    // After the last removal the index still exists and is empty, so the list succeeds and prints
    // nothing, unlike an istore without an index.
    EXPECT_EQ(listing.status, 0) << listing;
    EXPECT_EQ(listing.out + listing.err, "");
}

// ------------------------------------------------------------------------
// zvquery

TEST_F(Tools, QueryListsAnIstore)
{
    // An istore that was never created is an error, while one without packages gives an empty
    // list; scripts can tell them apart by the status.
    ToolRun none = run_tool("zvquery", {"-l"});
    EXPECT_EQ(none.status, 1) << none;
    EXPECT_HAS(none.err, "[x] the istore of uid 1000 has no index");
    EXPECT_EQ(none.out, "");

    new_istore();
    // An empty list is no failure: nothing is printed.
    ToolRun empty = run_tool("zvquery", {"-l"});
    EXPECT_EQ(empty.status, 0) << empty;
    EXPECT_EQ(empty.out + empty.err, "");

    merge({pack(greet())});
    ToolRun one = run_tool("zvquery", {"-l"});
    EXPECT_EQ(one.status, 0) << one;
    EXPECT_EQ(one.out, "demo/zvgreet 1.0.0\n");
    ToolOptions root;
    root.env = {};
    // Root without SUDO_UID has no istore of its own and names the user with -u. The run below
    // leaves it out and gets the hint about -s.
    EXPECT_EQ(run_tool("zvquery", {"-u", "1000", "-l"}, root).out, "demo/zvgreet 1.0.0\n");
    EXPECT_HAS(run_tool("zvquery", {"-l"}, root).err, "use -s for the system istore");
}

// Root asking about a user's istore reads the index file of that
// istore's index directory and nothing else its `current` link may name.
TEST_F(Tools, QueryListReadsOnlyAnIndexOfTheIstore)
{
    new_istore();
    merge({pack(greet())});
    write_file("/tmp/secret", "root::secret::hash\n", 0600);
    const std::string current = kIndex + "/current";
    // The name of the real index file, kept so that `current` can be put back after the loop.
    const std::string index_file = link_target(current);
    ASSERT_EQ(::mkfifo((kIndex + "/index-fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/tmp/secret", (kIndex + "/index-link").c_str()), 0);
    mkdirs(kIndex + "/index-dir");
    // From /zarvane/usr/index/1000 the four steps up lead to the root, so the second target is
    // /tmp/secret. The last one, `secret`, is a plain name as an index would have, but no such
    // file exists.
    const char *targets[] = {"/tmp/secret", "../../../../tmp/secret", "index-fifo", "index-link",
                             "index-dir", "secret"};
    // The FIFO target could block the tool, so the runs have a time limit.
    ToolOptions limited;
    limited.timeout = 20;
    for (const char *target : targets) {
        ::unlink(current.c_str());
        ASSERT_EQ(::symlink(target, current.c_str()), 0);
        ToolRun run = run_tool("zvquery", {"-l"}, limited);
        EXPECT_EQ(run.status, 1) << target << run;
        EXPECT_HAS(run.err, "[x] cannot read the index of the istore of uid 1000");
        // An error after part of the secret file had been printed would still give it away, so
        // stdout must be empty.
        EXPECT_EQ(run.out, "") << target;
    }

    // Nor through an index directory that is itself a link.
    ::unlink(current.c_str());
    ASSERT_EQ(::symlink(index_file.c_str(), current.c_str()), 0);
    // The real index is still readable once the link is right, so the refusals above were due to
    // the link and not to a damaged index.
    EXPECT_EQ(run_tool("zvquery", {"-l"}).out, "demo/zvgreet 1.0.0\n");
    mkdirs("/tmp/fake");
    ASSERT_EQ(::symlink("/tmp/secret", "/tmp/fake/index-x"), 0);
    // The chain is /zarvane/usr/index/1000 to /tmp/fake, `current` to index-x, and index-x to
    // /tmp/secret. The name in `current` looks harmless, so a check of that name alone would not
    // stop it.
    ASSERT_EQ(::symlink("index-x", "/tmp/fake/current"), 0);
    ASSERT_EQ(::rename(kIndex.c_str(), "/zarvane/usr/index/saved"), 0);
    ASSERT_EQ(::symlink("/tmp/fake", kIndex.c_str()), 0);
    ToolRun through = run_tool("zvquery", {"-l"}, limited);
    EXPECT_EQ(through.status, 1) << through;
    EXPECT_HAS(through.err, "[x] cannot read the index of the istore of uid 1000");
    EXPECT_EQ(through.out, "");
}

// The names of a user's index reach root's terminal: each package stays
// one line of plain text, its control bytes and backslashes escaped, and
// the JSON keeps the bytes.
TEST_F(Tools, QueryListWritesEachPackageOnOneCleanLine)
{
    new_istore();
    // One index line in the form REPO::NAME::VERSION, written by hand because no package could be
    // built with this version. The name contains an escape sequence that clears a terminal, and
    // the version contains a real backslash followed by x41.
    write_file(kIndex + "/index-by-hand", "core::a\033[2Jb::1.0\\x41\n", 0600);
    ::unlink((kIndex + "/current").c_str());
    ASSERT_EQ(::symlink("index-by-hand", (kIndex + "/current").c_str()), 0);
    ToolRun plain = run_tool("zvquery", {"-l"});
    EXPECT_EQ(plain.status, 0) << plain;
    // The escape byte is printed as \x1b and the backslash as \x5c. Because backslashes are
    // escaped too, the version's own text \x41 comes out as \x5cx41 and cannot be confused with an
    // escaped byte.
    EXPECT_EQ(plain.out, "core/a\\x1b[2Jb 1.0\\x5cx41\n");
    ToolRun json = run_tool("zvquery", {"--json", "-l"});
    EXPECT_EQ(json.status, 0) << json;
    EXPECT_HAS(json.out, "\"name\": \"a\\u001b[2Jb\"");
    EXPECT_HAS(json.out, "\"version\": \"1.0\\\\x41\"");
}

TEST_F(Tools, QueryNamesTheOwnerOfALink)
{
    new_istore();
    merge({pack(greet()), pack(hello())});
    ToolRun owner = run_tool("zvquery", {"-o", kLinks + "/bin/zvhello"});
    EXPECT_EQ(owner.status, 0) << owner;
    EXPECT_EQ(owner.out, "demo/zvhello 1.0.0\n");
    ToolOptions in_links;
    // A relative path is resolved from the current directory, here the links tree itself.
    in_links.cwd = kLinks;
    EXPECT_EQ(run_tool("zvquery", {"--owner", "share/zvgreet/greeting"}, in_links).out,
              "demo/zvgreet 1.0.0\n");

    ASSERT_EQ(::symlink("/etc/passwd", (kLinks + "/bin/stray").c_str()), 0);
    // The text begins with the store's path, but the five steps up from .../1000/demo reach the
    // root and then /etc/passwd. Comparing the start of the target alone would take it for a file
    // of the store.
    ASSERT_EQ(::symlink((kStore + "/demo/../../../../../etc/passwd").c_str(),
                        (kLinks + "/bin/climb").c_str()),
              0);
    struct Case {
        std::string path;
        std::string message;
    };
    // The first path is a directory and not a link; `nothing` does not exist, and there the
    // system's own error text is passed on.
    const Case cases[] = {
        {kLinks + "/bin", "is not a link of the links tree"},
        {kLinks + "/bin/stray", "is not a link into the store of the istore of uid 1000"},
        {kLinks + "/bin/climb", "is not a link into the store"},
        {kLinks + "/bin/nothing", "No such file or directory"},
    };
    for (const Case &c : cases) {
        ToolRun run = run_tool("zvquery", {"-o", c.path});
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_HAS(run.err, c.message);
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(Tools, QueryShowsAPackageFile)
{
    // No istore is created in this test: showing a package file needs the archive and nothing from
    // /zarvane.
    ToolRun info = run_tool("zvquery", {"-i", pack(hello())});
    EXPECT_EQ(info.status, 0) << info;
    EXPECT_HAS(info.out, "zvhello");
    EXPECT_HAS(info.out, "zvgreet");
    EXPECT_HAS(info.out, "test package zvhello");

    write_archive("/tmp/pkgs/bare.tar.gz", {file_member("x/files/a", "a")});
    write_file("/tmp/pkgs/text.tar.gz", "plain text");
    write_archive("/tmp/pkgs/huge.tar.gz",
                  {file_member("manifest.zvpm.cfg", manifest_of_size((1 << 20) + 1))});
    ASSERT_EQ(::mkfifo("/tmp/pkgs/fifo.tar.gz", 0644), 0);
    struct Case {
        std::string path;
        std::string message;
    };
    // Each way of being unusable has its own message, so that a missing file, a file of another
    // kind and an archive without a manifest can be told apart.
    const Case cases[] = {
        {"/tmp/pkgs/bare.tar.gz", "holds no manifest.zvpm.cfg"},
        {"/tmp/pkgs/text.tar.gz", "cannot be opened as a gzip-compressed tar archive"},
        {"/tmp/pkgs/none.tar.gz", "does not exist"},
        {"/tmp/pkgs/huge.tar.gz", "has a manifest larger than 1 MiB"},
        // Opened without waiting for a writer, and refused.
        {"/tmp/pkgs/fifo.tar.gz", "is not a regular file"},
    };
    for (const Case &c : cases) {
        ToolRun run = run_tool("zvquery", {"-i", c.path});
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_HAS(run.err, "[x] " + c.path + " " + c.message);
    }
    // Reading a manifest leaves nothing behind in /tmp.
    for (const std::string &name : list_dir("/tmp"))
        EXPECT_EQ(name.rfind("zvpkg_manifest_", 0), std::string::npos) << name;
}

} // namespace

// ------------------------------------------------------------------------
// Hidden files in a package

// A package holding a hidden file goes through every change of the user
// and the system istore, and leaves nothing behind (no package directory,
// no old or stage directory) that would stop the next run.
TEST_F(Tools, HiddenFilesOfAPackageGoThroughEveryChange)
{
    // Has an empty hidden file in a directory of its own, and a program, so that each version also
    // has a link to look for.
    auto dot = [](const std::string &version) {
        return PackageSource{"zvdot", version, "demo", "",
                             {{"usr/share/doc/dot/.keep", ""}, {"usr/bin/zvdot", "dot\n", 0755}}};
    };
    const std::string first = pack(dot("1.0.0")), second = pack(dot("1.1.0"));
    const std::string other = pack(greet());
    // The paths to look at for each istore: those of the user istore end in the uid, while the
    // system istore has just one of each.
    struct Istore {
        const char *tool;
        std::string old, stage, store, links;
    };
    const Istore istores[] = {
        {"zvpkg", "/zarvane/usr/old/1000", "/zarvane/usr/stage/1000", kStore, kLinks},
        {"zvsys", "/zarvane/sys/old", "/zarvane/sys/stage", "/zarvane/sys/store", "/zarvane/sys/links"},
    };
    new_istore();
    for (const Istore &is : istores) {
        SCOPED_TRACE(is.tool);
        auto left_over = [&] { return exists(is.old) || exists(is.stage); };
        // The sequence merges 1.0.0, updates to 1.1.0, adds zvgreet, removes zvdot and merges
        // 1.0.0 again. The last step depends on the removal: a package directory kept alive by a
        // forgotten hidden file would stand in its way.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"-f", first}, {"-u", second}, {"-f", other},
              {"-x", "zvdot"}, {"-f", first}}) {
            ToolRun run = run_tool(is.tool, args);
            ASSERT_EQ(run.status, 0) << args[0] << run;
            EXPECT_FALSE(left_over()) << args[0];
        }
        // The path says 1.0.0, because the last change in the sequence merged the first archive
        // again.
        EXPECT_TRUE(exists(is.store + "/demo/zvdot/zvdot-1.0.0/usr/share/doc/dot/.keep"));
        EXPECT_TRUE(is_symlink(is.links + "/bin/zvdot"));
        ASSERT_EQ(run_tool(is.tool, {"-x", "zvdot", "zvgreet"}).status, 0);
        // Both packages are gone and with them their directories; the repository's directory
        // stays, empty.
        EXPECT_EQ(list_dir(is.store + "/demo"), std::vector<std::string>{});
    }

    merge({first});
    // The sync and the backup walk the store as well, so they are run with the hidden file in
    // place.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-s", "1000"}, {"-b", "1000", "/tmp/dot.tar.gz"}}) {
        ToolRun run = run_tool("zvstore", args);
        ASSERT_EQ(run.status, 0) << args[0] << run;
    }
    std::vector<std::string> names = names_of(read_archive("/tmp/dot.tar.gz").members);
    EXPECT_NE(std::find(names.begin(), names.end(),
                        "1000/store/demo/zvdot/zvdot-1.0.0/usr/share/doc/dot/.keep"),
              names.end());
    ToolRun removed = run_tool("zvstore", {"-x", "1000"});
    ASSERT_EQ(removed.status, 0) << removed;
    for (const std::string &dir : {kIndex, kStore, kLinks})
        EXPECT_FALSE(exists(dir)) << dir;
    // A new istore under the same uid shows that the deletion left nothing that blocks its
    // creation.
    new_istore();
    merge({first});
    EXPECT_EQ(listed(), "demo/zvdot 1.0.0\n");
}

// ------------------------------------------------------------------------
// A relink that fails after the commit

// The number of symbolic links below `root`.
static int links_below(const std::string &root)
{
    int n = 0;
    // tree() writes a link as "name -> target", so the arrow tells links from files and
    // directories.
    for (const std::string &entry : tree(root))
        n += entry.find(" -> ") != std::string::npos;
    return n;
}

// Merging B after A on a /zarvane of every inode count in a range: the
// merge either fails and changes nothing, or succeeds with every link, or
// says that it is committed with its links incomplete, exits 1, and
// 'zvstore -s' repairs the links once there is room (and fails while
// there is none). It never reports success with links missing.
TEST_F(Tools, MergeOnTooFewInodesNeverLosesLinksQuietly)
{
    PackageSource a{"zva", "1.0.0", "demo", "", {}}, b{"zvb", "1.0.0", "demo", "", {}};
    // Twenty links for A and thirty for B, so the links tree of uid 1000 holds 20 before the merge
    // and 50 after a complete one. The checks below use these two numbers.
    for (int i = 0; i < 20; ++i)
        a.files.push_back({"usr/share/zva/" + std::to_string(i), "a"});
    for (int i = 0; i < 30; ++i)
        b.files.push_back({"usr/share/zvb/" + std::to_string(i), "b"});
    const std::string pkg_a = pack(a), pkg_b = pack(b);
    int failed = 0, committed_incomplete = 0, whole = 0;
    // 81 file systems, from 100 to 260 inodes in steps of 2, so that the shortage strikes at
    // different points of the merge.
    for (int inodes = 100; inodes <= 260; inodes += 2) {
        SCOPED_TRACE("nr_inodes=" + std::to_string(inodes));
        // Takes the previous round's file system away together with its contents. Each round
        // starts from an empty /zarvane with its own inode limit.
        ASSERT_EQ(::umount2("/zarvane", MNT_DETACH), 0);
        mount_tmpfs("/zarvane", "nr_inodes=" + std::to_string(inodes) + ",mode=0755");
        // With too few inodes even for the istore and A, there is no starting state to test, so
        // the round is skipped and counted nowhere.
        if (run_tool("zvstore", {"-n", "1000"}).status != 0 || zvpkg({"-f", pkg_a}).status != 0 ||
            links_below(kLinks) != 20)
            continue;
        ToolRun run = zvpkg({"-f", pkg_b});
        if (run.status == 0) {
            ++whole;
            EXPECT_EQ(links_below(kLinks), 50) << run;
            continue;
        }
        ASSERT_EQ(run.status, 1) << run;
        // The words "is committed" separate the two kinds of failure. Without them the istore must
        // be as it was: 20 links, and A alone in the list.
        if (!contains(run.err, "is committed")) {
            ++failed;
            EXPECT_EQ(links_below(kLinks), 20) << run;
            EXPECT_EQ(listed(), "demo/zva 1.0.0\n");
            continue;
        }
        ++committed_incomplete;
        EXPECT_LACKS(run.err, "Nothing was changed");
        EXPECT_HAS(run.err, "The change to the istore of uid 1000 is committed, but its links are "
                            "incomplete; 'zvstore -s 1000' repairs them once space is free");
        EXPECT_LT(links_below(kLinks), 50);
        // The index already lists B although links are missing: the commit stands, and what
        // remains to be done is repairing the links.
        EXPECT_HAS(listed(), "demo/zvb 1.0.0\n");
        // With no old or stage directory left over, the later sync has no interrupted commit to
        // recover; it works from the committed store.
        EXPECT_FALSE(exists("/zarvane/usr/old/1000"));
        EXPECT_FALSE(exists("/zarvane/usr/stage/1000"));
        // Nothing has been freed yet, so the sync runs into the same shortage and has to say so
        // instead of reporting "Synced".
        ToolRun cramped = run_tool("zvstore", {"-s", "1000"});
        EXPECT_EQ(cramped.status, 1) << cramped;
        EXPECT_LACKS(cramped.out, "Synced");
        // A remount raises the inode limit in place and keeps the files, so the repair works on
        // the very istore that the failed relink left.
        ASSERT_EQ(::mount(nullptr, "/zarvane", nullptr, MS_REMOUNT, "nr_inodes=10000"), 0);
        ToolRun repaired = run_tool("zvstore", {"-s", "1000"});
        EXPECT_EQ(repaired.status, 0) << repaired;
        EXPECT_EQ(links_below(kLinks), 50);
    }
    // Each outcome must occur at least once, or the test would pass without having seen it. If the
    // tools come to need more or fewer inodes, the range above has to be moved to fit.
    EXPECT_GT(failed, 0);
    EXPECT_GT(committed_incomplete, 0);
    EXPECT_GT(whole, 0);
}

// ------------------------------------------------------------------------
// A backup killed half way

// The open descriptors of process `pid` that lead into `dir`.
static bool has_file_open_in(pid_t pid, const std::string &dir)
{
    // /proc/PID/fd has one link for each open descriptor. Looking there finds a file that has no
    // name in the directory, which a listing of the directory would miss.
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string &fd : list_dir(fds)) {
        char target[4096];
        // readlink() adds no terminator, so the string below is built from the returned length.
        ssize_t n = ::readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
        // A descriptor may be closed between the listing and this call; readlink() then fails and
        // the entry is passed over. The slash after `dir` keeps /tmp/out from matching a path such
        // as /tmp/output/x.
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(dir + "/", 0) == 0)
            return true;
    }
    return false;
}

TEST_F(Tools, KilledBackupLeavesNothingAtItsName)
{
    new_istore();
    // Data that gzip cannot shrink keeps the backup busy for a while.
    std::string noise(32 << 20, '\0');
    // The start value of this xorshift generator must not be 0: shifts and exclusive ors of zero
    // give zero, and the data would then compress to almost nothing.
    uint64_t state = 88172645463325252ull;
    // 32 MiB is a multiple of 8, so the last copy of 8 bytes ends exactly at the end of the
    // string.
    for (size_t i = 0; i < noise.size(); i += 8) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        std::memcpy(&noise[i], &state, 8);
    }
    write_file(kStore + "/noise", noise);
    mkdirs("/tmp/out");

    std::string tool = tool_path("zvstore");
    // Started by hand, because run_tool() hands back the finished run with its exit status, while
    // here the process is needed while it still works.
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // execv() takes pointers to non-const characters but does not change them, hence the
        // casts; the list must end with a null pointer. If the exec fails, _exit(127) ends the
        // child without running the test program's own exit handlers.
        char *argv[] = {const_cast<char *>("zvstore"), const_cast<char *>("-b"),
                        const_cast<char *>("1000"), const_cast<char *>("/tmp/out/part.tgz"), nullptr};
        ::execv(tool.c_str(), argv);
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Killed while it writes: its file in /tmp/out is open, the name free.
    bool writing = false;
    int status = 0;
    // waitpid() with WNOHANG gives 0 as long as the child runs, so the loop ends either when the
    // open file is seen or when the child has finished. In the second case `writing` stays false
    // and the next line reports that the backup was too quick.
    while (!writing && ::waitpid(pid, &status, WNOHANG) == 0)
        writing = has_file_open_in(pid, "/tmp/out");
    ASSERT_TRUE(writing) << "the backup ended before it could be killed";
    EXPECT_FALSE(exists("/tmp/out/part.tgz"));
    // SIGKILL cannot be caught, so no code of zvstore runs to tidy up. That the directory is empty
    // afterwards must follow from how the file was opened.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Waits for the end of the process, by which time its descriptors are closed, so the listing
    // below sees the final state.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(list_dir("/tmp/out"), std::vector<std::string>{});

    // After the kill the name is still free: the same command succeeds and leaves exactly one
    // file.
    ToolRun whole = run_tool("zvstore", {"-b", "1000", "/tmp/out/part.tgz"});
    ASSERT_EQ(whole.status, 0) << whole;
    EXPECT_EQ(list_dir("/tmp/out"), std::vector<std::string>{"part.tgz"});
    EXPECT_EQ(mode_of("/tmp/out/part.tgz"), 0600u);
    EXPECT_TRUE(read_archive("/tmp/out/part.tgz").clean_end);
}

// ------------------------------------------------------------------------
// A package 2,000 directories deep

// Lowers the soft limits of open descriptors and stack size for this
// process and the tools it starts, for the scope of the object.
class LowLimits {
public:
    // Reads the current limits and lowers only the soft values. The hard limits stay as they are,
    // which is what lets the destructor raise the soft ones again without special rights.
    LowLimits(rlim_t files, rlim_t stack)
    {
        ::getrlimit(RLIMIT_NOFILE, &files_);
        ::getrlimit(RLIMIT_STACK, &stack_);
        struct rlimit f = files_, s = stack_;
        f.rlim_cur = files;
        s.rlim_cur = stack;
        // Both limits have to be set for ok() to be true. The constructor cannot use gtest's fatal
        // assertions, so the test asks for ok() right after making the object.
        ok_ = ::setrlimit(RLIMIT_NOFILE, &f) == 0 && ::setrlimit(RLIMIT_STACK, &s) == 0;
    }
    // Runs on every way out of the scope, also when a fatal assertion returns early, so later
    // tests in this process do not inherit the low limits.
    ~LowLimits()
    {
        ::setrlimit(RLIMIT_NOFILE, &files_);
        ::setrlimit(RLIMIT_STACK, &stack_);
    }
    bool ok() const { return ok_; }

private:
    // The limits as found, both soft and hard, kept for the destructor.
    struct rlimit files_, stack_;
    bool ok_ = false;
};

TEST_F(Tools, PackageTwoThousandDirectoriesDeepGoesThroughEveryOperation)
{
    // 2,000 times "d/" makes 4,000 characters. With the store's path in front and "f" at the end
    // the file below has a path of 4,054 characters, just under the 4,096 that Linux allows in one
    // call, so the test can still open it by its full name.
    std::string chain;
    for (int i = 0; i < 2000; ++i)
        chain += "d/";
    // Writes the archive directly, with the manifest and the one deep file as its members. The
    // directories in between are not listed, so the installer has to create them. The file holds
    // the version as its text, which shows later which version is in place.
    auto deep = [&](const std::string &version) {
        std::string archive = "/tmp/pkgs/zvdeep-" + version + ".tar.gz";
        write_archive(archive, {file_member("manifest.zvpm.cfg",
                                            "PKG_NAME = \"zvdeep\";\nPKG_VER = \"" + version +
                                                "\";\nPKG_REPO = \"demo\";\nPKG_DESC = \"deep\";\n"),
                                file_member("zvdeep-" + version + "/files/usr/" + chain + "f",
                                            version)});
        return archive;
    };
    const std::string first = deep("1.0.0"), second = deep("1.1.0"), other = pack(greet());
    new_istore();
    // 256 descriptors cannot cover 2,000 levels, so a walk that keeps one open for each level
    // fails. With 8 MiB of stack a recursion has about 4,194 bytes a level, so a path buffer of
    // 4,096 bytes in each frame would nearly use it up.
    LowLimits limits(256, 8 << 20);
    ASSERT_TRUE(limits.ok());

    ToolRun merged = zvpkg({"-f", first, other});
    ASSERT_EQ(merged.status, 0) << merged;
    ToolRun updated = zvpkg({"-u", second});
    ASSERT_EQ(updated.status, 0) << updated;
    // The path below the store, without its root, so that it can be checked in the live store as
    // well as in the restored copy.
    const std::string file = "demo/zvdeep/zvdeep-1.1.0/usr/" + chain + "f";
    EXPECT_EQ(read_file(kStore + "/" + file), "1.1.0");
    EXPECT_EQ(link_target(kLinks + "/" + chain + "f"), kStore + "/" + file);
    ToolRun synced = run_tool("zvstore", {"-s", "1000"});
    ASSERT_EQ(synced.status, 0) << synced;
    // The sync builds the links anew from the store, so it has to go down the whole chain once
    // more and arrive at the same target.
    EXPECT_EQ(link_target(kLinks + "/" + chain + "f"), kStore + "/" + file);

    ToolRun backup = run_tool("zvstore", {"-b", "1000", "/tmp/deep.tgz"});
    ASSERT_EQ(backup.status, 0) << backup;
    // Called in this process, which is under the lowered limits too, so restoring is held to the
    // same bounds as the tools. The copy lands below /zarvane/back/x with the uid and the tree as
    // the archive names them.
    ASSERT_EQ(zv_restore_istore("/tmp/deep.tgz", "/zarvane/back", "x"), 0);
    EXPECT_EQ(read_file("/zarvane/back/x/1000/store/" + file), "1.1.0");

    ToolRun removed = zvpkg({"-x", "zvdeep"});
    ASSERT_EQ(removed.status, 0) << removed;
    // The removal has to take out 2,000 nested directories. The listing below shows that zvgreet,
    // merged in the same run, is untouched by it.
    EXPECT_FALSE(exists(kStore + "/demo/zvdeep"));
    EXPECT_FALSE(exists(kLinks + "/" + chain + "f"));
    EXPECT_EQ(listed(), "demo/zvgreet 1.0.0\n");
}
