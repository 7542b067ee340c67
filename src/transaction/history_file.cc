#include "transaction/history_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "base/write_all.h"
#include "domain/history.h"
#include "domain/index_name.h"
#include "zarvane.h"

namespace zv::txn {
namespace {

constexpr const char *kTempName = ".history.new";

std::uint64_t last_sequence(const std::string &text)
{
    std::uint64_t last = 0;
    for (const history::Entry &entry : history::parse(text))
        last = std::max(last, entry.sequence);
    return last;
}

} // namespace

bool append_history(const zv_context *ctx, const history::Entry &entry)
{
    UniqueFd dir(::open(ctx->index, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags));
    if (!dir)
        return false;
    std::string text = history::read_history_at(dir.get());
    text += history::format_line(entry);

    // The directory may be the user's: the file is made anew (never
    // through an entry that stands there) and renamed into place.
    const bool system = ctx->scope == ZV_SCOPE_SYS;
    (void)::unlinkat(dir.get(), kTempName, 0);
    UniqueFd out(::openat(dir.get(), kTempName,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | kOpenBaseFlags,
                          system ? index::kSystemFileMode : index::kUserFileMode));
    bool ok = out && ::fchmod(out.get(), system ? index::kSystemFileMode : index::kUserFileMode) == 0 &&
              (system || ::fchown(out.get(), ctx->uid, static_cast<gid_t>(-1)) == 0) &&
              write_all(out.get(), text.data(), text.size()) && out.close() == 0 &&
              ::renameat(dir.get(), kTempName, dir.get(), history::kFileName) == 0;
    if (!ok)
        (void)::unlinkat(dir.get(), kTempName, 0);
    return ok;
}

std::uint64_t last_history_sequence(const char *index_dir)
{
    UniqueFd dir(::open(index_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags));
    return dir ? last_sequence(history::read_history_at(dir.get())) : 0;
}

} // namespace zv::txn
