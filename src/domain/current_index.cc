/*
 * Resolves the `current` link by hand and loads the file it names, with link and file both looked
 * up through one directory descriptor, so that they come from the same directory even if its path
 * is renamed meanwhile. A failed step returns its own CurrentIndex value at once. The budget sets
 * the limit before the file is opened and is charged after the reading, so a call that fails
 * earlier costs it nothing.
 */
#include "domain/current_index.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "domain/index_name.h"
#include "base/regular_file.h"
#include "base/write_all.h"

namespace zv {

std::size_t index_read_limit(const ReadBudget &budget)
{
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(kMaxIndexFileBytes, budget.bytes_left()));
}

CurrentIndex read_current_index(const char *index_dir, std::string &text, std::string &file)
{
    zv::ReadBudget unlimited = zv::ReadBudget::unlimited();
    return read_current_index(index_dir, unlimited, text, file);
}

CurrentIndex read_current_index(const char *index_dir, ReadBudget &budget,
                                std::string &text, std::string &file)
{
    zv::UniqueFd dir(::open(index_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return errno == ENOENT ? CurrentIndex::NoDirectory : CurrentIndex::BadDirectory;
    char target[256];
    ssize_t n = ::readlinkat(dir.get(), zv::index::kCurrentLink, target, sizeof target);
    if (n < 0)
        return errno == ENOENT ? CurrentIndex::NoLink : CurrentIndex::NotALink;
    const size_t length = static_cast<size_t>(n);
    // readlinkat neither ends the text with a null nor reports a cut, so a full buffer counts as
    // too long; at most 255 bytes leave room for the terminator.
    if (length >= sizeof target)
        return CurrentIndex::NotAnIndexFile;
    target[length] = '\0';
    // Set before the name is checked, so the caller has a refused name too.
    file = target;
    if (!zv::index::is_file_name(target))
        return CurrentIndex::NotAnIndexFile;
    const std::size_t limit = index_read_limit(budget);
    zv::UniqueFd fd;
    struct stat st;
    switch (zv::open_regular_at(dir.get(), target, O_NOFOLLOW, fd, st)) {
    case zv::OpenRegular::Ok: break;
    case zv::OpenRegular::CannotOpen: return CurrentIndex::CannotOpen;
    case zv::OpenRegular::NotRegular: return CurrentIndex::NotRegular;
    }
    if (static_cast<unsigned long long>(st.st_size) > limit)
        return CurrentIndex::TooLarge;
    // Counted as it is read too: the file may grow after its size was seen.
    text.clear();
    text.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    bool too_large = false;
    bool read = zv::read_chunks(fd.get(), buf, sizeof buf, [&](const char *data, size_t size) {
        // With a limit of 100000, a first chunk of 65536 fits; a second of that size would make
        // 131072 and is dropped whole.
        too_large = text.size() + size > limit;
        if (!too_large)
            text.append(data, size);
        return !too_large;
    });
    // What was read fits in the limit, which the budget holds.
    (void)budget.take_bytes(text.size());
    // Tested first, so that a stop made by the lambda is reported as TooLarge whatever read_chunks
    // returned for it.
    if (too_large)
        return CurrentIndex::TooLarge;
    return read ? CurrentIndex::Read : CurrentIndex::CannotRead;
}

} // namespace zv
