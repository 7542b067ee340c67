/*
 * Records the identity and change times of the live and spare tree roots, and later tells whether
 * those roots are still exactly as recorded. record_roots fills the boot id, time and roots of a
 * Journal, write_journal seals it as text, read_journal parses it back and roots_as_recorded
 * compares it with the disk. An unchanged change time proves something only if a later change
 * would have shown, so stat_settled waits for the clock to pass the times it read, unless
 * change_times_move finds that the file system makes such a wait needless.
 */
#include "transaction/journal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "base/unique_fd.h"
#include "domain/layout.h"
#include "transaction/text_fields.h"

namespace zv::txn {

namespace {

constexpr std::string_view kMagic = "zarvane-journal 1";
constexpr std::size_t kJournalLimit = 16u << 20;
// How long a recording waits for the clock to pass the change times it
// reads: a few ticks of the coarsest kernel clock (100 Hz).
constexpr long kSettleWaitNs = 50L * 1000 * 1000;
// Steps of 1 ms against a limit of 50 ms: stat_settled sleeps at most 50 times and reads the roots
// at most 51 times.
constexpr long kSettleStepNs = 1000L * 1000;

Stamp stamp_of(const struct statx_timestamp &t)
{
    return Stamp{t.tv_sec, t.tv_nsec};
}

void append_root(std::string &out, const char *side, int tree, const RootStat &st)
{
    out += "root ";
    out += side;
    out += ' ';
    out += kTreeNames[tree];
    append_root_fields(out, st);
    out += '\n';
}

// "root SIDE TREE dev ino has_birth bs bns cs cns uid mode"; `seen` gets
// the bit of the root it names.
bool parse_root(const std::vector<std::string_view> &f, Journal &j, unsigned &seen)
{
    // Three leading words and the nine values of parse_root_fields make twelve.
    if (f.size() != 12)
        return false;
    int side = f[1] == "live" ? 0 : f[1] == "spare" ? 1 : -1;
    int tree = -1;
    for (int t = 0; t < kTreeCount; ++t)
        if (f[2] == kTreeNames[t])
            tree = t;
    if (side < 0 || tree < 0)
        return false;
    if (!parse_root_fields(f, 3, side == 0 ? j.live[tree] : j.spare[tree]))
        return false;
    // Live trees take the low bits and spare ones those above. With three trees, live tree 0 sets
    // 1 << 0 = 1 and spare tree 1 sets 1 << (3 + 1) = 16.
    seen |= 1u << (side * kTreeCount + tree);
    return true;
}

} // namespace

// Writes nine values, each with a space before it, in the order parse_root_fields reads them. The
// generation record uses the same form, so a change here alters both files.
void append_root_fields(std::string &out, const RootStat &st)
{
    for (std::uint64_t v : {st.dev, st.ino, static_cast<std::uint64_t>(st.has_birth)})
        out += ' ' + std::to_string(v);
    // The birth time is written even when has_birth is 0, which keeps the number of fields fixed.
    out += ' ' + std::to_string(st.birth.sec) + ' ' + std::to_string(st.birth.nsec);
    out += ' ' + std::to_string(st.change.sec) + ' ' + std::to_string(st.change.nsec);
    out += ' ' + std::to_string(st.uid) + ' ' + std::to_string(st.mode);
}

bool parse_stamp(std::string_view sec, std::string_view nsec, Stamp &out)
{
    std::int64_t s;
    std::uint64_t ns;
    if (!parse_signed(sec, s) || !parse_unsigned(nsec, ns) || ns >= 1000000000u)
        return false;
    out = Stamp{s, static_cast<std::uint32_t>(ns)};
    return true;
}

bool parse_root_fields(const std::vector<std::string_view> &f, std::size_t first, RootStat &st)
{
    // The count must match exactly, so extra fields at the end are refused too.
    if (f.size() != first + kRootFields)
        return false;
    std::uint64_t birth, uid, mode;
    // The wide values are checked against UINT32_MAX before they are narrowed below. On failure
    // `st` may already be partly filled.
    if (!parse_unsigned(f[first], st.dev) || !parse_unsigned(f[first + 1], st.ino) ||
        !parse_unsigned(f[first + 2], birth) || birth > 1 ||
        !parse_stamp(f[first + 3], f[first + 4], st.birth) ||
        !parse_stamp(f[first + 5], f[first + 6], st.change) ||
        !parse_unsigned(f[first + 7], uid) || uid > UINT32_MAX ||
        !parse_unsigned(f[first + 8], mode) || mode > UINT32_MAX)
        return false;
    st.has_birth = birth == 1;
    st.uid = static_cast<std::uint32_t>(uid);
    st.mode = static_cast<std::uint32_t>(mode);
    return true;
}

void append_links_lines(std::string &out, const LinkFacts &links)
{
    out += links.exclusive ? "exclusive 1\n" : "exclusive 0\n";
    // The longest "bare" line has 5 + 16 + 1 + 16 + 1 + 10 + 1 = 50 characters, and 51 with the
    // terminator.
    char line[80];
    for (const BareDir &dir : links.bare) {
        std::snprintf(line, sizeof line, "bare %016llx %016llx %u\n",
                      static_cast<unsigned long long>(dir.a), static_cast<unsigned long long>(dir.b),
                      dir.count);
        out += line;
    }
}

bool parse_links_line(const std::vector<std::string_view> &f, LinkFacts &links)
{
    if (f[0] == "exclusive" && f.size() == 2 && (f[1] == "0" || f[1] == "1")) {
        links.exclusive = f[1] == "1";
        return true;
    }
    // The writer pads both halves to 16 digits, so any other length is refused. Sixteen digits of
    // 4 bits also fill the 64-bit value without overflow.
    if (f[0] != "bare" || f.size() != 4 || f[1].size() != 16 || f[2].size() != 16)
        return false;
    BareDir dir{};
    std::uint64_t count;
    for (int half = 0; half < 2; ++half) {
        std::uint64_t value = 0;
        for (char c : f[1 + half]) {
            // Only lower-case digits are taken, as the writer prints them. For a final "1f" the
            // loop below computes 1 << 4 | 15 = 31.
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0)
                return false;
            value = value << 4 | static_cast<std::uint64_t>(digit);
        }
        (half == 0 ? dir.a : dir.b) = value;
    }
    if (!parse_unsigned(f[3], count) || count == 0 || count > UINT32_MAX)
        return false;
    dir.count = static_cast<std::uint32_t>(count);
    links.bare.push_back(dir);
    return true;
}

bool stat_root(const char *path, RootStat &out)
{
    struct statx stx;
    if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_CTIME | STATX_BTIME,
                &stx) != 0)
        return false;
    // statx reports in stx_mask what the file system really supplied. The birth time is not
    // demanded, since some have none; has_birth records that. A link or a plain file at the path
    // fails the directory test.
    const unsigned needed = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_CTIME;
    if ((stx.stx_mask & needed) != needed || !S_ISDIR(stx.stx_mode))
        return false;
    out = RootStat{};
    out.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    out.ino = stx.stx_ino;
    out.has_birth = (stx.stx_mask & STATX_BTIME) != 0;
    if (out.has_birth)
        out.birth = stamp_of(stx.stx_btime);
    out.change = stamp_of(stx.stx_ctime);
    out.uid = stx.stx_uid;
    out.mode = stx.stx_mode;
    return true;
}

Stamp coarse_now()
{
    struct timespec ts;
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0)
        return Stamp{};
    return Stamp{ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec)};
}

bool settled_before(const Stamp &change, const Stamp &now)
{
    // The change must lie strictly before `now`: within the same tick a second change could get
    // the same time. A time of whole milliseconds is taken as a sign of coarse stamps: 123000000
    // is refused, 123456789 leaves 456789 and passes.
    return change < now && change.nsec % 1000000u != 0;
}

bool change_times_move()
{
    // 0 not known yet, 1 they move, 2 they may not.
    static std::atomic<int> known{0};
    // Only a finished measurement is remembered; a failed or undecided one is tried again at the
    // next call.
    if (int k = known.load(std::memory_order_relaxed); k != 0)
        return k == 1;
    // Two changes in one tick of the clock, with a reading between them:
    // only a file system that moves the change time of an inode whose
    // time was read gives the second a later time.
    UniqueFd dir(::open(layout::kLockDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kOpenBaseFlags));
    struct stat st;
    if (!dir || ::fstat(dir.get(), &st) != 0)
        return false;
    // Setting the mode the directory already has changes nothing but its change time.
    const mode_t mode = st.st_mode & 07777;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Stamp before = coarse_now();
        struct statx first, second;
        if (::fchmod(dir.get(), mode) != 0 ||
            ::statx(dir.get(), "", AT_EMPTY_PATH, STATX_CTIME, &first) != 0 ||
            ::fchmod(dir.get(), mode) != 0 ||
            ::statx(dir.get(), "", AT_EMPTY_PATH, STATX_CTIME, &second) != 0)
            return false;
        // The clock is read on both sides of the two changes. Only if it stood still does a later
        // second time come from the file system and not from a tick.
        if (!(coarse_now() == before))
            continue; // a tick passed: no answer
        bool moved = stamp_of(first.stx_ctime) < stamp_of(second.stx_ctime);
        known.store(moved ? 1 : 2, std::memory_order_relaxed);
        return moved;
    }
    // Undecided after three attempts, so the answer is the cautious one, which makes stat_settled
    // wait for the clock.
    return false;
}

// Reads all roots again in each round, so that `at` and the values in `out` belong to the same
// round.
bool stat_settled(const Path *paths, int count, RootStat *out, Stamp &at, bool &fine)
{
    fine = change_times_move();
    for (long waited = 0;; waited += kSettleStepNs) {
        // The clock first: a change after this reading gets a later time.
        Stamp now = coarse_now();
        bool settled = true;
        for (int i = 0; i < count; ++i) {
            if (!stat_root(paths[i].c_str(), out[i]))
                return false;
            if (!fine && out[i].change.nsec % 1000000u == 0)
                return false; // coarse time stamps: no wait helps
            // The loop goes on after an unsettled root, because a later one may be unreadable or
            // coarse and then waiting is pointless.
            settled = settled && (fine || settled_before(out[i].change, now));
        }
        if (settled) {
            at = now;
            return true;
        }
        if (waited >= kSettleWaitNs)
            return false;
        struct timespec step{0, kSettleStepNs};
        // nanosleep writes the remaining time back into `step`, so a signal does not shorten the
        // wait.
        while (::nanosleep(&step, &step) != 0 && errno == EINTR) {
        }
    }
}

bool read_journal(const char *path, Journal &out)
{
    std::string text;
    if (!read_small_file(path, kJournalLimit, text))
        return false;
    // The last line holds the digest of everything before it.
    std::string_view body;
    if (!sealed_body(text, body))
        return false;

    out = Journal{};
    bool magic = false;
    unsigned roots = 0;
    bool ok = for_each_line(body, [&](std::string_view line) {
        if (!magic)
            return magic = line == kMagic;
        std::vector<std::string_view> f = split_fields(line);
        if (f[0] == "time" && f.size() == 4 && (f[3] == "fine" || f[3] == "coarse")) {
            out.fine_times = f[3] == "fine";
            return parse_stamp(f[1], f[2], out.time);
        }
        if (f[0] == "root")
            return parse_root(f, out, roots);
        if (f[0] == "index" && f.size() == 2) {
            // The writer puts "-" for an empty digest, so that the line keeps its two fields.
            out.index_digest = f[1] == "-" ? "" : std::string(f[1]);
            return true;
        }
        if (f[0] == "installed" && f.size() == 2) {
            out.installed_digest = f[1] == "-" ? "" : std::string(f[1]);
            return true;
        }
        if (f[0] == "boot" && f.size() == 2) {
            out.boot = std::string(f[1]);
            return !out.boot.empty();
        }
        if (parse_links_line(f, out.links))
            return true;
        return false;
    });
    // All live and spare roots must have been named: with three trees, (1 << 6) - 1 = 63. A
    // missing "boot" line passes here, but roots_as_recorded then returns false.
    return ok && magic && roots == (1u << (2 * kTreeCount)) - 1;
}

bool write_journal(const char *path, const Journal &journal)
{
    std::string text(kMagic);
    text += '\n';
    text += "time " + std::to_string(journal.time.sec) + ' ' + std::to_string(journal.time.nsec) +
            (journal.fine_times ? " fine\n" : " coarse\n");
    if (journal.boot.empty())
        return false;
    text += "boot " + journal.boot + '\n';
    for (int t = 0; t < kTreeCount; ++t)
        append_root(text, "live", t, journal.live[t]);
    for (int t = 0; t < kTreeCount; ++t)
        append_root(text, "spare", t, journal.spare[t]);
    text += "index " + (journal.index_digest.empty() ? std::string("-") : journal.index_digest) +
            '\n';
    text += "installed " +
            (journal.installed_digest.empty() ? std::string("-") : journal.installed_digest) + '\n';
    append_links_lines(text, journal.links);
    if (!seal_text(text))
        return false;
    // Whole or not there, against a process that dies; nothing needs to
    // be flushed (see boot).
    return write_file_atomically(path, text, false);
}

bool record_roots(const TxnPaths &paths, Journal &journal)
{
    journal.boot = boot_id();
    if (journal.boot.empty())
        return false;
    // Both sides go into one array, so that a single clock reading covers them all. With three
    // trees, live tree 1 is at index 1 and its spare at 4.
    Path roots[2 * kTreeCount];
    RootStat stats[2 * kTreeCount];
    for (int t = 0; t < kTreeCount; ++t) {
        roots[t] = paths.live[t];
        roots[kTreeCount + t] = paths.spare_trees[t];
    }
    if (!stat_settled(roots, 2 * kTreeCount, stats, journal.time, journal.fine_times))
        return false;
    for (int t = 0; t < kTreeCount; ++t) {
        journal.live[t] = stats[t];
        journal.spare[t] = stats[kTreeCount + t];
    }
    return true;
}

std::string boot_id()
{
    std::string text;
    if (!read_small_file("/proc/sys/kernel/random/boot_id", 64, text))
        return {};
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    // Allowing only these characters also keeps the id a single field of the "boot" line.
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'))
            return {};
    return text;
}

bool roots_as_recorded(const TxnPaths &paths, const Journal &journal)
{
    // The journal is written without a flush and so counts only within the boot that wrote it.
    if (journal.boot.empty() || journal.boot != boot_id())
        return false;
    for (int t = 0; t < kTreeCount; ++t) {
        const RootStat *recorded[2] = {&journal.live[t], &journal.spare[t]};
        const Path *where[2] = {&paths.live[t], &paths.spare_trees[t]};
        for (int side = 0; side < 2; ++side) {
            RootStat now;
            // With coarse times an equal change time is not enough: a change in the tick of the
            // recording would look the same. Each recorded time must therefore also lie before the
            // journal's own.
            if (!stat_root(where[side]->c_str(), now) || !(now == *recorded[side]) ||
                (!journal.fine_times && !settled_before(recorded[side]->change, journal.time)))
                return false;
        }
    }
    return true;
}

} // namespace zv::txn
