/*
 * Draws one status line on standard error and wipes it again. Library reports pass from the
 * callback through update(), which limits the rate, to draw(). g_shown names the line now on the
 * terminal, so that code printing a message can clear it without knowing its owner; it has no
 * lock, so drawing and clearing belong on one thread.
 */
#include "progress_line.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

#include "zarvane.h"

namespace zvtools {
namespace {

// Redraws at most this often: a terminal is not a log.
constexpr auto kRedraw = std::chrono::milliseconds(100);

// The line on the terminal now, if any.
ProgressLine *g_shown = nullptr;

std::string size_text(double bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // The bound keeps the index inside the table, so larger sizes stay in TiB. 1536 becomes "1.5
    // KiB".
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

unsigned terminal_width()
{
    winsize ws{};
    // A terminal may report 0 columns, which would cut the text to nothing.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

void on_library_progress(const zv_progress *progress, void *user)
{
    show_library_progress(*static_cast<ProgressLine *>(user), *progress);
}

} // namespace

void show_library_progress(ProgressLine &line, const zv_progress &progress)
{
    // With no archive size the total passed is 0, and draw() then leaves out the share.
    line.update(progress.archive_size ? progress.archive_bytes : progress.bytes, progress.files,
                progress.archive_size);
}

bool progress_wanted()
{
    return ::isatty(STDERR_FILENO) == 1;
}

void progress_line_give_way()
{
    if (g_shown)
        g_shown->clear();
}

ProgressLine::ProgressLine(std::string label, bool enabled)
    : label_(std::move(label)), enabled_(enabled && progress_wanted()),
      start_(std::chrono::steady_clock::now())
{
}

ProgressLine::~ProgressLine()
{
    clear();
}

void ProgressLine::update(uint64_t bytes, uint64_t files, uint64_t total)
{
    if (!enabled_)
        return;
    // Updates at 0, 40 and 120 ms draw at 0 and 120. After clear() the next one draws at once.
    auto now = std::chrono::steady_clock::now();
    // The first state is shown at once, later ones when a redraw is due.
    if (shown_ && now - last_draw_ < kRedraw)
        return;
    // Set before draw(), which computes the rate from it.
    last_draw_ = now;
    draw(bytes, files, total);
}

void ProgressLine::draw(uint64_t bytes, uint64_t files, uint64_t total)
{
    std::string text = label_ + ": " + size_text(static_cast<double>(bytes));
    if (total > 0) {
        text += " of " + size_text(static_cast<double>(total));
        char share[16];
        // Multiplied before dividing, as the integer quotient would be 0 until the end: 512 of
        // 2048 gives 25.
        std::snprintf(share, sizeof share, " (%u%%)",
                      static_cast<unsigned>(bytes >= total ? 100 : 100 * bytes / total));
        text += share;
    }
    if (files > 0)
        text += ", " + std::to_string(files) + (files == 1 ? " file" : " files");
    // Right after the start the elapsed time is too short for a meaningful rate, and could be 0.
    double seconds = std::chrono::duration<double>(last_draw_ - start_).count();
    if (seconds > 0.05)
        text += ", " + size_text(static_cast<double>(bytes) / seconds) + "/s";
    // One line: never wider than the terminal, so it never wraps.
    unsigned width = terminal_width();
    if (text.size() >= width)
        text.resize(width > 1 ? width - 1 : 0);
    // Flushed first so that earlier output appears before the line. "\r" then overwrites the old
    // text and the escape erases what a longer one left.
    std::fflush(stdout);
    std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
    std::fflush(stderr);
    shown_ = true;
    g_shown = this;
}

void ProgressLine::clear()
{
    if (!shown_)
        return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    shown_ = false;
    if (g_shown == this)
        g_shown = nullptr;
}

LibraryProgress::LibraryProgress(std::string label, bool enabled)
    : line_(std::move(label), enabled)
{
    // The library keeps the address of line_, which holds because this class cannot be copied.
    if (line_.drawing())
        zv_set_progress(on_library_progress, &line_);
}

LibraryProgress::~LibraryProgress()
{
    // The callback goes before line_ is destroyed, so no report reaches a dead object. A line that
    // does not draw leaves the registration alone.
    if (line_.drawing())
        zv_set_progress(nullptr, nullptr);
}

} // namespace zvtools
