// zv_set_progress and the reports of the long operations.
#include "log/progress.h"

#include <archive.h>
#include <sys/stat.h>

namespace {

// The one setting the library keeps between calls.
zv_progress_fn g_progress_fn = nullptr;
void *g_progress_user = nullptr;

// Contents reported at least this often within one large file.
constexpr uint64_t kDataStep = 1u << 20;

} // namespace

extern "C" ZV_API void zv_set_progress(zv_progress_fn fn, void *user)
{
    g_progress_fn = fn;
    g_progress_user = fn ? user : nullptr;
}

namespace zv {

void process_progress(zv_progress_fn &fn, void *&user)
{
    fn = g_progress_fn;
    user = g_progress_user;
}

ProgressReport::ProgressReport(int32_t operation, struct archive *a, const char *archive_path)
    : ProgressReport(operation, a, archive_path, g_progress_fn, g_progress_user)
{
}

ProgressReport::ProgressReport(int32_t operation, struct archive *a, const char *archive_path,
                               zv_progress_fn fn, void *user)
    : fn_(fn), user_(fn ? user : nullptr), archive_(a)
{
    state_.operation = operation;
    struct stat st;
    if (fn_)
        set_size(archive_path && ::stat(archive_path, &st) == 0, st);
}

ProgressReport::ProgressReport(int32_t operation, struct archive *a, int archive_fd,
                               zv_progress_fn fn, void *user)
    : fn_(fn), user_(fn ? user : nullptr), archive_(a)
{
    state_.operation = operation;
    struct stat st;
    if (fn_)
        set_size(archive_fd >= 0 && ::fstat(archive_fd, &st) == 0, st);
}

void ProgressReport::set_size(bool known, const struct stat &st)
{
    if (known && S_ISREG(st.st_mode))
        state_.archive_size = static_cast<uint64_t>(st.st_size);
}

void ProgressReport::member()
{
    if (!fn_)
        return;
    ++state_.files;
    report();
}

void ProgressReport::data(size_t n)
{
    if (!fn_)
        return;
    state_.bytes += n;
    if (state_.bytes - reported_bytes_ >= kDataStep)
        report();
}

void ProgressReport::replay(const zv_progress &done)
{
    if (fn_)
        call(done);
}

void ProgressReport::report()
{
    reported_bytes_ = state_.bytes;
    if (file_bytes_) {
        state_.archive_bytes = file_bytes_->load(std::memory_order_relaxed);
    } else {
        la_int64_t moved = archive_ ? archive_filter_bytes(archive_, -1) : 0;
        state_.archive_bytes = moved > 0 ? static_cast<uint64_t>(moved) : 0;
    }
    call(state_);
}

// The callback is a C function of the caller's: clang's -fsanitize=function
// cannot check its type (a C caller's function has no type information),
// and a C program would lack the C++ handler that the check calls.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
void ProgressReport::call(zv_progress shown)
{
    fn_(&shown, user_);
}

} // namespace zv
