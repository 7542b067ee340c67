// The runner: this executable re-executed with "--op NAME ARGS...". It
// performs exactly one library operation, the way a tool would as a whole
// process, and writes "<operation ns> <VmHWM kB> [<child maxrss kB>]" on
// descriptor 3, so that the parent has both the operation's own time and
// the process-level time of the same run.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench.h"
#include "base/path_buffer.h"
#include "base/tree.h"
#include "zarvane.h"

namespace bench {
namespace {

// The high-water mark of this process's own address space. Unlike
// ru_maxrss it does not inherit the spawning parent's figure.
long vm_hwm_kb()
{
    FILE *f = std::fopen("/proc/self/status", "re");
    if (!f)
        return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1)
            break;
    std::fclose(f);
    return kb;
}

void report(std::uint64_t ns, long extra_kb = -1)
{
    char buf[128];
    int n = extra_kb < 0
                ? std::snprintf(buf, sizeof buf, "%llu %ld\n",
                                static_cast<unsigned long long>(ns), vm_hwm_kb())
                : std::snprintf(buf, sizeof buf, "%llu %ld %ld\n",
                                static_cast<unsigned long long>(ns), vm_hwm_kb(), extra_kb);
    if (::write(3, buf, static_cast<std::size_t>(n)) != n)
        die("cannot report to the benchmark");
}

// A stage context for the stage that the benchmark left on disk, with the
// istore's lock taken, as zv_init_stage_context leaves it.
void attach_stage(zv_context &ctx)
{
    zv_init_live_context(&ctx, ZV_SCOPE_USR, kUid);
    std::snprintf(ctx.index, sizeof ctx.index, "%s/index", kStage);
    std::snprintf(ctx.store, sizeof ctx.store, "%s/store", kStage);
    std::snprintf(ctx.links, sizeof ctx.links, "%s/links", kStage);
    ctx.staged = 1;
    if (zv_begin_transaction(&ctx) != 0)
        die("cannot take the istore's lock");
}

int expect(const char *op, int rc)
{
    if (rc != 0)
        std::fprintf(stderr, "zvbench: %s returned %d\n", op, rc);
    return rc == 0 ? 0 : 1;
}

} // namespace

int run_op(int argc, char **argv)
{
    if (argc < 1)
        die("--op needs an operation");
    const std::string op = argv[0];
    auto arg = [&](int i) -> const char * {
        if (i >= argc)
            die("--op %s: missing argument", op.c_str());
        return argv[i];
    };
    zv_context ctx;
    zv_init_live_context(&ctx, ZV_SCOPE_USR, kUid);
    std::uint64_t t0;
    int rc;

    if (op == "install") {
        t0 = now_ns();
        rc = zv_install_pkg(&ctx, arg(1));
    } else if (op == "install-rss") {
        // The peak memory of a process that runs nothing but the install:
        // a child forked from this small process, measured by wait4.
        t0 = now_ns();
        pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(zv_install_pkg(&ctx, arg(1)));
        int status;
        struct rusage usage;
        if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid)
            die("install child: %s", std::strerror(errno));
        rc = WIFEXITED(status) ? WEXITSTATUS(status) : 99;
        if (rc == 0)
            report(now_ns() - t0, usage.ru_maxrss);
        return expect("zv_install_pkg", rc);
    } else if (op == "stage") {
        t0 = now_ns();
        rc = zv_init_stage_context(&ctx, ZV_SCOPE_USR, kUid);
    } else if (op == "commit") {
        attach_stage(ctx);
        t0 = now_ns();
        rc = zv_commit_transaction(&ctx);
    } else if (op == "relink") {
        t0 = now_ns();
        rc = zv_relink_store(&ctx);
    } else if (op == "index") {
        t0 = now_ns();
        rc = zv_rebuild_index(&ctx);
    } else if (op == "backup") {
        t0 = now_ns();
        rc = zv_backup_istore(arg(1), kUsrBase, "1000");
    } else if (op == "restore") {
        t0 = now_ns();
        rc = zv_restore_istore(arg(1), arg(2), arg(3));
    } else if (op == "merge" || op == "unmerge") {
        // One transaction as a tool makes it, without the tool's checks:
        // the stage, the installation (ARCHIVE) or removal (REPO NAME), one
        // index rebuild and the commit.
        t0 = now_ns();
        zv_context stage;
        rc = zv_init_stage_context(&stage, ZV_SCOPE_USR, kUid);
        if (rc == 0) {
            (void)zv_defer_index_rebuild(&stage);
            rc = op == "merge" ? zv_install_pkg(&stage, arg(1)) : zv_remove_pkg(&stage, arg(2), arg(1));
            rc = rc == 0 ? zv_commit_transaction(&stage) : (zv_abort_transaction(&stage), 100 + rc);
        }
    } else if (op == "package") {
        // Only writes the benchmark's package (DIR NAME FILES AVG_BYTES),
        // for scripts that time other builds on the same data.
        Package pkg = write_package(arg(1), arg(2), std::strtoul(arg(3), nullptr, 10),
                                    std::strtoul(arg(4), nullptr, 10));
        std::printf("%s\n", pkg.path.c_str());
        return 0;
    } else {
        die("unknown operation %s", op.c_str());
    }
    std::uint64_t elapsed = now_ns() - t0;
    if (rc == 0)
        report(elapsed);
    return expect(op.c_str(), rc);
}

} // namespace bench
