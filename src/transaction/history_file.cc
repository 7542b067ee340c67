/*
 * Rewrites the history file in an index directory as a whole: the old text is read, altered in
 * memory and written under a temporary name that is then renamed over the file. append_history and
 * set_history_kept both go through with_kept and write_history, so the file ends with at most one
 * "kept" line.
 */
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

// Takes the largest number of all entries, so their order does not matter; a text without entries
// gives 0.
std::uint64_t last_sequence(const std::string &text)
{
    std::uint64_t last = 0;
    for (const history::Entry &entry : history::parse(text))
        last = std::max(last, entry.sequence);
    return last;
}

// Writes `text` as the history file of the index directory `dir`.
bool write_history(const zv_context *ctx, int dir, const std::string &text)
{
    // The directory may be the user's: the file is made anew (never
    // through an entry that stands there) and renamed into place.
    const bool system = ctx->scope == ZV_SCOPE_SYS;
    (void)::unlinkat(dir, kTempName, 0);
    // O_EXCL needs the name to be free, which is why a leftover is unlinked first.
    UniqueFd out(::openat(dir, kTempName,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | kOpenBaseFlags,
                          system ? index::kSystemFileMode : index::kUserFileMode));
    // fchmod sets the mode regardless of the umask. The rename comes last, so that a failure in
    // any earlier step, including close, leaves the old history untouched.
    bool ok = out && ::fchmod(out.get(), system ? index::kSystemFileMode : index::kUserFileMode) == 0 &&
              (system || ::fchown(out.get(), ctx->uid, static_cast<gid_t>(-1)) == 0) &&
              write_all(out.get(), text.data(), text.size()) && out.close() == 0 &&
              ::renameat(dir, kTempName, dir, history::kFileName) == 0;
    if (!ok)
        (void)::unlinkat(dir, kTempName, 0);
    return ok;
}

std::string with_kept(std::string_view text, const history::Kept *kept)
{
    std::string out = history::without_kept(text);
    if (kept)
        out += history::format_kept_line(*kept);
    return out;
}

UniqueFd open_index(const zv_context *ctx)
{
    return UniqueFd(::open(ctx->index, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags));
}

} // namespace

bool append_history(const zv_context *ctx, const history::Entry &entry,
                    const history::Kept *kept)
{
    UniqueFd dir = open_index(ctx);
    if (!dir)
        return false;
    // The old "kept" line is taken out before the entry is appended; otherwise it would end up
    // between two entries.
    std::string text = history::without_kept(history::read_history_at(dir.get()));
    text += history::format_line(entry);
    return write_history(ctx, dir.get(), with_kept(text, kept));
}

bool set_history_kept(const zv_context *ctx, const history::Kept *kept)
{
    UniqueFd dir = open_index(ctx);
    if (!dir)
        return false;
    const std::string text = history::read_history_at(dir.get());
    // A missing or empty history has nothing to correct, and no file is made for it.
    if (text.empty())
        return true;
    const std::string next = with_kept(text, kept);
    return next == text || write_history(ctx, dir.get(), next);
}

std::uint64_t last_history_sequence(const char *index_dir)
{
    UniqueFd dir(::open(index_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags));
    return dir ? last_sequence(history::read_history_at(dir.get())) : 0;
}

} // namespace zv::txn
