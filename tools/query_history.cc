// zvquery --history: the lines the commits of an istore wrote into its
// history file, which its user may read without root.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>

#include "base/unique_fd.h"
#include "domain/history.h"
#include "json_output.h"
#include "query.h"
#include "tool_output.h"

namespace zvquery {
namespace {

// The time in UTC as "2026-12-21T11:40:02Z".
std::string utc_text(std::int64_t seconds)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char buf[32];
    // Either call can fail, for instance on a year too large for tm. The plain number of seconds
    // is then returned, so callers get some text in any case. 0 gives "1970-01-01T00:00:00Z", 20
    // characters, well within `buf`.
    if (!::gmtime_r(&t, &tm) || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return std::to_string(seconds);
    return buf;
}

Json versions_json(const std::vector<std::string> &paths)
{
    Json list = Json::array();
    for (const std::string &path : paths) {
        Json item = Json::object();
        zv::history::VersionPath v;
        // A path that does not split is still listed, as an object with only "path". Readers of
        // the JSON have to expect both shapes in one array.
        if (zv::history::split_version_path(path, v)) {
            set_text(item, "repo", v.repo.c_str());
            set_text(item, "name", v.name.c_str());
            set_text(item, "version", v.version.c_str());
        } else {
            set_text(item, "path", path.c_str());
        }
        list.push_back(std::move(item));
    }
    return list;
}

// Takes the text and its parsed entries together, so show_history need not parse twice. The
// descriptor is borrowed and stays the caller's; a negative one means there is no index, and
// nothing is kept.
KeptChange kept_of(int index_fd, const std::string &text,
                   const std::vector<zv::history::Entry> &entries)
{
    KeptChange out;
    zv::history::Kept kept;
    // The descriptor is tested first, so kept_is_current is not called with -1.
    if (index_fd < 0 || !zv::history::parse_kept(text, kept) ||
        !zv::history::kept_is_current(kept, index_fd))
        return out;
    // The kept record names its change only by sequence. Unless an entry has that number,
    // `present` stays false and the record is ignored.
    for (const zv::history::Entry &e : entries)
        if (e.sequence == kept.sequence) {
            out.present = true;
            out.sequence = kept.sequence;
            out.files = kept.files;
            out.bytes = kept.bytes;
            out.removed = e.removed;
        }
    return out;
}

// Gives, for example, "(can be rolled back: keeps 1 file, 300 bytes)"; 0 files takes the plural.
std::string kept_text(const KeptChange &kept)
{
    std::string text = "(can be rolled back: keeps ";
    text += std::to_string(kept.files);
    text += kept.files == 1 ? " file, " : " files, ";
    text += std::to_string(kept.bytes);
    text += " bytes)";
    return text;
}

} // namespace

KeptChange kept_change(const Asked &asked)
{
    // The history is read, and checked for being current, through this one descriptor, so both
    // concern the same directory even if the path is replaced meanwhile. O_NOFOLLOW refuses a
    // symbolic link as the last part of the path.
    zv::UniqueFd dir(::open(asked.ctx.index, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Any failure to open counts as nothing kept, without a message; show_history reports the same
    // failure unless the directory is missing.
    if (!dir)
        return {};
    const std::string text = zv::history::read_history_at(dir.get());
    return kept_of(dir.get(), text, zv::history::parse(text));
}

std::vector<std::string> kept_versions(const KeptChange &kept, const char *repo, const char *name)
{
    std::vector<std::string> out;
    for (const std::string &path : kept.removed) {
        zv::history::VersionPath v;
        // The null tests come first because comparing a std::string with a null pointer is
        // undefined. A package without a repo or name therefore has no kept versions.
        if (repo && name && zv::history::split_version_path(path, v) && v.repo == repo &&
            v.name == name)
            out.push_back(v.version);
    }
    return out;
}

int show_history(const Asked &asked)
{
    zv::UniqueFd dir(::open(asked.ctx.index, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A missing index directory is an istore without changes: the text stays empty, no entries are
    // printed and the exit status is 0. Other errors are reported.
    if (!dir && errno != ENOENT) {
        zvtools::print_error("Cannot read the history of %s: %s", asked.where.c_str(),
                             std::strerror(errno));
        return 1;
    }
    const std::string text = dir ? zv::history::read_history_at(dir.get()) : std::string();
    const std::vector<zv::history::Entry> entries = zv::history::parse(text);
    const KeptChange kept = kept_of(dir ? dir.get() : -1, text, entries);
    if (asked.json) {
        Json list = Json::array();
        for (const zv::history::Entry &e : entries) {
            Json item = Json::object();
            item["sequence"] = e.sequence;
            item["time"] = utc_text(e.time);
            // 0 in `undoes` marks a change that is not a rollback, and becomes null.
            item["rollback_of"] = e.undoes ? Json(e.undoes) : Json(nullptr);
            item["added"] = versions_json(e.added);
            item["removed"] = versions_json(e.removed);
            // Stays null for every entry but the one whose change can still be rolled back.
            Json held = nullptr;
            if (kept.present && kept.sequence == e.sequence) {
                held = Json::object();
                held["files"] = kept.files;
                held["bytes"] = kept.bytes;
            }
            item["kept"] = std::move(held);
            list.push_back(std::move(item));
        }
        Json document = Json::object();
        document["history"] = std::move(list);
        print_json(document);
        return 0;
    }
    for (const zv::history::Entry &e : entries) {
        // The line grows in a fixed order: sequence, time, the change it undoes, additions,
        // removals, the kept note. A rollback of change 6 may begin "7 2026-12-21T11:40:02Z
        // rollback of 6:".
        std::string line = std::to_string(e.sequence) + " " + utc_text(e.time);
        if (e.undoes)
            line += " rollback of " + std::to_string(e.undoes) + ":";
        for (const std::string &path : e.added)
            line += " +" + zv::history::describe(path);
        for (const std::string &path : e.removed)
            line += " -" + zv::history::describe(path);
        if (kept.present && kept.sequence == e.sequence) {
            line += ' ';
            line += kept_text(kept);
        }
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

} // namespace zvquery
