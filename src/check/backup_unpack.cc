#include "check/backup_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <atomic>
#include <cstring>
#include <unistd.h>
#include <utility>

#include "base/archive_handle.h"
#include "base/inflating_reader.h"
#include "base/path_buffer.h"
#include "check/backup_check.h"
#include "check/private_dir.h"
#include "check/text.h"
#include "domain/layout.h"
#include "domain/results.h"
#include "istoreutils/restore.h"
#include "istoreutils/restore_files.h"
#include "log/progress.h"
#include "zarvane_check.h"

namespace zv::check {

namespace {

Unpacked refused(std::string problem)
{
    Unpacked out;
    out.result = ZV_CHECKED_RESTORE_REFUSED;
    out.problem = std::move(problem);
    return out;
}

// "it is damaged or truncated (<libarchive's words>)", and where.
std::string damage(struct archive *a, const std::string &where)
{
    const char *words = archive_error_string(a);
    return std::string("it is damaged or truncated (") + (words ? words : "unknown error") + ")" +
           where;
}

} // namespace

Unpacked unpack_backup(int fd, const std::string &uid_text,
                       const std::string &target_dir, const std::function<void()> &first_passed,
                       zv_progress_fn progress_fn, void *progress_user,
                       const std::function<void(const char *, bool)> &store_written,
                       zv::FileQueue *files)
{
    // A gzip stream that cannot be read through is a damaged backup;
    // anything else is none.
    unsigned char magic[2];
    if (::pread(fd, magic, sizeof magic, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b)
        return refused("it is not a backup (not a gzip tar archive)");
    const std::atomic<uint64_t> *read_bytes = nullptr;
    zv::ArchiveReader reader = zv::open_inflating_tar_fd(fd, &read_bytes);
    if (!reader)
        return refused("it is damaged or truncated (its first block cannot be read)");
    struct archive *a = reader.get();

    zv::ProgressReport progress(ZV_PROGRESS_RESTORE, a, fd, progress_fn, progress_user);
    progress.count_archive_bytes(read_bytes);
    zv::MemberWriter writer(a, target_dir.c_str(), kUnpackedName, progress);
    // The destination lies in the private directory (private_dir.h).
    writer.keep_directories_open();
    if (files)
        writer.write_files_aside(*files);
    // A name the destination's path cannot hold whole would be cut, and
    // the member written elsewhere than it says.
    const std::size_t room =
        zv::kPathMax - 1 - (target_dir.size() + 1 + std::strlen(kUnpackedName) + 1);
    // Where a store member's name below the store begins: after
    // "<uid>/store/" (for the system istore, "store/").
    const std::size_t store_at = (uid_text.empty() ? 0 : uid_text.size() + 1) +
                                 std::strlen(zv::layout::kTreeNames[zv::layout::kStore]) + 1;
    TreesSeen trees;
    bool first = true;
    // The name of the member read last; shown as messages show it only
    // when one needs it.
    std::string last;
    // The reading, ended by the first member that cannot be taken.
    auto read = [&]() -> Unpacked {
        struct archive_entry *entry;
        for (;;) {
            int r = archive_read_next_header(a, &entry);
            if (r == ARCHIVE_EOF)
                break;
            if (r != ARCHIVE_OK)
                return refused(
                    damage(a, last.empty() ? "" : " after member " + shown_member(last.c_str())));
            std::string problem = member_problem(entry, uid_text, trees);
            if (!problem.empty())
                return refused(problem);
            const char *name = archive_entry_pathname(entry);
            last = name;
            if (std::strlen(name) > room)
                return refused("member " + shown_member(name) +
                               " has a name too long to be restored");
            if (std::exchange(first, false) && first_passed)
                first_passed();
            // The backup's links tree is read through, not unpacked: the links
            // tree is made anew from the store (unpacked_trees.h).
            const bool unpacked = trees.last != zv::layout::kLinks;
            if (unpacked && (writer.write(entry) != 0 || writer.error() != 0)) {
                Unpacked out;
                out.result = ZV_CHECKED_RESTORE_FAILED;
                out.member = shown_member(name);
                out.error = writer.error();
                return out;
            }
            if (!(unpacked ? writer.data_whole() : archive_read_data_skip(a) == ARCHIVE_OK))
                return refused(damage(a, " in member " + shown_member(name)));
            // The tree's own directory has no name below it.
            if (trees.last == zv::layout::kStore && store_written && std::strlen(name) > store_at)
                store_written(name + store_at, archive_entry_filetype(entry) == AE_IFDIR);
            progress.member();
            if (files && files->failed())
                break;
        }
        if (std::string problem = missing_tree(trees, uid_text); !problem.empty())
            return refused(problem);
        return Unpacked{};
    };
    Unpacked out = read();
    // A queued file that failed came before whatever ended the reading.
    if (writer.files_written() != 0) {
        out = Unpacked{};
        out.result = ZV_CHECKED_RESTORE_FAILED;
        out.member = shown_member(writer.failed_member());
        out.error = writer.error();
    }
    return out;
}

std::string unpack_failure_line(const Unpacked &unpacked, const std::string &whose,
                                const char *from)
{
    switch (unpacked.result) {
    case ZV_CHECKED_RESTORE_REFUSED:
        return format("Cannot restore %s from %s: %s; nothing was changed", whose.c_str(), from,
                      unpacked.problem.c_str());
    case ZV_CHECKED_RESTORE_FAILED:
        return format("Cannot restore %s: unpacking %s failed at member %s (%s); nothing was "
                      "changed",
                      whose.c_str(), from, unpacked.member.c_str(), std::strerror(unpacked.error));
    default: return std::string();
    }
}

} // namespace zv::check
