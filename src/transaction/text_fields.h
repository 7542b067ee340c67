// The line format of the journal and the stage record: one item a line,
// fields apart by single spaces, and every byte of a name that could break
// that (controls, space, backslash, DEL) written as "\xHH", so that any
// name a tree can hold comes back byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv::txn {

// Appends `text` escaped.
void append_escaped(std::string &out, std::string_view text);

// The text of an escaped field. False for a field that is not one
// append_escaped writes.
bool unescape(std::string_view field, std::string &out);

// The fields of one line (without its newline).
std::vector<std::string_view> split_fields(std::string_view line);

// Decimal fields. False for anything but digits (a leading "-" for the
// signed one) that fit.
bool parse_unsigned(std::string_view field, std::uint64_t &out);
bool parse_signed(std::string_view field, std::int64_t &out);

// Calls fn(std::string_view line) for each newline-ended line of `text`;
// fn returns false to stop. Returns false when stopped, or when the text
// does not end with a newline.
template <class Fn>
bool for_each_line(std::string_view text, Fn &&fn)
{
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return false;
        if (!fn(text.substr(0, end)))
            return false;
        text.remove_prefix(end + 1);
    }
    return true;
}

// The seal of a file whose damage must show: a last line "end SHA256"
// of everything before it. seal_text appends it (false when no digest
// could be made); sealed_body gives what the seal covers, when it holds.
bool seal_text(std::string &text);
bool sealed_body(std::string_view text, std::string_view &body);

// Reads the regular file `path` (not through a link) whole, up to
// `limit` bytes. False when it cannot be read, is no regular file or is
// larger.
bool read_small_file(const char *path, std::size_t limit, std::string &out);

// Replaces the file `path` by one holding `text`, mode 0600, through a
// temporary file beside it that is renamed into place; with `durable`,
// the file is flushed before and the directory after. False when any step
// fails (the temporary file is then removed).
bool write_file_atomically(const char *path, std::string_view text, bool durable = true);

// Renames the entry `from` to `to`, relative to their parent directories,
// each opened without following a link at its end.
bool move_entry(const char *from, const char *to);

} // namespace zv::txn
