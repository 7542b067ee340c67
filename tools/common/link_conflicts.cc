#include "link_conflicts.h"

#include <archive.h>
#include <archive_entry.h>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

#include "base/beneath.h"
#include "base/inflating_reader.h"
#include "domain/link_mapping.h"
#include "base/dir_walk.h"
#include "base/unique_fd.h"
#include "store_walk.h"

namespace zvtools {
namespace {

constexpr int kDirFlags = kStoreWalkFlags;

// Where an entry of a version directory lands in the links tree: its path
// below the version directory mapped by the link farm's own rule.
std::string links_path(const std::string &below_version)
{
    static const std::string kBase = "v";
    std::string full = kBase + "/" + below_version;
    return zv::link_relative_path(full.c_str(), kBase.size());
}

char kind_of(mode_t type)
{
    return type == S_IFDIR ? 'd' : type == S_IFLNK ? 'l' : 'f';
}

bool published(char kind) { return kind != 'd'; }

// Records one entry below the version directory, given by its path there.
// A later entry of the same path replaces an earlier one, as a later
// archive member does.
void add_entry(PathShape &shape, const std::string &below_version, char kind)
{
    shape.entries[links_path(below_version)] = kind;
}

// The shape of the version directory open at `version_fd`. The walk keeps
// its pending directories on the heap, takes any depth and never follows
// a link: each is opened beneath the version directory with no link on
// the way, since in a user's store a directory listed a moment ago may be
// a link by the time the walk goes below it.
PathShape shape_of_version(int version_fd)
{
    PathShape shape;
    const zv::BeneathMode how = zv::openat2_works(version_fd) ? zv::BeneathMode::Openat2
                                                              : zv::BeneathMode::Components;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string rel = std::move(pending.back());
        pending.pop_back();
        zv::UniqueFd fd(zv::open_beneath(version_fd, rel.empty() ? "." : rel.c_str(),
                                         kDirFlags, 0, how));
        zv::UniqueDir dir = zv::UniqueDir::adopt(fd);
        if (!dir)
            continue;
        zv::for_each_entry(dir.get(), zv::Hidden::Skip, [&](const dirent &entry) {
            mode_t type = zv::entry_type_nofollow(dir.fd(), entry);
            if (type != S_IFDIR && type != S_IFREG && type != S_IFLNK)
                return true;
            std::string child = rel.empty() ? entry.d_name : rel + "/" + entry.d_name;
            add_entry(shape, child, kind_of(type));
            if (type == S_IFDIR)
                pending.push_back(std::move(child));
            return true;
        });
    }
    return shape;
}

// The components of a member path as the file system resolves them: empty
// and "." components name nothing. Empty when a ".." is among them (such a
// member is not installed) or nothing is left.
std::vector<std::string> member_components(const char *below)
{
    std::vector<std::string> parts;
    const char *p = below;
    while (*p) {
        const char *slash = std::strchr(p, '/');
        size_t len = slash ? static_cast<size_t>(slash - p) : std::strlen(p);
        std::string part(p, len);
        if (part == "..")
            return {};
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        p += len;
        if (*p == '/')
            ++p;
    }
    return parts;
}

} // namespace

std::vector<PathClash> path_clashes(const PathShape &mine, const PathShape &theirs)
{
    std::vector<PathClash> out;
    const PathShape &small = mine.entries.size() <= theirs.entries.size() ? mine : theirs;
    const PathShape &large = &small == &mine ? theirs : mine;
    for (const auto &[path, kind] : small.entries) {
        auto other = large.entries.find(path);
        if (other == large.entries.end() || (!published(kind) && !published(other->second)))
            continue;
        if (&small == &mine)
            out.push_back({path, kind, other->second});
        else
            out.push_back({path, other->second, kind});
    }
    return out;
}

bool read_archive_shape(const char *archive_path, const std::string &prefix, PathShape &out)
{
    // Only the headers matter, but a gzip stream is inflated to reach
    // them: on every core where the package's members allow it.
    zv::ArchiveReader reader = zv::open_inflating_tar(archive_path);
    if (!reader)
        return false;
    archive_entry *entry = nullptr;
    for (;;) {
        int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            return true;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return false;
        const char *path = archive_entry_pathname(entry);
        if (!path || std::strncmp(path, prefix.c_str(), prefix.size()) != 0)
            continue;
        mode_t type = archive_entry_filetype(entry);
        // A hard link is installed as a regular file; devices, FIFOs and
        // sockets make nothing.
        if (archive_entry_hardlink(entry))
            type = S_IFREG;
        if (type != S_IFDIR && type != S_IFREG && type != S_IFLNK)
            continue;
        std::vector<std::string> parts = member_components(path + prefix.size());
        // The link farm passes over hidden names and all they hold.
        bool hidden = false;
        for (const std::string &part : parts)
            hidden = hidden || part[0] == '.';
        if (parts.empty() || hidden)
            continue;
        // Parents that the member implies are made as directories.
        std::string rel;
        for (size_t i = 0; i < parts.size(); ++i) {
            rel += (i ? "/" : "") + parts[i];
            if (i + 1 < parts.size())
                out.entries.emplace(links_path(rel), 'd');
        }
        add_entry(out, rel, kind_of(type));
    }
}

void visit_version_shapes(const zv_context &ctx, VersionShapeFn fn, void *data)
{
    for_each_store_package(ctx.store, [&](const char *repo, const char *name, zv::UniqueFd &pkg_fd) {
        zv::UniqueDir versions = zv::UniqueDir::adopt(pkg_fd);
        if (!versions)
            return;
        zv::for_each_entry(versions.get(), zv::Hidden::Skip, [&](const dirent &version) {
            zv::UniqueFd version_fd(::openat(versions.fd(), version.d_name, kDirFlags));
            if (version_fd)
                fn(data, repo, name, shape_of_version(version_fd.get()));
            return true;
        });
    });
}

} // namespace zvtools
