// The holds file: its line format, its reader and its writer.
#include "transaction/holds.h"

#include <cerrno>
#include <unistd.h>

#include "domain/semver_order.h"
#include "domain/store_names.h"
#include "transaction/stage_paths.h"
#include "transaction/text_fields.h"

namespace zv::txn {
namespace {

// "REPO/NAME VERSION" into `out`; false for anything else.
bool parse_hold(std::string_view line, Hold &out)
{
    std::vector<std::string_view> fields = split_fields(line);
    if (fields.size() != 2)
        return false;
    // The field is divided at its first slash while still escaped, and each half is unescaped by
    // itself.
    std::size_t slash = fields[0].find('/');
    if (slash == std::string_view::npos ||
        !unescape(fields[0].substr(0, slash), out.repo) ||
        !unescape(fields[0].substr(slash + 1), out.name) ||
        !unescape(fields[1], out.version))
        return false;
    // The checks run on the unescaped text, the form in which callers get the names.
    return usable_store_name(out.repo.c_str()) && usable_store_name(out.name.c_str()) &&
           valid_version_text(out.version.c_str());
}

} // namespace

HoldsRead read_holds(const char *path, std::vector<Hold> &out)
{
    out.clear();
    std::string text;
    // Cleared because read_small_file can also refuse a file without a failing system call; an old
    // ENOENT would then pass for a missing file.
    errno = 0;
    if (!read_small_file(path, kMaxHoldsBytes, text)) {
        if (errno == ENOENT)
            return HoldsRead::Ok;
        return errno == EACCES || errno == EPERM ? HoldsRead::Denied : HoldsRead::Damaged;
    }
    bool whole = for_each_line(text, [&](std::string_view line) {
        Hold hold;
        if (!parse_hold(line, hold))
            return false;
        out.push_back(std::move(hold));
        return true;
    });
    if (!whole) {
        // One bad line discards the holds already read, so a caller never works with part of the
        // list.
        out.clear();
        return HoldsRead::Damaged;
    }
    return HoldsRead::Ok;
}

bool write_holds(const char *path, const std::vector<Hold> &holds)
{
    // No holds are stored as no file, which read_holds reports as Ok with an empty list.
    if (holds.empty())
        return ::unlink(path) == 0 || errno == ENOENT;
    std::string text;
    for (const Hold &hold : holds) {
        append_escaped(text, hold.repo);
        text += '/';
        append_escaped(text, hold.name);
        text += ' ';
        append_escaped(text, hold.version);
        text += '\n';
    }
    // The size is tested before writing, as a file above 1,048,576 bytes would be refused by
    // read_holds.
    return text.size() <= kMaxHoldsBytes && write_file_atomically(path, text);
}

int drop_holds(int scope, uint32_t uid)
{
    TxnPaths paths;
    if (!txn_paths(scope, uid, paths))
        return -1;
    // ENOTDIR also means that no such file can exist, so it counts as removed.
    return ::unlink(paths.holds.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

} // namespace zv::txn
