// The version records of the written API, over the one version-text rule.
#include "domain/semver_text.h"
#include "zarvane.h"

extern "C" ZV_API zv_semver zv_pkgver(int32_t major, int32_t minor, int32_t patch)
{
    return zv_semver{major, minor, patch, nullptr};
}

extern "C" ZV_API zv_semver zv_parse_semver(const char *text)
{
    return zv::parse_semver_text(text);
}

extern "C" ZV_API void zv_free_semver(zv_semver *version)
{
    zv::free_semver_text(version);
}
