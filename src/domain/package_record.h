// The owner of a zv_pkg that a manifest reader fills, for the checks of
// domain/manifest_check.h.
#pragma once

#include "domain/manifest_check.h"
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

} // namespace zv
