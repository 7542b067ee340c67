/*
 * Builds the list of merged packages from the current index of one istore or two.
 * read_installed_set reads the target istore first and, for a user istore, appends the system's
 * packages, marked as outside the target. An istore or index that does not exist adds nothing and
 * is no error; an index that cannot be read or parsed stops the run.
 */
#include "installed_set.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "current_index.h"
#include "zarvane.h"

namespace zvrepo {
namespace {

struct FileClose {
    void operator()(FILE *f) const { std::fclose(f); }
};

bool read_istore(int scope, uint32_t uid, bool in_target, std::vector<InstalledPackage> &out,
                 std::string &error)
{
    auto ctx = std::make_unique<zv_context>();
    if (zv_init_live_context(ctx.get(), scope, uid) != 0)
        return true;  // no such istore: nothing merged
    std::string path = std::string(ctx->index) + "/current";
    // The index directory is the user's: `current` is read as the tools
    // read it as root, never followed to anything but an index file there.
    std::string text, file;
    zvtools::CurrentIndex read = zvtools::read_current_index(ctx->index, text, file);
    if (read == zvtools::CurrentIndex::NoDirectory || read == zvtools::CurrentIndex::NoLink)
        return true;  // no index yet: nothing merged
    // Any other result than Read leaves `f` null and becomes the error below. The stream reads
    // straight from `text`, which is declared earlier and so outlives it.
    std::unique_ptr<FILE, FileClose> f(read == zvtools::CurrentIndex::Read
                                           ? ::fmemopen(text.data(), text.size(), "r")
                                           : nullptr);
    if (!f) {
        error = "cannot read the index " + path;
        return false;
    }
    zv_index idx{};
    int r = zv_parse_index(&idx, f.get());
    if (r != 0) {
        // Freed after a failed parse too, as entries may have been filled before the error.
        zv_free_index(&idx);
        error = "cannot read the index " + path;
        return false;
    }
    for (size_t i = 0; i < idx.count; ++i) {
        const zv_index_entry &e = idx.entries[i];
        // A missing or unreadable version does not drop the package: it stays listed with a
        // default Version.
        std::optional<Version> v = parse_version(e.version ? e.version : "");
        InstalledPackage p;
        p.repo = e.repo ? e.repo : "";
        p.name = e.name ? e.name : "";
        p.version = v ? *v : Version{};
        p.in_target = in_target;
        out.push_back(std::move(p));
    }
    zv_free_index(&idx);
    return true;
}

} // namespace

bool read_installed_set(int scope, uint32_t uid, std::vector<InstalledPackage> &installed,
                        std::string &error)
{
    installed.clear();
    if (!read_istore(scope, uid, true, installed, error))
        return false;
    // A package merged in both istores is listed twice, told apart by `in_target`. If this second
    // read fails, `installed` still holds the user's packages.
    if (scope == ZV_SCOPE_USR)
        return read_istore(ZV_SCOPE_SYS, 0, false, installed, error);
    return true;
}

} // namespace zvrepo
