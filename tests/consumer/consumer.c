/* A program outside the project that uses the installed library: built
 * once through pkg-config and once through find_package(zarvane). */
#include <stdio.h>
#include <zarvane.h>
#include <zarvane_change.h>
#include <zarvane_check.h>

int main(void)
{
    zv_semver v = zv_parse_semver("1.2.3-rc1");
    zv_semver released = zv_pkgver(1, 2, 3);
    printf("%d.%d.%d %s\n", (int)v.major, (int)v.minor, (int)v.patch,
           v.prerelease ? v.prerelease : "(none)");
    /* The change layer's header is installed beside it: a prerelease is
     * below its release in the one version order. */
    int order = zv_compare_versions(&v, &released);
    zv_free_semver(&v);
    /* The checks' header is installed beside it, and its names link. */
    return order < 0 && zv_difference_aspect(ZV_DIFF_SIZE) ? 0 : 1;
}
