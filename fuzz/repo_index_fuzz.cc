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
// - every text of an entry survives zvget's search line ("%s/%s %s\t%s"
//   splits back into repository, name, version and description) and
//   zvquery's JSON (once installed, the names are an istore's).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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

// zvget --search prints each hit with printf("%s/%s %s\t%s\n") from the
// entry's C strings; the line must split back into the entry's texts.
void check_search_line(const zvrepo::IndexEntry &e)
{
    const std::string version = e.version.text();
    int n = std::snprintf(nullptr, 0, "%s/%s %s\t%s\n", e.repo.c_str(), e.name.c_str(),
                          version.c_str(), e.description.c_str());
    std::string line(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(line.data(), line.size(), "%s/%s %s\t%s\n", e.repo.c_str(), e.name.c_str(),
                  version.c_str(), e.description.c_str());
    line.resize(static_cast<std::size_t>(n));
    std::string_view rest(line);
    rest.remove_suffix(1);
    std::size_t slash = rest.find('/');
    std::size_t space = rest.find(' ', slash == std::string_view::npos ? 0 : slash);
    std::size_t tab = rest.find('\t', space == std::string_view::npos ? 0 : space);
    if (line.find('\n') != line.size() - 1 || slash == std::string_view::npos ||
        space == std::string_view::npos || tab == std::string_view::npos ||
        rest.substr(0, slash) != e.repo || rest.substr(slash + 1, space - slash - 1) != e.name ||
        rest.substr(space + 1, tab - space - 1) != version || rest.substr(tab + 1) != e.description)
        finding("zvget's search line does not give back the entry", line);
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
