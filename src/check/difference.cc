// zv_difference records: their texts, their aspect and their release.
#include "check/difference.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "check/text.h"

namespace zv::check {

namespace {

// Which of wanted and found a kind fills; the others stay NULL.
bool has_wanted(int32_t kind)
{
    return kind == ZV_DIFF_TYPE || kind == ZV_DIFF_TARGET || kind == ZV_DIFF_MODE ||
           kind == ZV_DIFF_SIZE;
}

// Every kind with a recorded text has a found one as well; a link that points elsewhere has only
// the found one, the place it points to.
bool has_found(int32_t kind)
{
    return has_wanted(kind) || kind == ZV_DIFF_LINK_ELSEWHERE;
}

// Frees the texts but not the record itself, which is an element of the items array. A text that
// was never made is NULL, which free accepts.
void free_difference(zv_difference &d)
{
    std::free(d.path);
    std::free(d.wanted);
    std::free(d.found);
    std::free(d.detail);
    std::free(d.line);
}

} // namespace

std::string difference_detail(const Difference &d)
{
    // For the mode kind with "0755" and "0644" this gives "mode changed (recorded 0755, found
    // 0644)". Link targets do not go through here: they can hold nearly any byte, so they are
    // quoted and passed through line_safe.
    auto changed = [&](const char *what) {
        return std::string(what) + " changed (recorded " + d.wanted + ", found " + d.found + ")";
    };
    switch (d.kind) {
    case ZV_DIFF_NO_VERSION_DIR: return "version directory missing";
    case ZV_DIFF_MISSING: return "missing";
    case ZV_DIFF_UNREADABLE: return std::strerror(d.error);
    case ZV_DIFF_PATH_CHANGED:
        return "type changed (a directory on its path is gone, or is now a symbolic link or a "
               "file)";
    case ZV_DIFF_TYPE: return changed("type");
    case ZV_DIFF_NOT_REGULAR: return "type changed (no longer a regular file)";
    case ZV_DIFF_TARGET:
        return "target changed (recorded \"" + line_safe(d.wanted.c_str()) + "\", found \"" +
               line_safe(d.found.c_str()) + "\")";
    case ZV_DIFF_MODE: return changed("mode");
    case ZV_DIFF_SIZE: return changed("size");
    case ZV_DIFF_CONTENT: return "content changed";
    case ZV_DIFF_UNREADABLE_CONTENT:
        return std::string("cannot be read: ") + std::strerror(d.error);
    case ZV_DIFF_LINK_MISSING: return "link missing";
    case ZV_DIFF_NOT_A_LINK: return "not a link (replaced in the links tree)";
    case ZV_DIFF_LINK_ELSEWHERE:
        return "link points elsewhere (\"" + line_safe(d.found.c_str()) + "\")";
    }
    // Reached only by a kind that has no case above.
    return "differs";
}

bool export_differences(const std::vector<Difference> &found, zv_verification &out)
{
    out.items = nullptr;
    out.count = 0;
    // No differences is a success with NULL items. Without this return, calloc of zero elements
    // could give NULL and be taken for a lack of memory.
    if (found.empty())
        return true;
    auto *items = static_cast<zv_difference *>(std::calloc(found.size(), sizeof(zv_difference)));
    if (!items)
        return false;
    bool whole = true;
    // Memory can run out in two ways here: building the std::string texts throws bad_alloc, while
    // a failed heap_copy shows as NULL. Both end with `whole` false, so one cleanup serves them.
    try {
        for (std::size_t i = 0; i < found.size() && whole; ++i) {
            const Difference &d = found[i];
            zv_difference &item = items[i];
            item.kind = d.kind;
            item.error = d.error;
            const std::string detail = difference_detail(d);
            item.path = heap_copy(d.path);
            item.wanted = has_wanted(d.kind) ? heap_copy(d.wanted) : nullptr;
            item.found = has_found(d.kind) ? heap_copy(d.found) : nullptr;
            item.detail = heap_copy(detail);
            // The line shows the path through line_safe, while item.path keeps its bytes as they
            // are; a missing "bin/a" gives "bin/a: missing".
            item.line = heap_copy(line_safe(d.path.c_str()) + ": " + detail);
            // NULL counts as a failure only where the kind fills the field: a record of missing
            // content has neither wanted nor found and is still whole.
            whole = item.path && item.detail && item.line &&
                    (!has_wanted(d.kind) || item.wanted) && (!has_found(d.kind) || item.found);
        }
    } catch (const std::bad_alloc &) {
        whole = false;
    }
    if (!whole) {
        // Zeroed by calloc: what was not made is NULL.
        for (std::size_t i = 0; i < found.size(); ++i)
            free_difference(items[i]);
        std::free(items);
        return false;
    }
    // Handed over only when every record is complete; from here on zv_free_verification releases
    // the array and its texts.
    out.items = items;
    out.count = found.size();
    return true;
}

} // namespace zv::check

// The text still belongs to the record and goes with zv_free_verification; the caller must not
// free it.
extern "C" ZV_API const char *zv_difference_detail(const zv_difference *difference)
{
    return difference ? difference->detail : nullptr;
}

extern "C" ZV_API const char *zv_difference_line(const zv_difference *difference)
{
    return difference ? difference->line : nullptr;
}

extern "C" ZV_API const char *zv_difference_aspect(int32_t kind)
{
    // Several kinds share one aspect: an entry that is unreadable counts as missing, but one whose
    // content cannot be read counts as content. The words are literals, so they outlive any
    // record.
    switch (kind) {
    case ZV_DIFF_NO_VERSION_DIR:
    case ZV_DIFF_MISSING:
    case ZV_DIFF_UNREADABLE: return "missing";
    case ZV_DIFF_PATH_CHANGED:
    case ZV_DIFF_TYPE:
    case ZV_DIFF_NOT_REGULAR: return "type";
    case ZV_DIFF_TARGET: return "target";
    case ZV_DIFF_MODE: return "mode";
    case ZV_DIFF_SIZE: return "size";
    case ZV_DIFF_CONTENT:
    case ZV_DIFF_UNREADABLE_CONTENT: return "content";
    case ZV_DIFF_LINK_MISSING:
    case ZV_DIFF_NOT_A_LINK:
    case ZV_DIFF_LINK_ELSEWHERE: return "link";
    }
    // An unknown kind has no aspect, whereas difference_detail still gives it a text.
    return nullptr;
}

// Releases what the record points to, not the record itself, which stays the caller's. The fields
// are cleared at the end, so a second call finds a count of 0 and NULL pointers and frees nothing.
extern "C" ZV_API void zv_free_verification(zv_verification *verification)
{
    if (!verification)
        return;
    for (std::size_t i = 0; i < verification->count; ++i)
        zv::check::free_difference(verification->items[i]);
    std::free(verification->items);
    std::free(verification->version);
    std::free(verification->message);
    verification->items = nullptr;
    verification->count = 0;
    verification->version = nullptr;
    verification->message = nullptr;
}
