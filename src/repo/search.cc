// Searching the loaded indexes by a word of a name or description.
#include <cctype>
#include <cstdlib>

#include "api_support.h"
#include "client.h"

using zvrepo::copy_text;
using zvrepo::guarded;

namespace {

// Folds byte by byte. The cast to unsigned char is needed because tolower is undefined for the
// negative values that a plain char can hold.
std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Also works on a partly filled entry: texts not yet copied are null, which free ignores.
void free_entry(zv_repo_entry &e)
{
    for (char *text : {e.repo, e.name, e.version, e.description, e.origin})
        std::free(text);
    e = zv_repo_entry{};
}

} // namespace

int zv_repo_search(zv_repo_client *client, const char *word, zv_repo_entry_list *out)
{
    if (!client)
        return ZV_REPO_MISUSE;
    if (out)
        *out = zv_repo_entry_list{};
    return guarded(&client->error, [&]() -> int {
        if (!word || !out)
            return client->fail(ZV_REPO_MISUSE, "zv_repo_search: no word or no list");
        // An empty word is found at position 0 of every name, so it lists every entry.
        std::string wanted = lower(word);
        // Holds pointers into the client's origins instead of copies, so the origins must not
        // change before the texts are copied below.
        std::vector<std::pair<const zvrepo::IndexEntry *, const std::string *>> found;
        for (const zvrepo::OriginIndex &o : client->origins)
            for (const zvrepo::IndexEntry &e : o.index.entries)
                if (lower(e.name).find(wanted) != std::string::npos ||
                    lower(e.description).find(wanted) != std::string::npos)
                    found.emplace_back(&e, &o.origin);
        // Returning here also avoids calloc(0), whose permitted null result would be taken for a
        // lack of memory.
        if (found.empty())
            return ZV_REPO_OK;
        // Zeroed memory keeps the text pointers null until they are filled.
        zv_repo_entry_list list{static_cast<zv_repo_entry *>(
                                    std::calloc(found.size(), sizeof(zv_repo_entry))),
                                0};
        if (!list.items)
            throw std::bad_alloc();
        try {
            for (const auto &[e, origin] : found) {
                // The count goes up before the copying, so a throw midway leaves this item within
                // reach of the cleanup. If the second entry fails at its version, count is 2 and
                // its repo and name are freed too.
                zv_repo_entry &item = list.items[list.count++];
                item.repo = copy_text(e->repo);
                item.name = copy_text(e->name);
                item.version = copy_text(e->version.text());
                item.description = copy_text(e->description);
                item.origin = copy_text(*origin);
            }
        } catch (...) {
            zv_repo_free_entry_list(&list);
            throw;
        }
        *out = list;
        return ZV_REPO_OK;
    });
}

void zv_repo_free_entry_list(zv_repo_entry_list *list)
{
    if (!list)
        return;
    for (size_t i = 0; i < list->count; ++i)
        free_entry(list->items[i]);
    std::free(list->items);
    *list = zv_repo_entry_list{};
}
