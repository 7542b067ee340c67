// Package records and the null package.
#include <cstdlib>

#include "zarvane.h"

#define ZV_TEXT(text) const_cast<char *>(text)

// The null package and its two lists hold constant texts; they belong to
// the library and are never released.
extern "C" {
zv_dep null_dep[2] = {
    {ZV_TEXT("null"), {-1, -1, -1, nullptr}},
    {nullptr, {0, 0, 0, nullptr}},
};
zv_dep null_conf[2] = {
    {ZV_TEXT("null"), {-1, -1, -1, nullptr}},
    {nullptr, {0, 0, 0, nullptr}},
};
zv_pkg empty = {
    ZV_TEXT("null"),
    {-1, -1, -1, nullptr},
    ZV_TEXT("Null package for internal use. Returned upon an error."),
    ZV_TEXT("null@localhost"),
    ZV_TEXT("null"),
    ZV_TEXT("null"),
    null_dep,
    null_conf,
};
}

namespace {

void free_list(zv_dep *list)
{
    if (!list)
        return;
    for (zv_dep *entry = list; entry->name; ++entry) {
        std::free(entry->name);
        zv_free_semver(&entry->version);
    }
    std::free(list);
}

} // namespace

extern "C" ZV_API zv_pkg *zv_spawn_pkg(char *name, zv_semver *version, char *desc, char *maint,
                                       char *copyright, char *repo, zv_dep *deps, zv_dep *confs)
{
    auto *pkg = static_cast<zv_pkg *>(std::malloc(sizeof(zv_pkg)));
    if (!pkg)
        return nullptr;
    // Nothing is copied but the version, which then shares its prerelease
    // with the caller's record; a missing version is 0.0.0.
    zv_semver held = version ? *version : zv_semver{0, 0, 0, nullptr};
    *pkg = zv_pkg{name, held, desc, maint, copyright, repo, deps, confs};
    return pkg;
}

extern "C" ZV_API void zv_free_pkg(zv_pkg *pkg)
{
    // Only the contents go; the fields keep their (now stale) values.
    if (!pkg)
        return;
    std::free(pkg->name);
    std::free(pkg->desc);
    std::free(pkg->maint);
    std::free(pkg->copyright);
    std::free(pkg->repo);
    zv_free_semver(&pkg->version);
    free_list(pkg->deps);
    free_list(pkg->confs);
}
