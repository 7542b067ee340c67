// The record builder: entries collected during the payload pass, each
// file's SHA-256 computed from the chunks as they are written, and the
// record written once the payload is complete.
#include "istoreutils/install_record.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "istoreutils/record_format.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

namespace zv {

namespace {

// Collects payload entries in memory and turns them into one text record at the end. A regular
// file goes through begin_file, file_data for its chunks in order, then end_file, and all three
// share one running digest, so one file must end before the next begins. Directories and links
// take a single call. A digest failure sets failed_, which stays set and makes write refuse. write
// sorts the entries, drops repeated paths, builds the whole text and puts it in place by a rename.
constexpr mode_t kRecordMode = 0644;

void append_dep_list(std::string &out, const char *keyword, const char *item, const zv_dep *deps)
{
    if (!deps)
        return;
    // The array ends at the first item with a null name. It is counted beforehand because the
    // count precedes the items; an empty array still gives a line with 0, a null one gives no
    // line.
    std::size_t count = 0;
    while (deps[count].name)
        ++count;
    out += keyword;
    out += ' ';
    record::append_unsigned(out, count);
    out += '\n';
    for (const zv_dep *d = deps; d->name; ++d) {
        out += item;
        out += ' ';
        record::append_field(out, d->name);
        record::append_version(out, d->version);
        out += '\n';
    }
}

void append_text_line(std::string &out, const char *keyword, const char *text)
{
    // Null leaves the line out, while an empty string still writes it; write relies on this by
    // passing "" for a missing name or repo.
    if (!text)
        return;
    out += keyword;
    out += ' ';
    record::append_field(out, text);
    out += '\n';
}

// The path as the record keeps it: the components that name something,
// without empty or "." ones (an archive may write "usr/" or "a//./b",
// which the system resolves to the same entry).
std::string normalized(const char *path)
{
    std::string out;
    const char *p = path;
    while (*p) {
        const char *end = std::strchr(p, '/');
        std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        // For example "./usr//lib/" becomes "usr/lib", and "." or "/" becomes empty. A ".."
        // component is kept as it is.
        if (len > 0 && !(len == 1 && *p == '.')) {
            if (!out.empty())
                out += '/';
            out.append(p, len);
        }
        p += len;
        while (*p == '/')
            ++p;
    }
    return out;
}

} // namespace

void RecordBuilder::add_directory(const char *path, mode_t mode)
{
    // The version directory itself, given as "." or "./", normalizes to nothing and gets no entry.
    std::string rel = normalized(path);
    if (!rel.empty())
        entries_.push_back(Entry{std::move(rel), 'd', mode & 07777, 0, {}});
}

void RecordBuilder::add_symlink(const char *path, mode_t mode, const char *target)
{
    // The target text travels in the digest field and its length in size; write tells the two uses
    // apart by the type.
    entries_.push_back(Entry{normalized(path), 'l', mode & 07777, std::strlen(target), target});
}

bool RecordBuilder::add_hardlink(const char *path, const char *existing)
{
    const std::string from = normalized(existing);
    // The search runs from the newest entry back, so a file listed twice lends its latest size and
    // digest. Only regular files match.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->path == from && it->type == 'f') {
            // Copied out first, since growing the vector may invalidate the iterator.
            Entry copy = *it;
            copy.path = normalized(path);
            entries_.push_back(std::move(copy));
            return true;
        }
    }
    return false;
}

bool RecordBuilder::begin_file()
{
    if (!digest_.begin())
        failed_ = true;
    return !failed_;
}

bool RecordBuilder::file_data(const void *data, std::size_t size)
{
    if (!digest_.update(data, size))
        failed_ = true;
    return !failed_;
}

bool RecordBuilder::end_file(const char *path, mode_t mode, off_t size)
{
    std::string hex;
    if (!digest_.finish(hex)) {
        failed_ = true;
        return false;
    }
    entries_.push_back(Entry{normalized(path), 'f', mode & 07777,
                             static_cast<unsigned long long>(size), std::move(hex)});
    return true;
}

bool RecordBuilder::write(int repo_fd, const char *version_name, const zv_pkg &pkg)
{
    if (failed_)
        return false;
    // An archive may list a path twice; what stands on disk is its last
    // state, and the record lists each path once, in byte order.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry &a, const Entry &b) { return a.path < b.path; });
    std::vector<Entry> unique;
    unique.reserve(entries_.size());
    for (Entry &e : entries_) {
        // The stable sort keeps equal paths in the order they were added, so overwriting the last
        // kept entry leaves the latest one. Entries are moved out here, so a builder can write its
        // record only once.
        if (!unique.empty() && unique.back().path == e.path)
            unique.back() = std::move(e);
        else
            unique.push_back(std::move(e));
    }

    std::string out;
    out.reserve(128 + unique.size() * 112);
    out += record::kMagicLine;
    out += '\n';
    append_text_line(out, "name", pkg.name ? pkg.name : "");
    append_text_line(out, "repo", pkg.repo ? pkg.repo : "");
    out += "version";
    record::append_version(out, pkg.version);
    out += '\n';
    append_text_line(out, "description", pkg.desc);
    append_text_line(out, "maintainer", pkg.maint);
    append_text_line(out, "copyright", pkg.copyright);
    append_dep_list(out, "depends", "dep", pkg.deps);
    append_dep_list(out, "conflicts", "conf", pkg.confs);
    // Counted after repeats are dropped, so the number matches the lines that follow.
    out += "entries ";
    record::append_unsigned(out, unique.size());
    out += '\n';
    char mode[8];
    for (const Entry &e : unique) {
        out += e.type;
        // The mode was masked to 07777, so it fits four octal digits: 0755 gives " 0755 ", six
        // characters and the terminator in a buffer of eight.
        std::snprintf(mode, sizeof mode, " %04o ", static_cast<unsigned>(e.mode));
        out += mode;
        // A directory line holds only type, mode and path.
        if (e.type != 'd') {
            record::append_unsigned(out, e.size);
            out += ' ';
            if (e.type == 'f')
                out += e.digest;
            else
                record::append_field(out, e.digest.data(), e.digest.size());
            out += ' ';
        }
        record::append_field(out, e.path.data(), e.path.size());
        out += '\n';
    }
    out += "end\n";

    const std::string name = record::file_name(version_name);
    // A temporary file left by an interrupted write would make the O_EXCL open fail, so it is
    // unlinked first; finding none is fine.
    const std::string temp = name + ".new";
    (void)::unlinkat(repo_fd, temp.c_str(), 0);
    UniqueFd fd(::openat(repo_fd, temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | kOpenBaseFlags, kRecordMode));
    if (!fd)
        return false;
    // The order matters: fchmod undoes what the umask took from the mode, and close is checked
    // because a write error may surface only there. The rename comes last, so any earlier failure
    // leaves the final name untouched.
    bool ok = zv::write_all(fd.get(), out.data(), out.size()) && ::fchmod(fd.get(), kRecordMode) == 0 && fd.close() == 0 &&
              ::renameat(repo_fd, temp.c_str(), repo_fd, name.c_str()) == 0;
    if (!ok)
        (void)::unlinkat(repo_fd, temp.c_str(), 0);
    return ok;
}

} // namespace zv
