// zvbench: our operations side by side with the tools that users would
// otherwise reach for, on the same data, printed as one table.
//
// Each comparison runs its two sides alternately, A B A B ..., after one
// warm-up pair. Both sides are whole processes started the same way; our
// side is this executable re-executed as a runner that also reports the
// operation's own time. Whatever a run leaves behind is cleared before
// the next one, outside the timing. All data lives on tmpfs, so the page
// cache is the same for both sides: everything is in it.
//
// Run through scripts/bench.sh (make bench), which provides the private
// /zarvane and /tmp; the executable refuses to run without them.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <sys/statfs.h>
#include <unistd.h>

#include "bench.h"
#include "zarvane.h"

#ifndef TMPFS_MAGIC
#define TMPFS_MAGIC 0x01021994
#endif

namespace bench {
namespace {

constexpr const char *kBsdtar = "/usr/bin/bsdtar";
constexpr const char *kCp = "/usr/bin/cp";
constexpr const char *kFind = "/usr/bin/find";

struct Side {
    std::function<void()> reset; // untimed, before every run of this side
    std::vector<std::string> argv;
};

struct Row {
    std::string op;
    std::string data;
    std::string tool;
    double target = 0; // 0: reported only
    std::vector<double> ours_inner, ours_proc, theirs;
    long max_hwm_kb = 0;
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }

std::vector<Row> g_rows;

const Row &compare(const std::string &op, const std::string &data, const std::string &tool,
                   double target, int pairs, const Side &ours, const Side &theirs)
{
    Row row{op, data, tool, target, {}, {}, {}, 0};
    std::fprintf(stderr, "  %-24s %-26s", op.c_str(), data.c_str());
    for (int i = 0; i <= pairs; ++i) { // run 0 is the warm-up
        if (ours.reset)
            ours.reset();
        RunResult a = run_process(ours.argv);
        if (theirs.reset)
            theirs.reset();
        RunResult b = run_process(theirs.argv);
        if (i == 0)
            continue;
        row.ours_inner.push_back(ms(a.inner_ns));
        row.ours_proc.push_back(ms(a.wall_ns));
        row.theirs.push_back(ms(b.wall_ns));
        row.max_hwm_kb = std::max(row.max_hwm_kb, a.hwm_kb);
    }
    std::fprintf(stderr, " ours %9.2f ms  theirs %9.2f ms\n", median(row.ours_proc),
                 median(row.theirs));
    g_rows.push_back(row);
    return g_rows.back();
}

// Runs our side alone (no tool does the same work).
std::vector<double> solo(int runs, const Side &ours)
{
    std::vector<double> inner;
    for (int i = 0; i <= runs; ++i) {
        if (ours.reset)
            ours.reset();
        RunResult r = run_process(ours.argv);
        if (i > 0)
            inner.push_back(ms(r.inner_ns));
    }
    return inner;
}

std::vector<std::string> self(std::initializer_list<std::string> args)
{
    std::vector<std::string> v = {self_path(), "--op"};
    v.insert(v.end(), args);
    return v;
}

std::string work(const char *name) { return std::string(kWorkDir) + "/" + name; }

void fresh_dir(const std::string &path)
{
    remove_tree(path.c_str());
    make_dir(path.c_str());
}

std::string with_commas(std::size_t n)
{
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

// --- the comparisons ----------------------------------------------------

struct Growth {
    std::size_t files;
    double stage_ms, commit_ms, relink_ms;
};
std::vector<Growth> g_growth;

struct Memory {
    std::string data;
    long maxrss_kb, hwm_kb;
};
std::vector<Memory> g_memory;

void bench_install(const std::vector<Package> &packages)
{
    for (const Package &pkg : packages) {
        std::string data = with_commas(pkg.files) + " files, " +
                           std::to_string((pkg.bytes + 500000) / 1000000) + " MB";
        Side ours{[&pkg] {
                      // The package and its links go again, so that each run
                      // installs it anew into the same istore.
                      std::string links = kLiveLinks;
                      remove_tree((std::string(kLiveStore) + "/main").c_str());
                      for (const char *dir : {"/lib/", "/share/", "/etc/"})
                          remove_tree((links + dir + pkg.name).c_str());
                      for (std::size_t i = 0; i < pkg.files; i += 20)
                          ::unlink((links + "/bin/" + pkg.name + "-tool" + std::to_string(i))
                                       .c_str());
                  },
                  self({"install", pkg.path})};
        std::string dest = work("bsdtar-x");
        Side theirs{[dest] { fresh_dir(dest); }, {kBsdtar, "-xzf", pkg.path, "-C", dest}};
        int pairs = pkg.files >= 4000 ? 5 : pkg.files >= 1000 ? 7 : 11;
        compare("zv_install_pkg (live)", data, "bsdtar -xzf", 1.15, pairs, ours, theirs);

        long rss = 0, hwm = 0;
        for (int i = 0; i < 3; ++i) {
            ours.reset();
            RunResult r = run_process(self({"install-rss", pkg.path}));
            rss = std::max(rss, r.maxrss_kb);
            hwm = std::max(hwm, r.hwm_kb);
        }
        g_memory.push_back({data, rss, hwm});
    }
}

void bench_istore(const Istore &ist)
{
    std::string data = with_commas(ist.files) + " files";
    int pairs = ist.files >= 200000 ? 5 : ist.files >= 20000 ? 7 : 11;
    Growth growth{ist.files, 0, 0, 0};

    // Stage: lock and mirror, against hard-linking the same three trees.
    {
        Side ours{[] { remove_tree(kStage); }, self({"stage"})};
        std::string dest = work("cp-al");
        Side theirs{[dest] { fresh_dir(dest); },
                    {kCp, "-al", "/zarvane/usr/index", "/zarvane/usr/store", "/zarvane/usr/links",
                     dest + "/"}};
        growth.stage_ms = median(compare("zv_init_stage_context", data, "cp -al", 1.0, pairs,
                                         ours, theirs)
                                     .ours_inner);
        remove_tree(kStage);
        remove_tree(dest.c_str());
    }

    // Commit: renames, syncs and the relink, against symlinking the
    // store's version directories. Each of our runs gets a fresh stage,
    // built here with its lock released again, that the runner locks.
    {
        Side ours{[] {
                      zv_context ctx;
                      if (zv_init_stage_context(&ctx, ZV_SCOPE_USR, kUid) != 0)
                          die("cannot build the stage for the commit");
                      ::close(ctx.lock_fd);
                  },
                  self({"commit"})};
        std::string dest = work("cp-as");
        Side theirs{[dest] { fresh_dir(dest); }, {kCp, "-as"}};
        theirs.argv.insert(theirs.argv.end(), ist.version_dirs.begin(), ist.version_dirs.end());
        theirs.argv.push_back(dest + "/");
        growth.commit_ms = median(compare("zv_commit_transaction", data, "cp -as", 1.0, pairs,
                                          ours, theirs)
                                      .ours_inner);
        remove_tree(dest.c_str());
    }

    // Relink alone: no tool rebuilds a link farm from a store.
    growth.relink_ms = median(solo(pairs, Side{nullptr, self({"relink"})}));
    g_growth.push_back(growth);

    if (ist.packages >= 1000) {
        Side ours{nullptr, self({"index"})};
        Side theirs{nullptr, {kFind, kLiveStore, "-mindepth", "3", "-maxdepth", "3"}};
        compare("zv_rebuild_index", with_commas(ist.packages) + " packages", "find -maxdepth 3",
                0, pairs, ours, theirs);
    }

    if (ist.files == 20000) {
        std::string ours_out = std::string(kScratch) + "/backup-ours.tar.gz";
        std::string tar_out = std::string(kScratch) + "/backup-bsdtar.tar.gz";
        Side ours{[ours_out] { ::unlink(ours_out.c_str()); }, self({"backup", ours_out})};
        Side theirs{[tar_out] { ::unlink(tar_out.c_str()); },
                    {kBsdtar, "-czf", tar_out, "--format=pax", "-C", kUsrBase, "index/1000",
                     "store/1000", "links/1000"}};
        compare("zv_backup_istore", data, "bsdtar -czf --format=pax", 1.05, pairs, ours, theirs);

        std::string ours_dest = work("restore-ours");
        std::string tar_dest = work("restore-bsdtar");
        Side ours_r{[ours_dest] { remove_tree(ours_dest.c_str()); },
                    self({"restore", ours_out, kWorkDir, "restore-ours"})};
        Side theirs_r{[tar_dest] { fresh_dir(tar_dest); },
                      {kBsdtar, "-xzf", ours_out, "-C", tar_dest}};
        compare("zv_restore_istore", data + " backup", "bsdtar -xzf", 1.1, pairs, ours_r,
                theirs_r);
        remove_tree(ours_dest.c_str());
        remove_tree(tar_dest.c_str());
    }
}

// --- the report -----------------------------------------------------------

void print_report(double total_s)
{
    std::printf("\nMedians in milliseconds. \"ours (op)\" is the library call alone, timed in "
                "the runner;\n\"ours (proc)\" and \"theirs\" are whole processes, spawn to exit. "
                "ratio = ours (proc) / theirs.\n\n");
    std::printf("| operation | data | ours (op) | ours (proc) | theirs | tool | ratio | target |\n");
    std::printf("|---|---|---:|---:|---:|---|---:|---|\n");
    for (const Row &r : g_rows) {
        double ours = median(r.ours_proc), theirs = median(r.theirs);
        double ratio = theirs > 0 ? ours / theirs : 0;
        char target[32];
        if (r.target > 0)
            std::snprintf(target, sizeof target, "<= %.2f %s", r.target,
                          ratio <= r.target ? "met" : "MISSED");
        else
            std::snprintf(target, sizeof target, "report");
        std::printf("| %s | %s | %.2f | %.2f | %.2f | %s | %.2f | %s |\n", r.op.c_str(),
                    r.data.c_str(), median(r.ours_inner), ours, theirs, r.tool.c_str(), ratio,
                    target);
    }

    std::printf("\nCost per store file (median operation time / files), microseconds:\n\n");
    std::printf("| istore | stage | commit (incl. relink) | relink |\n|---:|---:|---:|---:|\n");
    for (const Growth &g : g_growth) {
        double f = static_cast<double>(g.files) / 1000.0; // ms -> us per file
        std::printf("| %s files | %.2f | %.2f | %.2f |\n", with_commas(g.files).c_str(),
                    g.stage_ms / f, g.commit_ms / f, g.relink_ms / f);
    }

    std::printf("\nPeak resident memory of installation (a child that runs only the install; "
                "max of 3 runs):\n\n");
    std::printf("| package | ru_maxrss | VmHWM |\n|---|---:|---:|\n");
    for (const Memory &m : g_memory)
        std::printf("| %s | %.1f MB | %.1f MB |\n", m.data.c_str(), m.maxrss_kb / 1024.0,
                    m.hwm_kb / 1024.0);
    std::printf("\nTotal benchmark time: %.0f s\n", total_s);
}

void check_sandbox()
{
    for (const char *dir : {"/zarvane", "/tmp"}) {
        struct statfs fs;
        if (::statfs(dir, &fs) != 0 || static_cast<unsigned long>(fs.f_type) != TMPFS_MAGIC)
            die("%s is not a private tmpfs; run the benchmark through scripts/bench.sh", dir);
    }
    if (::geteuid() != 0)
        die("the benchmark runs as root (it owns /zarvane inside its sandbox)");
    for (const char *tool : {kBsdtar, kCp, kFind})
        if (::access(tool, X_OK) != 0)
            die("%s is missing", tool);
}

// Leaves an istore of `files` files (and, with "stage", a stage whose
// lock is released) for profiling one runner by hand, for example with
// strace -c or valgrind --tool=callgrind, inside the same sandbox.
int setup_only(const char *files, const char *stage)
{
    check_sandbox();
    build_istore(std::strtoul(files, nullptr, 10));
    if (stage && std::strcmp(stage, "stage") == 0) {
        zv_context ctx;
        if (zv_init_stage_context(&ctx, ZV_SCOPE_USR, kUid) != 0)
            die("cannot build the stage");
        ::close(ctx.lock_fd);
    }
    return 0;
}

int run_all()
{
    check_sandbox();
    std::uint64_t start = now_ns();
    make_dir(kScratch);
    make_dir(kWorkDir);

    std::fprintf(stderr, "zvbench: writing packages\n");
    std::vector<Package> packages;
    for (std::size_t files : {50u, 1000u, 4000u})
        packages.push_back(
            write_package(kScratch, "bench" + std::to_string(files), files, 30 * 1000));

    // Installation gets an istore of its own (2,000 files, so that the
    // index rebuild and the linking meet a store that is not empty): its
    // runs add and remove thousands of entries, and the istores measured
    // below start from a tree that nothing has churned.
    std::fprintf(stderr, "zvbench: installation\n");
    build_istore(2000);
    bench_install(packages);
    destroy_istore();

    for (std::size_t files : {2000u, 20000u, 200000u}) {
        std::fprintf(stderr, "zvbench: istore of %zu files\n", files);
        Istore ist = build_istore(files);
        bench_istore(ist);
        destroy_istore();
    }
    print_report(static_cast<double>(now_ns() - start) / 1e9);
    return 0;
}

} // namespace
} // namespace bench

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--op") == 0)
        return bench::run_op(argc - 2, argv + 2);
    if (argc >= 3 && std::strcmp(argv[1], "--setup") == 0)
        return bench::setup_only(argv[2], argc >= 4 ? argv[3] : nullptr);
    return bench::run_all();
}
