"""Roots for pacman and dpkg that hold what a zarvane store holds, for the
merge, removal and abort rows of bench-tools.sh.

usage: bench-roots.py STORE OUT PACKAGE_DIR NAME

STORE is the store of an istore (REPO/NAME/NAME-1.0.0/...). Below OUT it
makes, for each package of the store, its files hard-linked into
OUT/pacman/root and OUT/dpkg/root, and the package databases that say
they are installed: pacman's local database in OUT/pacman/db (desc and
files of each package) with a configuration OUT/pacman/pacman.conf, and
dpkg's status file and .list files in OUT/dpkg/admin. PACKAGE_DIR holds
the unpacked payload of the benchmark's package NAME (its files/
directory); from it come OUT/NAME.pkg.tar.gz and OUT/NAME.deb, the same
files as pacman and dpkg packages, and OUT/clash.pkg.tar.gz and
OUT/clash.deb, which hold a file of the installed pkg00000 again (a
merge every manager refuses); OUT/clash-files is that file's tree.
"""
import os
import subprocess
import sys

store, out, payload, package = sys.argv[1:5]
pac_root, pac_db = out + "/pacman/root", out + "/pacman/db"
deb_root, deb_admin = out + "/dpkg/root", out + "/dpkg/admin"
for d in (pac_root, pac_db + "/local", pac_db + "/sync", out + "/pacman/cache",
          out + "/pacman/hooks", deb_root, deb_admin + "/info", deb_admin + "/updates"):
    os.makedirs(d, exist_ok=True)
with open(pac_db + "/local/ALPM_DB_VERSION", "w") as f:
    f.write("9\n")
with open(out + "/pacman/pacman.conf", "w") as f:
    f.write("[options]\nArchitecture = auto\nSigLevel = Never\nLocalFileSigLevel = Never\n"
            "HookDir = %s/pacman/hooks\n" % out)


def walk(top):
    """The directories and the files below top, relative to it, in order."""
    dirs, files = [], []
    for here, subdirs, names in os.walk(top):
        subdirs.sort()
        rel = os.path.relpath(here, top)
        if rel != ".":
            dirs.append(rel)
        for n in sorted(names):
            files.append(os.path.normpath(os.path.join(rel, n)))
    return dirs, files


status = []
for repo in sorted(os.listdir(store)):
    for name in sorted(os.listdir(os.path.join(store, repo))):
        version_dir = os.path.join(store, repo, name, name + "-1.0.0")
        if not os.path.isdir(version_dir):
            continue
        dirs, files = walk(version_dir)
        for root in (pac_root, deb_root):
            for d in dirs:
                os.makedirs(os.path.join(root, d), exist_ok=True)
            for f in files:
                os.link(os.path.join(version_dir, f), os.path.join(root, f))
        entry = pac_db + "/local/%s-1.0.0-1" % name
        os.makedirs(entry, exist_ok=True)
        with open(entry + "/desc", "w") as f:
            f.write("%%NAME%%\n%s\n\n%%VERSION%%\n1.0.0-1\n\n%%ARCH%%\nany\n\n"
                    "%%INSTALLDATE%%\n0\n\n%%REASON%%\n0\n\n" % name)
        with open(entry + "/files", "w") as f:
            f.write("%FILES%\n")
            for p in sorted([d + "/" for d in dirs] + files):
                f.write(p + "\n")
            f.write("\n")
        status.append("Package: %s\nStatus: install ok installed\nPriority: optional\n"
                      "Section: misc\nMaintainer: bench\nArchitecture: all\nVersion: 1.0.0\n"
                      "Description: benchmark package\n" % name)
        with open(deb_admin + "/info/%s.list" % name, "w") as f:
            for p in sorted(["/" + d for d in dirs] + ["/" + p for p in files]):
                f.write(p + "\n")
with open(deb_admin + "/status", "w") as f:
    f.write("\n".join(status))
open(deb_admin + "/available", "w").close()


def pacman_package(name, files_dir, path):
    dirs, files = walk(files_dir)
    size = sum(os.lstat(os.path.join(files_dir, f)).st_size for f in files)
    with open(files_dir + "/.PKGINFO", "w") as f:
        f.write("pkgname = %s\npkgbase = %s\npkgver = 1.0.0-1\npkgdesc = benchmark package\n"
                "url = none\nbuilddate = 0\npackager = bench\nsize = %d\narch = any\n"
                % (name, name, size))
    subprocess.run(["bsdtar", "-czf", path, "-C", files_dir, ".PKGINFO"] + dirs + files,
                   check=True)
    os.unlink(files_dir + "/.PKGINFO")


def deb_package(name, files_dir, path):
    os.makedirs(files_dir + "/DEBIAN", exist_ok=True)
    with open(files_dir + "/DEBIAN/control", "w") as f:
        f.write("Package: %s\nVersion: 1.0.0\nArchitecture: all\nMaintainer: bench\n"
                "Description: benchmark package\n" % name)
    subprocess.run(["dpkg-deb", "-Zgzip", "--root-owner-group", "-b", files_dir, path],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["rm", "-rf", files_dir + "/DEBIAN"], check=True)


pacman_package(package, payload, out + "/%s.pkg.tar.gz" % package)
deb_package(package, payload, out + "/%s.deb" % package)
# A package that holds one file of the installed package pkg00000: every
# manager refuses it and changes nothing.
clash = out + "/clash-files"
owner = next(os.path.join(store, r, "pkg00000", "pkg00000-1.0.0") for r in sorted(os.listdir(store))
             if os.path.isdir(os.path.join(store, r, "pkg00000")))
first = walk(owner)[1][0]
os.makedirs(os.path.join(clash, os.path.dirname(first)), exist_ok=True)
with open(os.path.join(clash, first), "w") as f:
    f.write("clash\n")
pacman_package("clash", clash, out + "/clash.pkg.tar.gz")
deb_package("clash", clash, out + "/clash.deb")
