#include "change/package_copy.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "base/path_buffer.h"
#include "base/write_all.h"

namespace zv::change {
namespace {

constexpr const char *kCopyDir = "/tmp";
constexpr const char *kCopyTemplate = "/tmp/zvpkg_archive_XXXXXX";

// A file of /tmp that nobody else can open: unnamed, or named only for
// the moment between mkstemp and unlink (mkstemp creates it 0600, under
// a name nobody else can take).
int make_unnamed_file(UniqueFd &out)
{
    out.reset(::open(kCopyDir, O_TMPFILE | O_RDWR | kOpenBaseFlags, 0600));
    if (out)
        return 0;
    // EOPNOTSUPP (and EISDIR on kernels that predate O_TMPFILE).
    if (errno != EOPNOTSUPP && errno != EISDIR)
        return errno;
    Path name;
    name.copy(kCopyTemplate);
    out.reset(::mkostemp(name.data(), kOpenBaseFlags));
    if (!out)
        return errno;
    if (::unlink(name.c_str()) != 0) {
        int error = errno;
        out.reset();
        return error;
    }
    return 0;
}

} // namespace

int make_private_copy(int from, UniqueFd &out)
{
    if (int error = make_unnamed_file(out); error != 0)
        return error;
    if (!copy_to_end(from, out.get())) {
        int error = errno;
        out.reset();
        return error != 0 ? error : EIO;
    }
    return 0;
}

} // namespace zv::change
