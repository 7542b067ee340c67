// Package files and repositories for the repository tests.
#pragma once

#include <string>
#include <vector>

#include "support/archive_helpers.h"
#include "support/package_helpers.h"
#include "support/tools_helpers.h"

namespace zvtest {

struct RepoPackage {
    std::string name;
    std::string version;
    std::string repo;
    std::vector<std::pair<std::string, std::string>> deps;  // name, version
    std::vector<std::string> conflicts;

    RepoPackage(std::string n, std::string v = "1.0.0", std::string r = "core",
                std::vector<std::pair<std::string, std::string>> d = {},
                std::vector<std::string> c = {})
        : name(std::move(n)), version(std::move(v)), repo(std::move(r)), deps(std::move(d)),
          conflicts(std::move(c))
    {
    }
};

inline std::string relation_list(const char *setting,
                                 const std::vector<std::pair<std::string, std::string>> &items)
{
    if (items.empty())
        return "";
    std::string out = std::string(setting) + " = (";
    for (size_t i = 0; i < items.size(); ++i)
        out += std::string(i ? ", " : " ") + "{ PKG_NAME = \"" + items[i].first +
               "\"; PKG_VER = \"" + items[i].second + "\"; }";
    return out + " );\n";
}

// Writes a package file with a manifest and one payload file,
// bin/NAME holding "NAME VERSION", and returns its path.
inline std::string write_repo_package(const RepoPackage &p, const std::string &dir = "/tmp/pkgs")
{
    mkdirs(dir);
    std::vector<std::pair<std::string, std::string>> confs;
    for (const std::string &c : p.conflicts)
        confs.emplace_back(c, "0.0.0");
    // The payload lies below NAME-X.Y.Z, the version directory, which a
    // prerelease shares with its release.
    std::string top = p.name + "-" + p.version.substr(0, p.version.find('-'));
    std::string path = dir + "/" + p.repo + "-" + p.name + "-" + p.version + ".tar.gz";
    write_package(path, {file_member(top + "/manifest.zvpm.cfg",
                                     manifest_text(p.name, p.version, p.repo,
                                                   "PKG_DESC = \"the " + p.name + " package\";\n" +
                                                       relation_list("PKG_DEPS", p.deps) +
                                                       relation_list("PKG_CONFS", confs))),
                         file_member(top + "/files/bin/" + p.name, p.name + " " + p.version + "\n")});
    return path;
}

} // namespace zvtest
