// The problem lists of the C interface: made from the rules' records,
// read and released by the caller.
#include <cstdlib>
#include <cstring>
#include <new>

#include "change/problems.h"

namespace zv::change {

namespace {

// A heap copy of an optional text (NULL for none); false when memory ran
// out for a text that is there.
bool copy_text(const std::optional<std::string> &text, char *&out)
{
    out = nullptr;
    if (!text)
        return true;
    out = ::strdup(text->c_str());
    return out != nullptr;
}

// Frees the same six texts that copy_problem allocates, so a text field added to one belongs in
// the other. Clearing the record afterwards makes a second call harmless, since free accepts null.
void free_problem(zv_problem &p)
{
    for (char *text : {p.package, p.other, p.path, p.wanted, p.found, p.line})
        std::free(text);
    p = zv_problem{};
}

bool copy_problem(const Problem &from, zv_problem &to)
{
    // The memory from realloc is uninitialised. Clearing it first means that free_problem, after a
    // copy that failed halfway, meets null in the fields not reached.
    to = zv_problem{};
    to.kind = from.kind;
    to.severity = from.severity;
    bool ok = copy_text(from.package, to.package) && copy_text(from.other, to.other) &&
              copy_text(from.path, to.path) && copy_text(from.wanted, to.wanted) &&
              copy_text(from.found, to.found) &&
              (to.line = ::strdup(from.line.c_str())) != nullptr;
    if (!ok)
        free_problem(to);
    return ok;
}

} // namespace

bool Problems::refused() const
{
    for (const Problem &p : items_)
        if (p.severity == ZV_REFUSAL)
            return true;
    return false;
}

bool hand_out(const Problems &problems, zv_problem_list *out)
{
    // The caller's list must start with a null `items` and a zero `count`: realloc then acts as
    // malloc.
    const std::vector<Problem> &items = problems.items();
    if (!out || items.empty())
        return true;
    const size_t total = out->count + items.size();
    auto *grown = static_cast<zv_problem *>(std::realloc(out->items, total * sizeof(zv_problem)));
    if (!grown)
        return false;
    // Stored before any copy is made, because realloc may have moved the block and released the
    // old one. `count` stays as it was until every copy succeeds.
    out->items = grown;
    for (size_t i = 0; i < items.size(); ++i) {
        // With count 3 and a failure at i = 2, copy_problem has already released slot 5, so the
        // loop frees slots 3 and 4.
        if (!copy_problem(items[i], grown[out->count + i])) {
            for (size_t j = 0; j < i; ++j)
                free_problem(grown[out->count + j]);
            return false;
        }
    }
    out->count = total;
    return true;
}

} // namespace zv::change

extern "C" ZV_API const char *zv_problem_line(const zv_problem *problem)
{
    return problem && problem->line ? problem->line : "";
}

extern "C" ZV_API bool zv_problems_refuse(const zv_problem_list *list)
{
    if (!list)
        return false;
    for (size_t i = 0; i < list->count; ++i)
        if (list->items[i].severity == ZV_REFUSAL)
            return true;
    return false;
}

// The list is left empty, so it can be released again or passed to hand_out again.
extern "C" ZV_API void zv_free_problem_list(zv_problem_list *list)
{
    if (!list)
        return;
    for (size_t i = 0; i < list->count; ++i)
        zv::change::free_problem(list->items[i]);
    std::free(list->items);
    list->items = nullptr;
    list->count = 0;
}
