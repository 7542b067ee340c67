// The differences a verification finds, as the walk collects them, and
// their C records with the English texts of zvquery -k.
#pragma once

#include <string>
#include <vector>

#include "zarvane_check.h"

namespace zv::check {

struct Difference {
    zv_difference_kind kind;
    std::string path;
    std::string wanted; // empty where the kind has none
    std::string found;
    int error = 0;      // errno of the unreadable kinds
};

// The text after the path, as zvquery -k prints it.
std::string difference_detail(const Difference &d);

// Moves `found` into `out`'s items and count, each with its detail and
// line. False when memory runs out; `out` then holds no items.
bool export_differences(const std::vector<Difference> &found, zv_verification &out);

} // namespace zv::check
