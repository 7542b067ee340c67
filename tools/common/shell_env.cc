/*
 * Builds shell text from the links trees that exist: links_trees picks them, one directory list
 * per variable is filled in that order, and each list is put before the variable's old value.
 * Nothing is set in this process; the expansions are left for the shell that evaluates the lines.
 */
#include "shell_env.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "base/dir_walk.h"
#include "base/unique_fd.h"
#include "cli.h"
#include "domain/layout.h"

namespace zvtools {
namespace {

// stat follows symbolic links, so a link to a directory counts; any error counts as no directory.
bool is_directory(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The links trees the lines publish, the caller's first.
std::vector<std::string> links_trees(uint32_t uid)
{
    std::vector<std::string> trees;
    // Smaller uids, root's among them, get the system's tree only.
    if (uid >= kFirstUserUid) {
        std::string own = std::string(zv::layout::kUsrLinks) + "/" + std::to_string(uid);
        if (is_directory(own))
            trees.push_back(own);
    }
    if (is_directory(zv::layout::kSysLinks))
        trees.push_back(zv::layout::kSysLinks);
    return trees;
}

// The library directories of one links tree: lib, lib64 and the
// multiarch directories below lib ("x86_64-linux-gnu"), where they exist.
void add_library_dirs(const std::string &tree, std::vector<std::string> &out)
{
    std::string lib = tree + "/lib";
    if (!is_directory(lib))
        return;
    out.push_back(lib);
    if (is_directory(tree + "/lib64"))
        out.push_back(tree + "/lib64");
    // If the listing cannot be opened, the directories already added stay.
    zv::UniqueFd fd(::open(lib.c_str(), O_RDONLY | O_DIRECTORY | zv::kOpenBaseFlags));
    zv::UniqueDir dir = zv::UniqueDir::adopt(fd);
    if (!dir)
        return;
    std::vector<std::string> multiarch;
    zv::for_each_entry(dir.get(), zv::Hidden::Skip, [&](const dirent &entry) {
        std::string name = entry.d_name;
        if (name.find("-linux-") != std::string::npos && is_directory(lib + "/" + name))
            multiarch.push_back(lib + "/" + name);
        return true;
    });
    // Directory order is arbitrary; sorting gives the same lines on every run.
    std::sort(multiarch.begin(), multiarch.end());
    out.insert(out.end(), multiarch.begin(), multiarch.end());
}

std::string joined(const std::vector<std::string> &dirs)
{
    std::string out;
    for (const std::string &d : dirs)
        out += (out.empty() ? "" : ":") + d;
    return out;
}

// The links trees' paths are fixed text of digits, letters and "/", so
// they need no quoting beyond the double quotes around the whole value.
std::string prepended(const char *var, const std::string &dirs)
{
    // For PATH this yields PATH="DIRS${PATH:+:$PATH}". The expansion adds the colon and the old
    // value only when that value is not empty, so no colon is left dangling at the end.
    return std::string(var) + "=\"" + dirs + "${" + var + ":+:$" + var + "}\"; export " + var +
           "\n";
}

} // namespace

std::string shell_env_lines(uint32_t uid)
{
    std::vector<std::string> trees = links_trees(uid);
    // Past this point each list except lib has at least one entry, so only lib needs a test before
    // it is written.
    if (trees.empty())
        return {};
    std::vector<std::string> bin, lib, share, man, info;
    for (const std::string &tree : trees) {
        // Unlike the library directories, these are added without checking that they exist.
        bin.push_back(tree + "/bin");
        add_library_dirs(tree, lib);
        share.push_back(tree + "/share");
        man.push_back(tree + "/share/man");
        info.push_back(tree + "/share/info");
    }
    std::string out = prepended("PATH", joined(bin));
    if (!lib.empty())
        out += prepended("LD_LIBRARY_PATH", joined(lib));
    // The default is spelled out because setting the variable replaces the built-in search path,
    // which would hide the system's own data directories. ":-" applies it to an empty value as
    // well.
    out += "XDG_DATA_DIRS=\"" + joined(share) +
           ":${XDG_DATA_DIRS:-/usr/local/share:/usr/share}\"; export XDG_DATA_DIRS\n";
    // The "-" in the test gives an empty string for an unset variable, so a shell running under
    // `set -u` does not stop here.
    out += "if [ -n \"${MANPATH-}\" ]; then MANPATH=\"" + joined(man) +
           ":$MANPATH\"; export MANPATH; fi\n";
    out += "if [ -n \"${INFOPATH-}\" ]; then INFOPATH=\"" + joined(info) +
           ":$INFOPATH\"; export INFOPATH; fi\n";
    return out;
}

} // namespace zvtools
