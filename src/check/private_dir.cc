#include "check/private_dir.h"

#include <cstdlib>
#include <sys/stat.h>

#include "domain/layout.h"
#include "base/tree.h"

namespace zv::check {

bool PrivateDir::make(uint32_t uid)
{
    path_ = std::string(zv::layout::kUsr) + "/.restore-" + std::to_string(uid) + "-XXXXXX";
    if (!::mkdtemp(path_.data())) {
        path_.clear();
        return false;
    }
    return ::chmod(path_.c_str(), zv::layout::kPrivateMode) == 0;
}

// Nothing in it can change under the removal: it is root's, 0700, in a
// directory only root may write; and the removal follows no link.
PrivateDir::~PrivateDir()
{
    if (!path_.empty())
        (void)zv_rmdir_recursive(path_.c_str());
}

} // namespace zv::check
