// drop_spare and zv_drop_spare, and the notes of the stage operations.
#include "base/c_boundary.h"
#include "transaction/spare.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "domain/layout.h"
#include "domain/results.h"
#include "transaction/stage_paths.h"
#include "transaction/stage_record.h"
#include "transaction/text_fields.h"
#include "base/sha256.h"

namespace zv::txn {

namespace {

// Some 10,000 packages take a megabyte.
constexpr std::size_t kMaxInstalledFile = 64u << 20;

// The record of the stage of `ctx`, when it holds a transaction's lock.
bool record_of(const zv_context *ctx, TxnPaths &paths)
{
    // A live context fails here even under the lock, since its `staged` is 0, so the notes made
    // through it end as kNoRecord.
    return ctx && ctx->staged == 1 && ctx->lock_fd >= 0 &&
           txn_paths(ctx->scope, ctx->uid, paths);
}

// Looks for the record before appending, which is how a stage that keeps none (kNoRecord) is told
// from a write that failed (kNoteFailed).
int note(const zv_context *ctx, std::string_view line)
{
    TxnPaths paths;
    if (!record_of(ctx, paths))
        return kNoRecord;
    struct stat st;
    if (::lstat(paths.record.c_str(), &st) != 0)
        return kNoRecord;
    if (append_note(paths.record.c_str(), line))
        return kNoted;
    (void)::unlink(paths.record.c_str());
    // A record that lacks this note would tell the commit less than was done to the stage, so no
    // record is left rather than an incomplete one.
    return kNoteFailed;
}

} // namespace

int drop_spare(int scope, uint32_t uid)
{
    TxnPaths paths;
    if (!txn_paths(scope, uid, paths))
        return -1;
    // The record first: a commit that writes its journal looks for its
    // record afterwards, so that one of the two removals always reaches
    // it (see the commit).
    // Not flushed: after a power loss no journal of the boot before is
    // trusted anyway.
    bool failed = false;
    // One failed removal does not end the loop: the remaining files still go, and the failure
    // shows only in the result. A file that was not there counts as removed.
    for (const Path *file : {&paths.record, &paths.journal, &paths.installed, &paths.installed_next})
        if (::unlink(file->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
            failed = true;
    return failed ? -1 : 0;
}

// For a null or stage context `ctx_` is null, which turns both the constructor and the destructor
// into no-ops. Only the pointer is kept, so the context must outlive this object.
LiveChange::LiveChange(const zv_context *ctx) : ctx_(ctx && ctx->staged == 0 ? ctx : nullptr)
{
    if (ctx_)
        (void)drop_spare(ctx_->scope, ctx_->uid);
}

LiveChange::~LiveChange()
{
    if (ctx_)
        (void)drop_spare(ctx_->scope, ctx_->uid);
}

bool read_vouched_installed(const zv_context *ctx, std::string &text)
{
    TxnPaths paths;
    StageStart start;
    StageOps ops;
    // One touched package or a rescan is enough to refuse: the text describes the store as it was
    // when the stage began. An empty digest means that the journal had no such file to vouch for.
    if (!record_of(ctx, paths) || !read_record(paths.record.c_str(), start, ops) ||
        start.origin != Origin::Spare || start.installed_digest.empty() || ops.rescanned ||
        !ops.touched.empty())
        return false;
    // The digest is taken of the text just read, so a file replaced or damaged since the journal
    // was written is refused. `text` may already be filled when this returns false. At the rate
    // given above, 64 MiB holds some 640,000 packages.
    return read_small_file(paths.installed.c_str(), kMaxInstalledFile, text) &&
           sha256_hex(text) == start.installed_digest;
}

// Writes beside the vouched file, not over it, so read_vouched_installed can still read the old
// set. The note comes second and carries the digest: if it fails, the new file stays but no record
// names it.
bool prepare_installed(const zv_context *ctx, std::string_view text, bool unchanged)
{
    TxnPaths paths;
    if (!record_of(ctx, paths) || !write_file_atomically(paths.installed_next.c_str(), text, false))
        return false;
    return note(ctx, installed_next_note(sha256_hex(text), unchanged)) == kNoted;
}

// Touched packages and a rescan do not matter here, unlike in read_vouched_installed; only a
// relink, or a start from something other than the spare, ends the vouching.
bool stage_links_vouched(const zv_context *ctx)
{
    TxnPaths paths;
    StageStart start;
    StageOps ops;
    return record_of(ctx, paths) && read_record(paths.record.c_str(), start, ops) &&
           start.origin == Origin::Spare && !ops.relinked;
}

int note_touched(const zv_context *ctx, const char *repo, const char *name)
{
    return note(ctx, touched_note(repo, name));
}

int note_index_deferred(const zv_context *ctx) { return note(ctx, kIndexDeferredNote); }
int note_rescanned(const zv_context *ctx) { return note(ctx, kRescannedNote); }
int note_relinked(const zv_context *ctx) { return note(ctx, kRelinkedNote); }
int note_rollback(const zv_context *ctx, std::uint64_t sequence)
{
    return note(ctx, rollback_note(sequence));
}

// The flag is the mere presence of the file that defer_index_rebuild makes; its contents are never
// read.
bool index_rebuild_deferred(const zv_context *ctx)
{
    TxnPaths paths;
    struct stat st;
    return record_of(ctx, paths) && ::lstat(paths.defer.c_str(), &st) == 0;
}

} // namespace zv::txn

namespace {

int drop_spare_of(int scope, uint32_t uid)
{
    return zv::txn::drop_spare(scope, uid);
}

} // namespace

extern "C" ZV_API int zv_drop_spare(int scope, uint32_t uid)
{
    return zv::at_c_boundary(-1, [&] { return drop_spare_of(scope, uid); });
}

namespace {

int defer_index_rebuild(const zv_context *ctx)
{
    zv::txn::TxnPaths paths;
    if (!zv::txn::record_of(ctx, paths))
        return zv::kTxnBadContext;
    struct stat st;
    // Deferred rebuilds are noted in the stage's record, so a stage without one is refused before
    // the flag is made.
    if (::lstat(paths.record.c_str(), &st) != 0)
        return zv::kTxnStageFailed;
    // Without O_EXCL a second call in the same transaction succeeds too. A symbolic link in the
    // flag's place makes the open fail. The descriptor closes on return, as only the file's
    // existence counts.
    zv::UniqueFd flag(::open(paths.defer.c_str(),
                             O_WRONLY | O_CREAT | O_NOFOLLOW | zv::kOpenBaseFlags, 0600));
    return flag ? zv::kTxnOk : zv::kTxnStageFailed;
}

} // namespace

extern "C" ZV_API int zv_defer_index_rebuild(const zv_context *ctx)
{
    return zv::at_c_boundary(zv::kTxnStageFailed, [&] { return defer_index_rebuild(ctx); });
}
