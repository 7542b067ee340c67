#include "change/archive_shape.h"

#include <archive.h>
#include <archive_entry.h>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

#include "base/dir_walk.h"
#include "base/inflating_reader.h"
#include "domain/link_mapping.h"
#include "base/unique_fd.h"
#include "change/store_walk.h"
#include "istoreutils/link_farm.h"
#include "istoreutils/link_plan.h"

namespace zv::change {
namespace {

// Where an entry of a version directory lands in the links tree: its path
// below the version directory mapped by the link farm's own rule.
std::string links_path(const std::string &below_version)
{
    static const std::string kBase = "v";
    std::string full = kBase + "/" + below_version;
    return link_relative_path(full.c_str(), kBase.size());
}

char kind_of(mode_t type)
{
    return type == S_IFDIR ? 'd' : type == S_IFLNK ? 'l' : 'f';
}

bool published(char kind) { return kind != 'd'; }

// The shape of one version as the link farm, planning, tells it. A later
// entry of the same path replaces an earlier one, as a later link does.
class ShapeRecorder final : public LinkRecorder {
public:
    void add_dir(const char *rel, std::size_t len) override
    {
        shape.entries[std::string(rel, len)] = 'd';
    }
    void add_link(const char *rel, std::size_t len, bool symlink) override
    {
        shape.entries[std::string(rel, len)] = symlink ? 'l' : 'f';
    }

    PathShape shape;
};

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

namespace {

// Takes the member `entry` into `out`, or into `found` when it is no
// payload or too long.
void take_member(archive_entry *entry, MemberSorter &members, std::size_t room,
                 ArchiveMembers &found, PathShape &out)
{
    const char *path = archive_entry_pathname(entry);
    mode_t type = archive_entry_filetype(entry);
    // A hard link is installed as a regular file; devices, FIFOs and
    // sockets make nothing.
    if (archive_entry_hardlink(entry))
        type = S_IFREG;
    const char *below = nullptr;
    switch (members.place(path, type == S_IFDIR, &below)) {
    case MemberSorter::Place::Payload: break;
    case MemberSorter::Place::Outside: found.outside.add(path); return;
    default: return;
    }
    if (type != S_IFDIR && type != S_IFREG && type != S_IFLNK)
        return;
    std::vector<std::string> parts = member_components(below);
    // A member with a ".." is passed over by installation, whatever its
    // length.
    if (!parts.empty() && std::strlen(below) > room)
        found.too_long.add(path);
    // The link farm passes over hidden names and all they hold.
    bool hidden = false;
    for (const std::string &part : parts)
        hidden = hidden || part[0] == '.';
    if (parts.empty() || hidden)
        return;
    // Parents that the member implies are made as directories.
    std::string rel;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            rel += '/';
        rel += parts[i];
        if (i + 1 < parts.size())
            out.entries.emplace(links_path(rel), 'd');
    }
    out.entries[links_path(rel)] = kind_of(type);
}

} // namespace

ArchiveMembers read_archive_shape(int archive_fd, const std::string &prefix, std::size_t room,
                                  PathShape &out, MemberHook *also)
{
    ArchiveMembers found;
    // Only the headers matter, but a gzip stream is inflated to reach
    // them: on every core where the package's members allow it.
    const std::atomic<uint64_t> *file_bytes = nullptr;
    ArchiveReader reader = open_inflating_tar_fd(archive_fd, &file_bytes);
    if (!reader) {
        found.readable = false;
        found.no_memory = out_of_memory(nullptr);
        return found;
    }
    if (also)
        also->begin(reader.get(), file_bytes);
    MemberSorter members(prefix);
    archive_entry *entry = nullptr;
    for (;;) {
        int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            return found;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            found.readable = false;
            found.no_memory = out_of_memory(reader.get());
            return found;
        }
        take_member(entry, members, room, found, out);
        if (also)
            also->member(reader.get(), entry);
    }
}

PathShape version_shape(const zv_context &ctx, const std::string &version_path, int version_fd)
{
    ShapeRecorder recorder;
    (void)link_pkg_way(&ctx, -1, version_path.c_str(), LinkWay::Plan, &recorder, version_fd);
    return std::move(recorder.shape);
}

void visit_package_shapes(const zv_context &ctx, ReadBudget &budget, const char *repo,
                          const char *name, UniqueFd &pkg_fd, VersionShapeFn fn, void *data)
{
    UniqueDir versions = UniqueDir::adopt(pkg_fd);
    if (!versions)
        return;
    const std::string package_dir = std::string(ctx.store) + "/" + repo + "/" + name + "/";
    for_each_entry(versions.get(), Hidden::Keep, [&](const dirent &version) {
        if (!walk_into(version, budget))
            return !budget.spent();
        UniqueFd version_fd(::openat(versions.fd(), version.d_name, kStoreWalkFlags));
        if (!version_fd)
            return true;
        // The version is listed from the descriptor of this walk: a link
        // put in its place since cannot lead the link farm elsewhere.
        fn(data, repo, name, version_shape(ctx, package_dir + version.d_name, version_fd.get()));
        return true;
    });
}

void visit_version_shapes(const zv_context &ctx, ReadBudget &budget, VersionShapeFn fn,
                          void *data)
{
    for_each_store_package(ctx.store, budget, [&](const char *repo, const char *name, int,
                                                  UniqueFd &pkg_fd) {
        visit_package_shapes(ctx, budget, repo, name, pkg_fd, fn, data);
    });
}

} // namespace zv::change
