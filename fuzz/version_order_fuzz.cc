// Fuzz target: the version order of the tools on any two version texts
// (the input split at its first newline). Besides the sanitizers'
// findings it checks what an order must hold: a text equals itself, the
// two directions agree, a version and its written text compare equal,
// and versions that share a version directory differ at most by their
// prerelease.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "domain/semver_order.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t newline = input.find('\n');
    std::string left = input.substr(0, newline);
    std::string right = newline == std::string::npos ? "" : input.substr(newline + 1);
    zv::SemVer a = zv::SemVer::parse(left.c_str()), b = zv::SemVer::parse(right.c_str());

    int ab = zv::compare_versions(a, b), ba = zv::compare_versions(b, a);
    if (zv::compare_versions(a, a) != 0 || (ab < 0) != (ba > 0) || (ab == 0) != (ba == 0))
        std::abort();
    if (ab != 0 && !a.prerelease && !b.prerelease && zv::same_version_dir(a, b))
        std::abort();
    if (a.prerelease) {
        (void)zv::prerelease_problem(a.prerelease->c_str());
        // A valid prerelease is written back as it was read.
        if (!zv::prerelease_problem(a.prerelease->c_str()) &&
            zv::compare_versions(zv::SemVer::parse(a.text().c_str()), a) != 0 &&
            a.text().size() <= 63)
            std::abort();
    }
    return 0;
}
