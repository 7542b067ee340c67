// zvstore -r: restore a user's istore from a backup made by zvstore -b.
//
// The backup is outside input that root unpacks, and the library's restore
// unpacks what precedes the first damage and reports success, so the
// archive is read through and refused unless it is whole and holds only
// what a backup of this uid holds: directories, regular files and
// symbolic links, below "<uid>/index", "<uid>/store" and "<uid>/links".
// Once its first member has passed, the unpacking into a private
// directory of root's on /zarvane's file system runs beside the rest of
// that reading (each opens the file anew), since both take about as long
// and nothing leaves the private directory before the check has passed.
// The result is checked again there and moved into place by renames, so
// the user's trees appear whole or not at all. The index is rebuilt and
// the links tree made anew from the store (a backup holds no links), and
// the trees are given to the uid as zvstore -n gives them.
#include "store_restore.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <mutex>
#include <string>
#include <new>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

#include "cli.h"
#include "istore.h"
#include "tool_output.h"
#include "istore_lock.h"
#include "progress_line.h"
#include "base/archive_handle.h"
#include "base/inflating_reader.h"
#include "domain/layout.h"
#include "base/path_rules.h"
#include "base/unique_fd.h"
#include "zarvane.h"

namespace zvtools {

namespace {

constexpr const auto &kTrees = zv::layout::kTreeNames;
constexpr mode_t kTreeMode = zv::layout::kPrivateMode;

// Why the member cannot belong to a backup of `uid`, or empty when it can.
std::string member_problem(struct archive_entry *entry, const std::string &uid_text,
                           bool (&seen)[zv::layout::kTreeCount])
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

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path) == 0 ? 0 : -1;
}

// The private directory the backup is unpacked in, removed with what it
// holds when the restore ends. It is root's, 0700, in a directory only
// root may write, so nothing in it can change under the walk that removes
// it, which never follows a link.
class PrivateDir {
public:
    PrivateDir() = default;
    PrivateDir(const PrivateDir &) = delete;
    PrivateDir &operator=(const PrivateDir &) = delete;
    bool make(uint32_t uid)
    {
        path_ = std::string(zv_usr.path) + "/.restore-" + std::to_string(uid) + "-XXXXXX";
        if (!::mkdtemp(path_.data())) {
            path_.clear();
            return false;
        }
        return ::chmod(path_.c_str(), 0700) == 0;
    }
    ~PrivateDir()
    {
        if (!path_.empty())
            (void)::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The check of the backup, on a thread of its own while the library
// unpacks it; where no thread can be started, on the caller's before the
// unpacking, as the result is needed before anything is moved anyway.
// The unpacking waits for the first member to pass, so that a file that
// is no backup of the uid at all is refused at once, not unpacked first.
class BackupCheck {
public:
    BackupCheck(int fd, const std::string &uid_text) : fd_(fd), uid_text_(uid_text)
    {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::exception &) {
            run();
        }
    }
    ~BackupCheck() { (void)problem(); }
    BackupCheck(const BackupCheck &) = delete;
    BackupCheck &operator=(const BackupCheck &) = delete;

    // Waits until the first member is judged; false when the check has
    // refused the file by then (problem() says why).
    bool first_member_passed()
    {
        std::unique_lock lock(mutex_);
        judged_.wait(lock, [this] { return first_judged_; });
        return first_passed_;
    }

    // Empty when the backup is whole and of the uid; waits for the check.
    const std::string &problem()
    {
        if (thread_.joinable())
            thread_.join();
        return problem_;
    }

private:
    void run()
    {
        std::string problem;
        try {
            problem = check_backup(fd_, uid_text_, [this] { judge_first(true); });
        } catch (const std::bad_alloc &) {
            problem = "out of memory";
        }
        problem_ = std::move(problem);
        judge_first(false);
    }

    // The first judgement stands; a later call only says the check ended.
    void judge_first(bool passed)
    {
        std::lock_guard lock(mutex_);
        if (!first_judged_) {
            first_judged_ = true;
            first_passed_ = passed;
        }
        judged_.notify_all();
    }

    const int fd_;
    const std::string &uid_text_;
    std::string problem_;
    std::mutex mutex_;
    std::condition_variable judged_;
    bool first_judged_ = false, first_passed_ = false;
    std::thread thread_;
};

} // namespace

int restore_istore(uint32_t uid, const char *in_path, bool verbose)
{
    const std::string uid_text = std::to_string(uid);
    // The directories the trees (and the lock) go in, as zvstore -n makes
    // them; on a new machine nothing else is there yet.
    if (!prepare_user_skeleton())
        return kExitFailure;
    IstoreLock lock;
    int locked = lock.take(ZV_SCOPE_USR, uid);
    if (locked != 0) {
        print_error("Cannot restore the istore of uid %u: %s", uid,
                    start_result_text(locked));
        return kExitFailure;
    }
    zv_context live;
    zv_init_live_context(&live, ZV_SCOPE_USR, uid);
    for (const char *tree : {live.index, live.store, live.links}) {
        struct stat st;
        if (::lstat(tree, &st) == 0 || user_commit_interrupted(uid)) {
            print_error("Cannot restore the istore of uid %u: it exists already (%s); delete it "
                        "first with 'zvstore -x %u'",
                        uid, tree, uid);
            return kExitFailure;
        }
    }

    zv::UniqueFd in(::open(in_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        print_error("Cannot restore the istore of uid %u from %s: %s", uid, in_path,
                    in ? "not a regular file" : std::strerror(errno));
        return kExitFailure;
    }
    // Declared before the check, so that the check has ended (it reads
    // `in`) before the directory and the descriptor go.
    PrivateDir work;
    const bool made = work.make(uid);
    const int made_error = errno;
    if (verbose)
        print_info("Reading the backup %s through", in_path);
    BackupCheck check(in.get(), uid_text);
    int restored = 0;
    if (made && check.first_member_passed()) {
        // The library opens the file anew through the descriptor: the
        // same file as the check's, with an offset of its own.
        const std::string through_fd = "/proc/self/fd/" + std::to_string(in.get());
        if (verbose)
            print_info("Unpacking the backup into %s", work.path().c_str());
        LibraryProgress progress("Restoring the istore of uid " + uid_text, !verbose);
        restored = zv_restore_istore(through_fd.c_str(), work.path().c_str(), "t");
    }
    if (!check.problem().empty()) {
        print_error("Cannot restore the istore of uid %u from %s: %s; nothing was changed",
                    uid, in_path, check.problem().c_str());
        return kExitFailure;
    }
    if (!made) {
        print_error("Cannot restore the istore of uid %u: no private directory in %s (%s)",
                    uid, zv_usr.path, std::strerror(made_error));
        return kExitFailure;
    }
    if (restored != 0) {
        print_error("Cannot restore the istore of uid %u: unpacking %s failed", uid,
                    in_path);
        return kExitFailure;
    }
    const std::string unpacked = work.path() + "/t/" + uid_text;
    const char *targets[] = {live.index, live.store, live.links};
    for (int i = 0; i < zv::layout::kTreeCount; ++i) {
        std::string from = unpacked + "/" + kTrees[i];
        struct stat tree_st;
        if (::lstat(from.c_str(), &tree_st) != 0 || !S_ISDIR(tree_st.st_mode)) {
            print_error("Cannot restore the istore of uid %u: the backup changed while it "
                        "was read", uid);
            return kExitFailure;
        }
    }
    // Nothing of the backup's links tree is kept: the relink makes it anew.
    {
        zv::UniqueFd parent(::open(unpacked.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const char *links = kTrees[zv::layout::kLinks];
        if (!parent || ::renameat(parent.get(), links, parent.get(), "links.old") != 0 ||
            ::mkdirat(parent.get(), links, kTreeMode) != 0) {
            print_error("Cannot restore the istore of uid %u: %s", uid, std::strerror(errno));
            return kExitFailure;
        }
    }

    // The trees come into place by other means than the library's.
    (void)zv_drop_spare(ZV_SCOPE_USR, uid);
    int moved = 0;
    for (; moved < zv::layout::kTreeCount; ++moved) {
        std::string from = unpacked + "/" + kTrees[moved];
        if (::rename(from.c_str(), targets[moved]) != 0)
            break;
    }
    if (moved < zv::layout::kTreeCount) {
        int saved = errno;
        for (int i = moved - 1; i >= 0; --i)
            (void)::rename(targets[i], (unpacked + "/" + kTrees[i]).c_str());
        print_error("Cannot restore the istore of uid %u: moving %s into place failed (%s)",
                    uid, targets[moved], std::strerror(saved));
        return kExitFailure;
    }
    if (zv_rebuild_index(&live) != 0 || zv_relink_store(&live) != 0) {
        print_error("The istore of uid %u was restored, but its index or links could not be "
                    "made; run 'zvstore -s %u'",
                    uid, uid);
        return kExitFailure;
    }
    // After the relink, which makes the links tree anew.
    for (const char *tree : targets) {
        if (::chown(tree, uid, static_cast<gid_t>(-1)) != 0 || ::chmod(tree, kTreeMode) != 0) {
            print_error("The istore of uid %u was restored, but %s could not be given to "
                        "the uid (%s)",
                        uid, tree, std::strerror(errno));
            return kExitFailure;
        }
    }
    print_success("Restored the istore of uid %u from %s", uid, in_path);
    return kExitOk;
}

} // namespace zvtools
