// Fuzz target: the reader of an index directory's `current` link
// (zv::read_current_index), which root's tools follow into a directory its
// user controls, on an index directory made from any bytes inside the
// target's sandbox (fuzz_sandbox.h). The input is
//
//   byte 0    what the index directory is (bits 0-1: a directory, a link
//             to one, nothing) and what `current` is (bits 2-4: a link, a
//             regular file, a directory, nothing, a FIFO)
//   byte 1    what stands at the name the link gives (bits 0-2: a regular
//             file holding the rest of the input, a link to a file root
//             alone may read, a FIFO, a directory, nothing, a sparse file
//             at the read limit, one byte past it)
//   bytes 2-3 the read budget in bytes, big-endian (0xFFFF: none,
//             0xFFFE: a user istore's)
//   byte 4    the length N of the link's text; bytes 5 to 5+N its text
//   the rest  the index file's contents
//
// Besides the sanitizers' findings (and a hang on a FIFO, which the run's
// timeout reports) it checks that the result is the one the directory
// calls for, seen with lstat; that Read gives the file's very bytes and
// takes exactly them from the budget, and any other result takes nothing;
// and that every package that zv_parse_index then reads survives
// zvquery -l: its plain line and its JSON document.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/unique_fd.h"
#include "domain/current_index.h"
#include "fuzz_sandbox.h"
#include "output_checks.h"
#include "zarvane.h"

using zv::CurrentIndex;
using zvfuzz::finding;

namespace {

const std::string kTop = "/tmp/fz";
const std::string kDir = kTop + "/index";
const std::string kSecret = kTop + "/secret";
const std::string kSecretText = "only root may read this\n";

void write(const std::string &path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        finding("cannot write", path);
}

void sparse(const std::string &path, std::uint64_t size)
{
    zv::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        finding("cannot make a sparse file", path);
}

zv::ReadBudget budget_of(unsigned value)
{
    if (value == 0xFFFF)
        return zv::ReadBudget::unlimited();
    if (value == 0xFFFE)
        return zv::ReadBudget::user_istore();
    return zv::ReadBudget(value, zv::ReadBudget::kUserEntries);
}

// Makes the index directory the input describes.
void build(std::uint8_t dir_kind, std::uint8_t entry_kind, const std::string &target,
           std::string_view contents, std::size_t limit)
{
    zvfuzz::clear_dir(kTop);
    write(kSecret, kSecretText);
    ::chmod(kSecret.c_str(), 0600);
    const std::string real = kTop + "/real-index";
    switch (dir_kind & 3) {
    case 1: ::mkdir(real.c_str(), 0700); ::symlink(real.c_str(), kDir.c_str()); break;
    case 2: return;
    default: ::mkdir(kDir.c_str(), 0700); break;
    }
    const std::string dir = (dir_kind & 3) == 1 ? real : kDir;
    const std::string current = dir + "/current";
    switch ((dir_kind >> 2) & 7) {
    case 1: write(current, "index-x\n"); break;
    case 2: ::mkdir(current.c_str(), 0700); break;
    case 3: break;
    case 4: ::mkfifo(current.c_str(), 0600); break;
    default: ::symlink(target.c_str(), current.c_str()); break;
    }
    if (target.empty() || target.find('/') != std::string::npos || target.size() > 255 ||
        target == "current" || target == "." || target == "..")
        return;
    const std::string entry = dir + "/" + target;
    switch (entry_kind & 7) {
    case 1: ::symlink(kSecret.c_str(), entry.c_str()); break;
    case 2: ::mkfifo(entry.c_str(), 0600); break;
    case 3: ::mkdir(entry.c_str(), 0700); break;
    case 4: break;
    // A sparse file costs nothing; one that is read stays small.
    case 5: sparse(entry, std::min<std::size_t>(limit, 1u << 20)); break;
    case 6: sparse(entry, std::uint64_t{limit} + 1); break;
    default: write(entry, contents); break;
    }
}

// The result that the directory as it stands calls for.
CurrentIndex expected(std::size_t limit, std::string &text)
{
    struct stat st;
    if (::lstat(kDir.c_str(), &st) != 0)
        return CurrentIndex::NoDirectory;
    if (!S_ISDIR(st.st_mode))
        return CurrentIndex::BadDirectory;
    const std::string current = kDir + "/current";
    if (::lstat(current.c_str(), &st) != 0)
        return CurrentIndex::NoLink;
    if (!S_ISLNK(st.st_mode))
        return CurrentIndex::NotALink;
    char target[4096];
    ssize_t n = ::readlink(current.c_str(), target, sizeof target);
    if (n < 0)
        finding("cannot read back the link");
    const std::string name(target, static_cast<std::size_t>(n));
    if (name.size() > 255 || name.rfind("index-", 0) != 0 || name.size() == 6 ||
        name.find('/') != std::string::npos)
        return CurrentIndex::NotAnIndexFile;
    const std::string entry = kDir + "/" + name;
    if (::lstat(entry.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return CurrentIndex::CannotOpen;
    if (!S_ISREG(st.st_mode))
        return CurrentIndex::NotRegular;
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        return CurrentIndex::TooLarge;
    std::ifstream in(entry, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return CurrentIndex::Read;
}

// zvquery -l of what was read: every package's plain line and the JSON
// document give back its texts.
void check_listing(std::string &text)
{
    std::FILE *stream = text.empty() ? std::fopen("/dev/null", "r")
                                     : ::fmemopen(text.data(), text.size(), "r");
    if (!stream)
        finding("cannot open the text read");
    zv_index idx;
    int rc = zv_parse_index(&idx, stream);
    std::fclose(stream);
    if (rc != 0)
        finding("zv_parse_index failed on a small index");
    std::vector<zvquery::Listed> packages;
    for (std::size_t i = 0; i < idx.count; ++i)
        packages.push_back({idx.entries[i].repo, idx.entries[i].name, idx.entries[i].version});
    zv_free_index(&idx);
    for (const zvquery::Listed &p : packages)
        zvfuzz::check_plain_line(zvquery::listed_line(p), p.repo + "/" + p.name + " " + p.version);
    nlohmann::json back = zvfuzz::written_and_read(zvquery::list_document(packages));
    if (!back.is_object() || !back["packages"].is_array() || back["packages"].size() != packages.size())
        finding("zvquery -l --json does not list the packages read");
    for (std::size_t i = 0; i < packages.size(); ++i) {
        const nlohmann::json &item = back["packages"][i];
        if (zvfuzz::json_bytes(item, "repo") != packages[i].repo ||
            zvfuzz::json_bytes(item, "name") != packages[i].name ||
            zvfuzz::json_bytes(item, "version") != packages[i].version)
            finding("zvquery -l --json decodes to other texts", packages[i].name);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    zvfuzz::enter_sandbox(*argc, *argv);
    if (::mkdir(kTop.c_str(), 0755) != 0)
        finding("cannot create the fuzz directory");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    const std::uint8_t dir_kind = data[0], entry_kind = data[1];
    zv::ReadBudget budget = budget_of(unsigned{data[2]} << 8 | data[3]);
    const std::size_t length = std::min<std::size_t>(data[4], size - 5);
    std::string_view rest(reinterpret_cast<const char *>(data) + 5, size - 5);
    // A link's text ends at a NUL byte.
    std::string target(rest.substr(0, length));
    target.resize(std::strlen(target.c_str()));
    rest.remove_prefix(length);

    const std::size_t limit = zv::index_read_limit(budget);
    const std::uint64_t before = budget.bytes_left();
    build(dir_kind, entry_kind, target, rest, limit);
    std::string want_text;
    const CurrentIndex want = expected(limit, want_text);

    std::string text, file;
    CurrentIndex got;
    try {
        got = zv::read_current_index(kDir.c_str(), budget, text, file);
    } catch (...) {
        finding("read_current_index let an exception escape");
    }
    if (got != want) {
        char what[64];
        std::snprintf(what, sizeof what, "read %d where the directory calls for %d",
                      static_cast<int>(got), static_cast<int>(want));
        finding(what, target);
    }
    if (got != CurrentIndex::Read) {
        if (budget.bytes_left() != before)
            finding("a refusal took from the budget");
        return 0;
    }
    if (text != want_text)
        finding("the text read is not the index file's");
    if (text.find(kSecretText) != std::string::npos && rest.find(kSecretText) == std::string::npos)
        finding("the text read is the file root alone may read");
    if (budget.bytes_left() != before - text.size())
        finding("the budget did not take what was read");
    check_listing(text);
    return 0;
}
