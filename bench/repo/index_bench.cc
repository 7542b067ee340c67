// zvrepobench: a generated repository of 20,000 packages. Measures, in
// one process, verifying the index's signature over its raw bytes,
// parsing it, and resolving a 200-package closure with libsolv, and the
// peak memory of the whole (VmHWM). Targets: under 100 ms, under 64 MB.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "index_format.h"
#include "origin_index.h"
#include "resolver.h"
#include "signature.h"

using namespace zvrepo;

namespace {

// Builds a synthetic index, signs its bytes with a throwaway key, and times the path from raw
// bytes to install plan five times over. Each run passes the same text and signature to
// accept_index, then gives the parsed result to resolve. The exit status is 0 only when the last
// plan has exactly kClosure steps; missed time or memory targets are printed but do not fail the
// run.
constexpr size_t kPackages = 20000;
constexpr size_t kClosure = 200;

long vm_hwm_kb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The number starts after the six characters of the label; stol skips the blanks before it and
    // stops at the unit. Without such a line the result is 0.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// Package i depends on i+1 for the first kClosure packages (a chain, the
// closure of package 0), and on two earlier packages otherwise.
Index generate()
{
    Index index;
    index.serial = 1;
    index.valid_until = 4000000000;
    for (size_t i = 0; i < kPackages; ++i) {
        IndexEntry e;
        e.repo = "bench";
        e.name = "pkg" + std::to_string(i);
        e.version = *parse_version("1." + std::to_string(i % 7) + ".0");
        e.file = e.name + ".zvpkg";
        e.size = 4096 + i;
        // No package file exists, so the name is hashed to give each entry a distinct, well-formed
        // digest.
        e.sha256 = zv::sha256_hex(e.name);
        e.description = "generated package number " + std::to_string(i);
        // pkg198 depends on pkg199, which ends the chain at 200 packages. Packages 200 and 201
        // have no dependencies either, and pkg202 is the first with two, 201 and 200.
        if (i + 1 < kClosure)
            e.deps.push_back(Relation{"pkg" + std::to_string(i + 1), *parse_version("1.0.0")});
        else if (i >= kClosure + 2)
            for (size_t d : {i - 1, i - 2})
                e.deps.push_back(Relation{"pkg" + std::to_string(d), *parse_version("1.0.0")});
        index.entries.push_back(std::move(e));
    }
    return index;
}

} // namespace

int main()
{
    if (!crypto_ready())
        return 1;
    std::string raw = format_index(generate());
    // A key pair in memory: sign with a fresh secret key.
    char base[] = "/tmp/zvrepobench-XXXXXX";
    // mkdtemp fills in the X's in place, so `base` has to be a writable array.
    if (!::mkdtemp(base))
        return 1;
    std::string error;
    std::string keybase = std::string(base) + "/key";
    if (!generate_key_pair(keybase, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto slurp = [](const std::string &p) {
        std::ifstream f(p);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    SecretKey sk;
    ClientConfig config;
    TrustedKey trusted;
    if (!parse_secret_key(slurp(keybase + ".sec"), sk, error) ||
        !parse_public_key(slurp(keybase + ".pub"), trusted.key, error))
        return 1;
    // Both keys are in memory by now. The files go first because rmdir needs an empty directory.
    std::remove((keybase + ".sec").c_str());
    std::remove((keybase + ".pub").c_str());
    ::rmdir(base);
    config.keys.push_back(trusted);
    std::string sig = sign_message(sk, raw, "bench");
    long hwm_before = vm_hwm_kb();

    double best = 1e9, parse_ms = 0;
    size_t planned = 0;
    for (int run = 0; run < 5; ++run) {
        auto start = std::chrono::steady_clock::now();
        // A fresh vector for each run keeps earlier results out of the timing. It is destroyed
        // after the clock is read, so freeing it is not counted.
        std::vector<OriginIndex> origins(1);
        origins[0].origin = "http://bench";
        if (!accept_index(config, "http://bench", raw, sig, false, origins[0].index, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        auto parsed = std::chrono::steady_clock::now();
        std::vector<PlanStep> plan;
        if (!resolve(origins, {}, {{"pkg0"}, false}, plan, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Must come before `best` is updated, or the test could never hold. It ties parse_ms to
        // the fastest run, which makes best - parse_ms that run's resolve time.
        if (ms < best)
            parse_ms = std::chrono::duration<double, std::milli>(parsed - start).count();
        best = std::min(best, ms);
        planned = plan.size();
    }
    long hwm = vm_hwm_kb();
    std::printf("repository index: %zu packages, %zu bytes\n", kPackages, raw.size());
    std::printf("  verify + parse + resolve a %zu-package closure: %.1f ms (best of 5; target < 100 ms)\n",
                planned, best);
    std::printf("    of which verify + parse: %.1f ms, resolve: %.1f ms\n", parse_ms, best - parse_ms);
    std::printf("  peak memory: %.1f MB (%.1f MB before the runs; target < 64 MB)\n", hwm / 1024.0,
                hwm_before / 1024.0);
    return planned == kClosure ? 0 : 1;
}
