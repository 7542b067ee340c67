// What a failed start of an istore's lock means, for the messages of the
// checks ("Cannot restore the istore of uid 1000: <text>"), in the words
// the tools use for every operation that takes the lock.
#pragma once

namespace zv::check {

// The result that stands for a lock directory that cannot be made, which
// zv_lock_live_context cannot tell apart from a recovery that fails.
inline constexpr int kLockDirFailed = -1;

// The text of kLockDirFailed or a result of zv_lock_live_context.
const char *lock_result_text(int result);

} // namespace zv::check
