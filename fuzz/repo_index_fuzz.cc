// Fuzz target: the repository index parser (zvrepo::parse_index) on any
// bytes, as zvget takes them from the network. Besides the sanitizers'
// findings it checks that:
// - nothing is thrown, and a refusal leaves an empty index and one clean
//   line of message;
// - an accepted index keeps the caps (no line over 64 KiB, no description
//   over 4 KiB), and each of its entries is one the repository writer
//   would list (entry_problem), so reader and writer share one rule;
// - the writer gives back the very bytes (each value has one text), and
//   they parse again to the same entries;
// - every text of an entry survives zvget's search line (it decodes and
//   splits back into repository, name, version and description) and
//   zvquery's JSON (once installed, the names are an istore's).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_safe.h"
#include "index_format.h"
#include "output_checks.h"

using zvfuzz::finding;

namespace {

bool same_version(const zvrepo::Version &a, const zvrepo::Version &b)
{
    return a.text() == b.text() && zv::compare_versions(a, b) == 0;
}

bool same_entry(const zvrepo::IndexEntry &a, const zvrepo::IndexEntry &b)
{
    if (a.repo != b.repo || a.name != b.name || !same_version(a.version, b.version) ||
        a.file != b.file || a.size != b.size || a.sha256 != b.sha256 ||
        a.conflicts != b.conflicts || a.description != b.description ||
        a.deps.size() != b.deps.size())
        return false;
    for (std::size_t i = 0; i < a.deps.size(); ++i)
        if (a.deps[i].name != b.deps[i].name || !same_version(a.deps[i].version, b.deps[i].version))
            return false;
    return true;
}

// zvget --search prints each hit as line_safe("repo/name version"), a tab
// and line_safe(description): both halves must decode to the entry's
// texts, and the first split back into repository, name and version.
void check_search_line(const zvrepo::IndexEntry &e)
{
    const std::string version = e.version.text();
    const std::string entry = e.repo + "/" + e.name + " " + version;
    const std::string line = zv::line_safe(entry.c_str()) + "\t" +
                             zv::line_safe(e.description.c_str()) + "\n";
    const std::size_t tab = line.find('\t');
    zvfuzz::check_plain_line(line.substr(0, tab) + "\n", entry);
    zvfuzz::check_plain_line(line.substr(tab + 1), e.description);
    const std::size_t slash = entry.find('/');
    const std::size_t space = entry.find(' ', slash);
    if (entry.substr(0, slash) != e.repo || entry.substr(slash + 1, space - slash - 1) != e.name ||
        entry.substr(space + 1) != version)
        zvfuzz::finding("zvget's search line does not split back into the entry", line);
}

void check_texts(const zvrepo::IndexEntry &e)
{
    check_search_line(e);
    for (const std::string *text : {&e.repo, &e.name, &e.file, &e.description})
        zvfuzz::check_json_text(*text);
    zvfuzz::check_json_text(e.version.text());
    for (const zvrepo::Relation &r : e.deps)
        zvfuzz::check_json_text(r.name);
    for (const std::string &c : e.conflicts)
        zvfuzz::check_json_text(c);
}

bool lines_within_cap(std::string_view text)
{
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end - start > zvrepo::kMaxLineBytes)
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    zvrepo::Index index;
    std::string error;
    bool accepted = false;
    try {
        accepted = zvrepo::parse_index(text, index, error);
    } catch (...) {
        finding("parse_index let an exception escape");
    }
    if (!accepted) {
        zvfuzz::check_refusal(error);
        if (!index.entries.empty() || index.serial != 0 || index.valid_until != 0)
            finding("a refused index left entries or a header behind");
        return 0;
    }
    if (text.size() > zvrepo::kMaxIndexBytes || !lines_within_cap(text))
        finding("an index past a cap was accepted");
    for (const zvrepo::IndexEntry &e : index.entries) {
        if (e.description.size() > zvrepo::kMaxDescriptionBytes)
            finding("a description past its cap was accepted");
        std::string problem = zvrepo::entry_problem(e);
        if (!problem.empty())
            finding("the reader accepted an entry the writer refuses", problem);
        check_texts(e);
    }

    const std::string written = zvrepo::format_index(index);
    if (written != text)
        finding("the writer does not give back the accepted bytes", written);
    zvrepo::Index again;
    if (!zvrepo::parse_index(written, again, error))
        finding("what the writer wrote does not parse", error);
    if (again.serial != index.serial || again.valid_until != index.valid_until ||
        again.entries.size() != index.entries.size())
        finding("what the writer wrote parses to another index");
    for (std::size_t i = 0; i < index.entries.size(); ++i)
        if (!same_entry(index.entries[i], again.entries[i]))
            finding("what the writer wrote parses to another entry", index.entries[i].name);
    return 0;
}
