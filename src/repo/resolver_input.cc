#include "resolver_input.h"

namespace zvrepo {

bool resolver_input(int scope, uint32_t uid, std::vector<InstalledPackage> &installed,
                    std::vector<std::string> &warnings, std::string &error)
{
    return read_installed_set(scope, uid, installed, warnings, error);
}

} // namespace zvrepo
