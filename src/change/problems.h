// Problems as the rules of a change find them: each a record with the
// fields of zv_problem and its English line, made by problem_texts.h and
// handed to the caller's zv_problem_list at the end of a call.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarvane_change.h"

namespace zv::change {

struct Problem {
    zv_problem_kind kind;
    zv_severity severity;
    std::optional<std::string> package;
    std::optional<std::string> other;
    std::optional<std::string> path;
    std::optional<std::string> wanted;
    std::optional<std::string> found;
    std::string line;
};

// The problems of one call, in the order the rules found them.
class Problems {
public:
    void add(Problem problem) { items_.push_back(std::move(problem)); }
    bool refused() const;
    const std::vector<Problem> &items() const { return items_; }

private:
    std::vector<Problem> items_;
};

// Appends copies of `problems` to `out` (nothing when `out` is null).
// False when memory ran out: `out` then holds what it held before.
bool hand_out(const Problems &problems, zv_problem_list *out);

} // namespace zv::change
