// Compiles the public header alone as C++17.
#include <zarvane.h>

int zv_header_check_cxx()
{
    zv_semver v{1, 2, 3, nullptr};
    return static_cast<int>(v.major + LG_SUCCESS + INDEX);
}
