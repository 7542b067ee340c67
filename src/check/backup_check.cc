#include "check/backup_check.h"

#include <archive.h>
#include <archive_entry.h>
#include <exception>
#include <functional>
#include <unistd.h>
#include <utility>

#include "base/archive_handle.h"
#include "base/inflating_reader.h"
#include "domain/layout.h"
#include "base/path_rules.h"
#include "base/worker_threads.h"

namespace zv::check {

namespace {

constexpr const auto &kTrees = zv::layout::kTreeNames;
static_assert(zv::layout::kTreeCount == 3);

// Reads the whole archive from `fd`; empty when it is a whole backup of
// `uid`, else why not. `first_passed` is called once the first member
// has passed, when the file looks like a backup of the uid.
std::string check_backup(int fd, const std::string &uid_text,
                         const std::function<void()> &first_passed)
{
    // A gzip stream that cannot be read through is a damaged backup;
    // anything else is none.
    unsigned char magic[2];
    if (::pread(fd, magic, sizeof magic, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b)
        return "it is not a backup (not a gzip tar archive)";
    // Opened anew through the descriptor: the same file, inflated on
    // every core where the backup's members allow it.
    const std::string through_fd = "/proc/self/fd/" + std::to_string(fd);
    zv::ArchiveReader reader = zv::open_inflating_tar(through_fd.c_str());
    if (!reader)
        return "it is damaged or truncated (its first block cannot be read)";
    struct archive *a = reader.get();
    bool seen[zv::layout::kTreeCount] = {};
    bool first = true;
    struct archive_entry *entry;
    char buf[65536];
    for (;;) {
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK)
            return std::string("it is damaged or truncated (") + archive_error_string(a) + ")";
        std::string problem = member_problem(entry, uid_text, seen);
        if (!problem.empty())
            return problem;
        if (std::exchange(first, false))
            first_passed();
        // The data is read, not skipped, so that damage anywhere shows.
        for (;;) {
            la_ssize_t n = archive_read_data(a, buf, sizeof buf);
            if (n == 0)
                break;
            if (n < 0)
                return std::string("it is damaged or truncated (") + archive_error_string(a) + ")";
        }
    }
    for (int i = 0; i < zv::layout::kTreeCount; ++i)
        if (!seen[i])
            return std::string("it holds no ") + kTrees[i] + " tree of uid " + uid_text;
    return "";
}

} // namespace

std::string member_problem(struct archive_entry *entry, const std::string &uid_text,
                           bool (&seen)[3])
{
    const char *name_text = archive_entry_pathname(entry);
    if (!name_text)
        return "a member has no name";
    std::string name = name_text;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    const std::string shown = "'" + name + "'";
    if (!zv::plain_relative_path(name, zv::SlashAtEnd::Allowed))
        return "member " + shown + " is not a plain relative path";
    std::size_t slash = name.find('/');
    std::string top = name.substr(0, slash);
    if (top != uid_text) {
        bool digits = !top.empty() && top.find_first_not_of("0123456789") == std::string::npos;
        return digits ? "it is a backup of uid " + top + ", not of uid " + uid_text
                      : "member " + shown + " lies outside the istore of uid " + uid_text;
    }
    const mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK))
        return "member " + shown + " is neither a directory, a regular file nor a symbolic link";
    if (slash == std::string::npos)
        return type == AE_IFDIR ? "" : "member " + shown + " is not a directory";
    std::string rest = name.substr(slash + 1);
    std::string tree = rest.substr(0, rest.find('/'));
    for (int i = 0; i < zv::layout::kTreeCount; ++i) {
        if (tree == kTrees[i]) {
            if (rest == tree) {
                if (type != AE_IFDIR)
                    return "member " + shown + " is not a directory";
                seen[i] = true;
            }
            return "";
        }
    }
    return "member " + shown + " is none of the index, store and links trees";
}

BackupCheck::BackupCheck(int fd, const std::string &uid_text) : fd_(fd), uid_text_(uid_text)
{
    if (zv::usable_cores() > 1) {
        try {
            zv::SignalsBlocked blocked;
            thread_ = std::thread([this] { run(); });
            return;
        } catch (const std::exception &) {
        }
    }
    run();
}

BackupCheck::~BackupCheck()
{
    (void)problem();
}

bool BackupCheck::first_member_passed()
{
    std::unique_lock lock(mutex_);
    judged_.wait(lock, [this] { return first_judged_; });
    // A check that has ended already has judged the whole file.
    return first_passed_ && !(ended_ && !problem_.empty());
}

const std::string &BackupCheck::problem()
{
    if (thread_.joinable())
        thread_.join();
    return problem_;
}

bool BackupCheck::out_of_memory()
{
    (void)problem();
    return out_of_memory_;
}

void BackupCheck::run()
{
    std::string problem;
    bool no_memory = false;
    try {
        problem = check_backup(fd_, uid_text_, [this] { judge_first(true); });
    } catch (...) {
        // Only the strings can throw, when memory runs out.
        problem = "out of memory";
        no_memory = true;
    }
    {
        std::lock_guard lock(mutex_);
        problem_ = std::move(problem);
        out_of_memory_ = no_memory;
        ended_ = true;
    }
    judge_first(false);
}

// The first judgement stands; a later call only says the check ended.
void BackupCheck::judge_first(bool passed)
{
    std::lock_guard lock(mutex_);
    if (!first_judged_) {
        first_judged_ = true;
        first_passed_ = passed;
    }
    judged_.notify_all();
}

} // namespace zv::check
