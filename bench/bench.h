// The benchmark's shared pieces: where its data lives, the generators of
// packages and istores, process spawning with timing, and the runner that
// performs one library operation as a process of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Everything the benchmark writes. /zarvane and /tmp are private tmpfs
// mounts made by scripts/bench.sh, so the host's are never touched and
// both sides of every comparison read and write memory-backed files.
inline constexpr const char *kScratch = "/tmp/zvbench";     // archives, backups
inline constexpr const char *kWorkDir = "/zarvane/zvbench"; // the tools' outputs
inline constexpr std::uint32_t kUid = 1000;
inline constexpr const char *kUsrBase = "/zarvane/usr";
inline constexpr const char *kLiveIndex = "/zarvane/usr/index/1000";
inline constexpr const char *kLiveStore = "/zarvane/usr/store/1000";
inline constexpr const char *kLiveLinks = "/zarvane/usr/links/1000";
inline constexpr const char *kStage = "/zarvane/usr/stage/1000";

[[noreturn]] void die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::uint64_t now_ns();

// --- data generation (datagen.cc) ---------------------------------------

struct Package {
    std::string path;   // the .tar.gz archive
    std::string name;   // package name; version is always 1.0.0
    std::string repo;
    std::size_t files = 0;
    std::uint64_t bytes = 0; // uncompressed payload
};

// Writes a package archive of `files` regular files averaging about
// `avg_bytes`, with the manifest as its first entry.
Package write_package(const std::string &dir, const std::string &name, std::size_t files,
                      std::size_t avg_bytes);

struct Istore {
    std::size_t files = 0;    // regular files in the store
    std::size_t packages = 0; // one version each
    std::vector<std::string> version_dirs; // absolute paths
};

// Creates the live istore of kUid with `files` store files (20 per
// package) by hand, then writes its index and links with the library.
Istore build_istore(std::size_t files);
void destroy_istore();

// Removes a tree, hidden names included (rm -rf without a process).
void remove_tree(const char *path);
void make_dir(const char *path);

// --- processes (spawn.cc) -------------------------------------------------

struct RunResult {
    std::uint64_t wall_ns = 0;   // spawn to reaped, measured by the parent
    std::uint64_t inner_ns = 0;  // the operation alone, reported by a runner
    long maxrss_kb = 0;          // ru_maxrss of the reaped child
    long hwm_kb = 0;             // VmHWM, reported by a runner
};

// Runs argv[0] (an absolute path) with stdout on /dev/null and a pipe on
// descriptor 3 for a runner's report; dies when it fails.
RunResult run_process(const std::vector<std::string> &argv);

// The path of this executable, to re-execute it as a runner.
const std::string &self_path();

// --- runner (runner.cc) ---------------------------------------------------

// `zvbench --op NAME ARGS...`: performs one operation and reports on
// descriptor 3. Returns the process exit status.
int run_op(int argc, char **argv);

} // namespace bench
