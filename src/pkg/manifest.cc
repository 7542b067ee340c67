// The manifest reader of the written API.
#include "domain/manifest.h"
#include "zarvane.h"

extern "C" ZV_API int zv_zvpm2zvpkg(const char *path, zv_pkg *pkg)
{
    return zv::read_manifest_file(path, pkg);
}
