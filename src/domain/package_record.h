// Owner of a zv_pkg filled by the manifest reader, and the checks a
// manifest must pass before a package can be built or installed.
#pragma once

#include "zarvane.h"

namespace zv {

class PackageRecord {
public:
    // The version starts at -1.-1.-1: a manifest that sets no PKG_VER
    // leaves it there, which tells "no version" apart from "0.0.0".
    PackageRecord() { pkg_.version.major = pkg_.version.minor = pkg_.version.patch = -1; }
    ~PackageRecord() { zv_free_pkg(&pkg_); }
    PackageRecord(const PackageRecord &) = delete;
    PackageRecord &operator=(const PackageRecord &) = delete;

    zv_pkg *get() { return &pkg_; }
    const zv_pkg &operator*() const { return pkg_; }
    const zv_pkg *operator->() const { return &pkg_; }

private:
    zv_pkg pkg_{};
};

// What keeps a manifest from describing an installable package (a missing
// or unusable name or repository, no version), or nullptr when it is fine.
const char *manifest_problem(const zv_pkg &pkg);

} // namespace zv
