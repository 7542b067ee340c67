// Heap paths composed from the working directory, layout records and
// package versions, for the tools. Every result is sized exactly.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "pkg/printable.h"
#include "zarvane.h"

namespace {

constexpr std::size_t kCwdMax = 4096;
// "%d.%d.%d" of extreme numbers needs 35 characters; the version part of
// a directory name is cut to 31.
constexpr std::size_t kVersionMax = 32;

// A new text of exactly `length` characters formatted from `fmt`.
template <typename... Args>
char *format_new(std::size_t length, const char *fmt, Args... args)
{
    auto *text = static_cast<char *>(std::malloc(length + 1));
    if (text)
        std::snprintf(text, length + 1, fmt, args...);
    return text;
}

} // namespace

extern "C" ZV_API char *join_with_cwd(const char *name)
{
    if (!name)
        return nullptr;
    char cwd[kCwdMax];
    if (!::getcwd(cwd, sizeof cwd)) {
        std::perror("getcwd");
        return nullptr;
    }
    return format_new(std::strlen(cwd) + 1 + std::strlen(name), "%s/%s", cwd, name);
}

extern "C" ZV_API char *zv_cat_dir(const zv_dir *parent, const zv_dir *child)
{
    if (!parent || !child || !parent->path || !child->path)
        return nullptr;
    return format_new(std::strlen(parent->path) + 1 + std::strlen(child->path), "%s/%s",
                      parent->path, child->path);
}

extern "C" ZV_API char *zv_cat_dir_and_ver(const zv_dir *parent, const zv_pkg *pkg)
{
    if (!parent || !pkg || !parent->path || !pkg->name)
        return nullptr;
    // Only the three numbers name a directory; the prerelease never does.
    char version[kVersionMax];
    int n = std::snprintf(version, sizeof version, "%d.%d.%d", pkg->version.major,
                          pkg->version.minor, pkg->version.patch);
    if (n < 0)
        return nullptr;
    return format_new(std::strlen(parent->path) + 1 + std::strlen(pkg->name) + 1 +
                          std::strlen(version),
                      "%s/%s-%s", parent->path, pkg->name, version);
}

extern "C" ZV_API zv_dir zv_return_dir(const zv_dir *parent, const zv_dir *child, int mode)
{
    return zv_dir{zv_cat_dir(parent, child), mode};
}

extern "C" ZV_API zv_dir zv_return_dir_and_ver(const zv_dir *parent, const zv_pkg *pkg, int mode)
{
    return zv_dir{zv_cat_dir_and_ver(parent, pkg), mode};
}

extern "C" ZV_API void zv_free_path(char *path) { std::free(path); }

extern "C" ZV_API void zv_free_dir(zv_dir *dir)
{
    // The path is cleared so that releasing the record again is harmless.
    if (!dir || !dir->path)
        return;
    std::free(dir->path);
    dir->path = nullptr;
}

extern "C" ZV_API int zv_prepare_pkgdir(const zv_pkg *pkg, bool sys)
{
    if (!pkg)
        return 0;
    const zv_dir &store = sys ? zv_sys_store : zv_usr_store;
    const zv_dir &index = sys ? zv_sys_index : zv_usr_index;
    // These are the fixed layout's package directories: no uid level and
    // no repository level. Nothing is created.
    const zv_dir name{pkg->name, 0};

    zv_dir store_pkg = zv_return_dir(&store, &name, store.mode);
    zv_dir store_ver = zv_return_dir_and_ver(&store_pkg, pkg, store.mode);
    zv_dir index_pkg = zv_return_dir(&index, &name, index.mode);
    zv_dir index_ver = zv_return_dir_and_ver(&index_pkg, pkg, index.mode);

    std::printf("%s\n%s\n", zv::printable(index_ver.path), zv::printable(store_ver.path));

    zv_free_dir(&store_pkg);
    zv_free_dir(&store_ver);
    zv_free_dir(&index_pkg);
    zv_free_dir(&index_ver);
    return 0;
}
