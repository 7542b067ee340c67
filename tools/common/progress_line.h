// A one-line progress display on standard error for long work (packing,
// downloads, installation, backup, restore): what is done so far in bytes
// and files, the rate, and the share of the whole when it is known. It is
// drawn only when standard error is a terminal; on a pipe or a file every
// call does nothing. Redrawn at most a few times a second, and cleared
// when the work ends or a message is printed, so that it never mixes with
// other lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "zarvane.h"

namespace zvtools {

class ProgressLine {
public:
    // `label` starts the line ("Packing hello-1.0.0.tar.gz"). `enabled`
    // false gives a line that never draws (the -V log replaces it).
    explicit ProgressLine(std::string label, bool enabled = true);
    ~ProgressLine();
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    // Shows `bytes` and `files` done (files 0: not shown), of `total`
    // bytes when it is not 0.
    void update(uint64_t bytes, uint64_t files, uint64_t total = 0);
    // Removes the line from the terminal.
    void clear();

    bool drawing() const { return enabled_; }

private:
    void draw(uint64_t bytes, uint64_t files, uint64_t total);

    std::string label_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
};

// Shows what a library operation reports on `line`: the archive's bytes
// of its size when the size is known, else the contents' bytes.
void show_library_progress(ProgressLine &line, const zv_progress &progress);

// Whether progress lines are drawn at all: standard error is a terminal.
bool progress_wanted();

// Clears the progress line on the terminal, if one is shown, before
// another line is printed (the tool printer calls it).
void progress_line_give_way();

// Makes the library's long operations (installation, backup, restore)
// report to a progress line labelled `label` while it lives, when
// progress lines are wanted and `enabled`; the library's callback is
// unset again at the end.
class LibraryProgress {
public:
    LibraryProgress(std::string label, bool enabled);
    ~LibraryProgress();
    LibraryProgress(const LibraryProgress &) = delete;
    LibraryProgress &operator=(const LibraryProgress &) = delete;

private:
    ProgressLine line_;
};

} // namespace zvtools
