// zvquery's questions about merged packages: their files, their manifest,
// their verification against the records, and the JSON form of each
// answer, read back with python3's json module.
#include <gtest/gtest.h>
#include <cstdlib>
#include <functional>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/package_helpers.h"
#include "support/sandbox.h"
#include "support/tools_helpers.h"
#include "support/txn_helpers.h"
#include "istoreutils/install_record.h"
#include "base/unique_fd.h"

using namespace zvtest;

namespace {

// These paths hold for uid 1000 in the user scope, the istore that SetUp creates with "-n 1000".
// The version directory is "tool-1.2.3" although the package is 1.2.3-rc1, because the prerelease
// is no part of the directory name.
const std::string kLinks = "/zarvane/usr/links/1000";
const std::string kStore = "/zarvane/usr/store/1000";
const std::string kVdir = kStore + "/core/tool/tool-1.2.3";

class Query : public testing::Test {
protected:
    void SetUp() override
    {
        keep_build_dir_visible();
        ASSERT_EQ(run_tool("zvstore", {"-n", "1000"}).status, 0);
        // Nested directories, a hidden entry, a symbolic link and an
        // executable.
        const std::string manifest = manifest_text(
            "tool", "1.2.3-rc1", "core",
            "PKG_DESC = \"Says hello\";\nPKG_MAINT = \"Ann\";\n"
            "PKG_DEPS = ( { PKG_NAME = \"base\"; PKG_VER = \"1.0.0\"; } );\n");
        // The contents are chosen for the totals checked later: 20 + 5 + 6 + 4 = 35 bytes in four
        // regular files, and five files once the symbolic link is counted. Only usr and usr/bin
        // are directory members; usr/share and the levels below it exist merely as parents of
        // files.
        write_package("/tmp/tool.tar.gz",
                      {file_member("manifest.zvpm.cfg", manifest),
                       dir_member("tool-1.2.3/files/usr", 0755),
                       dir_member("tool-1.2.3/files/usr/bin", 0755),
                       file_member("tool-1.2.3/files/usr/bin/tool", "#!/bin/sh\necho tool\n", 0755),
                       file_member("tool-1.2.3/files/usr/share/tool/deep/data.txt", "data\n"),
                       file_member("tool-1.2.3/files/usr/share/tool/.hidden", "secret", 0600),
                       link_member("tool-1.2.3/files/usr/bin/t", "tool"),
                       file_member("tool-1.2.3/files/etc/tool.conf", "x=1\n")});
        write_package("/tmp/base.tar.gz", {manifest_member("base", "1.0.0", "core"),
                                           file_member("base-1.0.0/files/usr/bin/base", "b")});
        // Both archives are merged by one call, with the dependency "base" given before the
        // package that names it.
        ToolRun merged = run_tool("zvpkg", {"-f", "/tmp/base.tar.gz", "/tmp/tool.tar.gz"});
        ASSERT_EQ(merged.status, 0) << merged;
    }

    static ToolRun query(const std::vector<std::string> &args) { return run_tool("zvquery", args); }

    // Runs zvquery with --json and a python3 summary of the document it
    // printed (`script` reads it as `d`).
    static ToolRun json_summary(const std::vector<std::string> &args, const std::string &script)
    {
        std::vector<std::string> with = args;
        with.push_back("--json");
        // Only standard output goes into the file for python3, so messages on standard error
        // cannot spoil the document.
        ToolRun run = query(with);
        write_file("/tmp/answer.json", run.out);
        ToolRun py = run_program("/usr/bin/python3", "python3",
                                 {"-c", "import json,sys\nd=json.load(open('/tmp/answer.json'))\n" +
                                            script});
        // A document that is no valid JSON, a missing key or a failed assert in `script` ends
        // python3 with a non-zero status and is caught here.
        EXPECT_EQ(py.status, 0) << py << "\n" << run;
        // The caller gets the output of python3 but the exit status of zvquery, so one ToolRun
        // carries both things it wants to compare.
        py.status = run.status;
        return py;
    }
};

} // namespace

// Each question in plain text and as JSON, on the same fixture.
TEST_F(Query, FilesInfoAndVerificationInTextAndJson)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
        std::string script; // prints the JSON answer's summary, which must equal `text`
    };
    // The links drop the leading "usr/" of the payload, so usr/bin/tool is published as bin/tool,
    // while etc/tool.conf keeps its path. The hidden entry has no line here, although -I counts it
    // among the files and their bytes.
    const std::string files = kLinks + "/bin/t\n" + kLinks + "/bin/tool\n" + kLinks + "/etc/tool.conf\n" + kLinks +
                              "/share/tool/deep/data.txt\n";
    // The -I answer shows the version with its prerelease, 1.2.3-rc1, while -l shows 1.2.3. An
    // intact istore makes -k print nothing, so its scripts only assert and print nothing either,
    // and both sides compare equal to "". A field that the manifest lacks is "-" or "none" in text
    // and null in JSON.
    const std::vector<Case> cases = {
        {{"-L", "tool"}, 0, files, "for f in d['files']: print(f['path'])"},
        {{"-L", "core/tool"}, 0, files, "for f in d['files']: print(f['path'])"},
        {{"-I", "tool"},
         0,
         "Repository:  core\nName:        tool\nVersion:     1.2.3-rc1\n"
         "Description: Says hello\nMaintainer:  Ann\nCopyright:   -\nDepends:     base 1.0.0\n"
         "Conflicts:   none\nSize:        35 bytes\nFiles:       5\n",
         "print('Repository:  ' + d['repo']); print('Name:        ' + d['name'])\n"
         "print('Version:     ' + d['version']); print('Description: ' + d['description'])\n"
         "print('Maintainer:  ' + d['maintainer']); print('Copyright:   -' if d['copyright'] is None else '')\n"
         "print('Depends:     ' + ', '.join(x['name'] + ' ' + x['version'] for x in d['depends']))\n"
         "print('Conflicts:   none' if d['conflicts'] is None else '')\n"
         "print('Size:        %d bytes' % d['size']); print('Files:       %d' % d['files'])"},
        {{"-k"}, 0, "", "assert d['intact'] and len(d['packages']) == 2"},
        {{"-k", "tool", "core/base"}, 0, "",
         "assert [p['name'] for p in d['packages']] == ['tool', 'base']"},
        {{"-l"}, 0, "core/base 1.0.0\ncore/tool 1.2.3\n",
         "for p in d['packages']: print(p['repo'] + '/' + p['name'] + ' ' + p['version'])"},
        {{"-i", "/tmp/base.tar.gz"}, 0, "", "assert d['name'] == 'base' and d['depends'] is None"},
    };
    for (const Case &c : cases) {
        std::string what;
        for (const std::string &a : c.args)
            what += a + " ";
        SCOPED_TRACE(what);
        ToolRun text = query(c.args);
        EXPECT_EQ(text.status, c.status) << text;
        // For -i the expected text describes only its script, which prints nothing; the plain
        // answer is checked by its status alone.
        if (c.args[0] != "-i") {
            EXPECT_EQ(text.out, c.text);
        }
        ToolRun json = json_summary(c.args, c.script);
        EXPECT_EQ(json.status, c.status);
        EXPECT_EQ(json.out, c.text);
    }
}

// One kind of damage at a time, repaired by merging the package again.
TEST_F(Query, VerificationReportsEachKindOfDamage)
{
    // The damage is a callable so that it is done when its turn comes, not when the table is
    // built. A failed ASSERT inside it leaves only the callable, and the comparisons that follow
    // then report the case.
    struct Case {
        const char *what;
        std::function<void()> damage;
        std::string line;    // the one difference, plain
        std::string problem; // its JSON problem
    };
    const std::string tool = kVdir + "/usr/bin/tool", data = kVdir + "/usr/share/tool/deep/data.txt";
    // Each case must cause exactly one difference, because the output is compared whole. "DATA\n"
    // has the same five bytes of length as "data\n", so neither size nor mode gives it away and
    // only the digest can. Truncating to 2 bytes changes the content too, yet only the size is
    // reported.
    const std::vector<Case> cases = {
        {"removed", [&] { ASSERT_EQ(::unlink(data.c_str()), 0); }, data + ": missing", "missing"},
        {"truncated", [&] { ASSERT_EQ(::truncate(data.c_str(), 2), 0); },
         data + ": size changed (recorded 5, found 2)", "size"},
        {"same size", [&] { write_file(data, "DATA\n"); }, data + ": content changed", "content"},
        {"chmod", [&] { ASSERT_EQ(::chmod(tool.c_str(), 0700), 0); },
         tool + ": mode changed (recorded 0755, found 0700)", "mode"},
        {"replaced by a link",
         [&] {
             ASSERT_EQ(::unlink(data.c_str()), 0);
             // The target is an existing regular file, so a check that followed the link would not
             // see a change of type.
             ASSERT_EQ(::symlink("/etc/passwd", data.c_str()), 0);
         },
         data + ": type changed (recorded file, found symbolic link)", "type"},
        {"directory replaced by a link",
         [&] {
             // The removed directory holds only data.txt and was itself no member of the archive,
             // so the file below it is the single thing reported. The check has to look at each
             // directory on the path, not just at its last component.
             ASSERT_EQ(std::system(("rm -r " + kVdir + "/usr/share/tool/deep").c_str()), 0);
             ASSERT_EQ(::symlink("/etc", (kVdir + "/usr/share/tool/deep").c_str()), 0);
         },
         data + ": type changed (a directory on its path is gone, or is now a symbolic link or a "
                "file)",
         "type"},
        {"FIFO", [&] {
             ASSERT_EQ(::unlink(data.c_str()), 0);
             // Opening a FIFO for reading normally waits for a writer, so the type must be settled
             // before any content is read; otherwise this case would hang.
             ASSERT_EQ(::mkfifo(data.c_str(), 0644), 0);
         },
         data + ": type changed (recorded file, found FIFO)", "type"},
        {"link removed", [&] { ASSERT_EQ(::unlink((kLinks + "/bin/tool").c_str()), 0); },
         kLinks + "/bin/tool: link missing", "link"},
        {"link retargeted",
         [&] {
             // From here the damage is in the published link; the package's own file stays as
             // recorded.
             ASSERT_EQ(::unlink((kLinks + "/bin/tool").c_str()), 0);
             ASSERT_EQ(::symlink("/tmp/evil", (kLinks + "/bin/tool").c_str()), 0);
         },
         kLinks + "/bin/tool: link points elsewhere (\"/tmp/evil\")", "link"},
        // Below the store in its text only: ".." climbs out of it.
        {"link retargeted out of the store through ..",
         [&] {
             ASSERT_EQ(::unlink((kLinks + "/bin/tool").c_str()), 0);
             // The target begins with the store's path, so comparing prefixes would accept it.
             // Resolved, it is /zarvane/usr/store/1001/core/tool, which lies in the store of
             // another uid.
             ASSERT_EQ(::symlink((kStore + "/../1001/core/tool").c_str(),
                                 (kLinks + "/bin/tool").c_str()),
                       0);
         },
         kLinks + "/bin/tool: link points elsewhere (\"" + kStore + "/../1001/core/tool\")",
         "link"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        ToolRun text = query({"-k", "tool"});
        EXPECT_EQ(text.status, 1) << text;
        EXPECT_EQ(text.out, c.line + "\n");
        // The plain run names only "tool", while this one asks about all merged packages. It
        // therefore also shows that damage to one package leaves "base" marked intact.
        ToolRun json = json_summary(
            {"-k"}, "assert not d['intact']\n"
                    "for p in d['packages']:\n"
                    "  assert p['intact'] == (p['name'] == 'base')\n"
                    "  for x in p['differences']: print(x['problem'] + ' ' + x['path'])");
        EXPECT_EQ(json.status, 1);
        // The path is the part of the plain line before the first ": ", so "P: size changed
        // (recorded 5, found 2)" becomes "size P". This relies on no path in the table containing
        // ": ".
        EXPECT_EQ(json.out, c.problem + " " + c.line.substr(0, c.line.find(": ")) + "\n");
        // A fresh istore for the next case (the hidden entry keeps the
        // package from being removed).
        ASSERT_EQ(std::system("rm -rf /zarvane/* /tmp/*.json"), 0);
        // SetUp is called by hand, so a failed ASSERT inside it only returns from SetUp. The
        // verification on the next line is what stops the test if the istore was not rebuilt.
        SetUp();
        ASSERT_EQ(query({"-k"}).status, 0) << "fresh after " << c.what;
    }
}

// A path that another package now publishes is not a difference.
TEST_F(Query, ALinkTakenOverByAnotherPackageIsNoDifference)
{
    const std::string link = kLinks + "/bin/tool";
    ASSERT_EQ(::unlink(link.c_str()), 0);
    // The new target is a file of "base" inside the same store. That separates this case from a
    // link to /tmp/evil, which counts as damage.
    ASSERT_EQ(::symlink((kStore + "/core/base/base-1.0.0/usr/bin/base").c_str(), link.c_str()), 0);
    ToolRun run = query({"-k", "tool"});
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.out, "");
}

TEST_F(Query, PackagesWithoutARecordAreReportedAndTheRestGoOn)
{
    // The record is a file beside the package directory, so removing it leaves the package itself
    // merged.
    ASSERT_EQ(::unlink((kStore + "/core/base-1.0.0::record").c_str()), 0);
    // The two failing names surround nothing that stops the run: both messages come in the order
    // of the arguments, "tool" is still checked and adds no output, and the exit status is 1 for
    // the whole run.
    ToolRun run = query({"-k", "base", "nosuch", "tool"});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "[x] core/base has no record of its files (it was merged before records were "
              "kept); remove it and merge it again to make one\n"
              "[x] nosuch is not merged in the istore of uid 1000\n");
    // Without names only merged packages are covered, so "nosuch" does not appear. A package
    // without a record is not intact and carries an error, while an intact one has a null error.
    ToolRun json = json_summary({"-k"}, "for p in d['packages']: print(p['name'], p['intact'], p['error'])");
    EXPECT_EQ(json.out, "base False no readable record\ntool True None\n");
    // Both answers need the record, so they fail although "base" is still merged.
    EXPECT_EQ(query({"-L", "base"}).status, 1);
    EXPECT_EQ(query({"-I", "base"}).status, 1);
    EXPECT_EQ(query({"-L", "nosuch"}).status, 1);
    // The repository part must match as well: "tool" is merged, but from "core".
    EXPECT_EQ(query({"-L", "other/tool"}).status, 1);

    // A name that two repositories hold must be given with its repository.
    mkdirs(kStore + "/extra/tool/tool-2.0.0");
    ToolRun two = query({"-L", "tool"});
    EXPECT_EQ(two.status, 1);
    EXPECT_NE(two.err.find("[x] tool is merged from several repositories ("), std::string::npos)
        << two;
    EXPECT_NE(two.err.find("; name one as REPO/NAME\n"), std::string::npos) << two;
    EXPECT_EQ(query({"-L", "core/tool"}).status, 0);
}

// Paths that are not UTF-8 keep their bytes in JSON, beside a readable form.
TEST_F(Query, PathsThatAreNotUtf8KeepTheirBytes)
{
    // Made by hand: the archive writer of the tests takes only UTF-8 names.
    zv_context ctx;
    // This is the live istore that SetUp created, so the tools see what is added through `ctx`.
    ASSERT_EQ(zv_init_live_context(&ctx, ZV_SCOPE_USR, 1000), 0);
    // The byte 0xe9 followed by a space is no valid UTF-8 sequence, and 0x01 is a control
    // character, so the name tests both kinds of escaping. The space also ends the hex escape in
    // the literal.
    const std::string name = "bin/caf\xe9 \x01";
    install_by_hand(ctx, "core", "odd", "1.0.0", {{name, "o"}});
    zv::RecordBuilder record;
    ASSERT_TRUE(record.begin_file() && record.file_data("o", 1));
    // The mode is read from the installed file, and the content and size given are those written
    // above, so the final verification finds no difference.
    ASSERT_TRUE(record.end_file(name.c_str(), mode_of(kStore + "/core/odd/odd-1.0.0/" + name), 1));
    zv_pkg pkg{};
    pkg.name = const_cast<char *>("odd");
    pkg.repo = const_cast<char *>("core");
    pkg.version = zv_pkgver(1, 0, 0);
    // The record is created relative to this descriptor of the repository directory, under the
    // name of the version directory, "odd-1.0.0".
    zv::UniqueFd repo(::open((kStore + "/core").c_str(), O_PATH | O_DIRECTORY));
    ASSERT_TRUE(record.write(repo.get(), "odd-1.0.0", pkg));
    // In plain text the two odd bytes appear as the visible escapes \xe9 and \x01; the doubled
    // backslashes are only for the C++ literal.
    EXPECT_EQ(query({"-L", "odd"}).out, kLinks + "/bin/caf\\xe9 \\x01\n");
    // ascii() keeps the printed form independent of the locale. The readable path has U+FFFD in
    // place of the invalid byte, so it cannot name the file again; decoding path_hex gives back
    // the exact bytes.
    ToolRun json = json_summary(
        {"-L", "odd"}, "f = d['files'][0]\nprint(ascii(f['path']))\n"
                       "print(bytes.fromhex(f['path_hex']) == b'" + kLinks + "/bin/caf\\xe9 \\x01')");
    EXPECT_EQ(json.out, "'" + kLinks + "/bin/caf\\ufffd \\x01'\nTrue\n");
    EXPECT_EQ(query({"-k", "odd"}).status, 0);
}

TEST_F(Query, UsageOfTheNewQuestions)
{
    // Wrong usage exits with 2, apart from the 1 for a question that failed. -L takes exactly one
    // name, -k and -l exclude each other, and -o has no JSON form.
    EXPECT_EQ(query({"-L"}).status, 2);
    EXPECT_EQ(query({"-L", "tool", "extra"}).status, 2);
    EXPECT_EQ(query({"-k", "-l"}).status, 2);
    EXPECT_EQ(query({"-o", kLinks + "/bin/tool", "--json"}).status, 2);
    ToolRun help = query({"-h"});
    for (const char *option : {"-L --files", "-I --package-info", "-k --verify", "--json"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}
