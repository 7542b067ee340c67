"""Roots and packages for pacman and dpkg, for the rows of bench-tools.sh
that race them.

usage: bench-roots.py STORE OUT PACKAGE_DIR NAME
       bench-roots.py --pacman-root DIR
       bench-roots.py --pacman-package NAME FILES_DIR PATH...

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

--pacman-root makes DIR as OUT/pacman is made, with nothing installed: an
empty root and database. --pacman-package makes the files of FILES_DIR
into pacman package NAME, once per PATH, compressed as its name ends
(.pkg.tar.gz or .pkg.tar.zst).
"""
import os
import subprocess
import sys


def pacman_root(top):
    """An empty root, database, cache and hook directory below top, and the
    configuration top/pacman.conf that points pacman at them (no
    signatures: the benchmark's packages carry none)."""
    for d in ("root", "db/local", "db/sync", "cache", "hooks"):
        os.makedirs(os.path.join(top, d), exist_ok=True)
    with open(top + "/db/local/ALPM_DB_VERSION", "w") as f:
        f.write("9\n")
    with open(top + "/pacman.conf", "w") as f:
        f.write("[options]\nArchitecture = auto\nSigLevel = Never\nLocalFileSigLevel = Never\n"
                "HookDir = %s/hooks\n" % top)


def walk(top):
    """The directories and the other entries below top, relative to it, in
    order. A link to a directory is an entry of its own, not a directory:
    it is packed as the link."""
    dirs, files = [], []
    for here, subdirs, names in os.walk(top):
        rel = os.path.relpath(here, top)
        if rel != ".":
            dirs.append(rel)
        links = [d for d in subdirs if os.path.islink(os.path.join(here, d))]
        subdirs[:] = sorted(d for d in subdirs if d not in links)
        for n in sorted(names + links):
            files.append(os.path.normpath(os.path.join(rel, n)))
    return dirs, files


# How bsdtar compresses a package, by the end of its name.
COMPRESSION = {".pkg.tar.gz": "-z", ".pkg.tar.zst": "--zstd"}


def pacman_package(name, files_dir, *paths):
    """pacman package name of the files of files_dir, .PKGINFO first, each
    entry once (no recursion: the directories are listed with their
    contents already), written to each of paths."""
    dirs, files = walk(files_dir)
    size = sum(os.lstat(os.path.join(files_dir, f)).st_size for f in files)
    with open(files_dir + "/.PKGINFO", "w") as f:
        f.write("pkgname = %s\npkgbase = %s\npkgver = 1.0.0-1\npkgdesc = benchmark package\n"
                "url = none\nbuilddate = 0\npackager = bench\nsize = %d\narch = any\n"
                % (name, name, size))
    try:
        for path in paths:
            flag = next(c for end, c in COMPRESSION.items() if path.endswith(end))
            subprocess.run(["bsdtar", "-c", "-n", flag, "-f", path, "-C", files_dir, ".PKGINFO"]
                           + dirs + files, check=True)
    finally:
        os.unlink(files_dir + "/.PKGINFO")


def deb_package(name, files_dir, path):
    os.makedirs(files_dir + "/DEBIAN", exist_ok=True)
    with open(files_dir + "/DEBIAN/control", "w") as f:
        f.write("Package: %s\nVersion: 1.0.0\nArchitecture: all\nMaintainer: bench\n"
                "Description: benchmark package\n" % name)
    subprocess.run(["dpkg-deb", "-Zgzip", "--root-owner-group", "-b", files_dir, path],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["rm", "-rf", files_dir + "/DEBIAN"], check=True)


def roots(store, out, payload, package):
    pac_root, pac_db = out + "/pacman/root", out + "/pacman/db"
    deb_root, deb_admin = out + "/dpkg/root", out + "/dpkg/admin"
    pacman_root(out + "/pacman")
    for d in (deb_root, deb_admin + "/info", deb_admin + "/updates"):
        os.makedirs(d, exist_ok=True)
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
                    os.link(os.path.join(version_dir, f), os.path.join(root, f),
                            follow_symlinks=False)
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

    pacman_package(package, payload, out + "/%s.pkg.tar.gz" % package)
    deb_package(package, payload, out + "/%s.deb" % package)
    # A package that holds one file of the installed package pkg00000: every
    # manager refuses it and changes nothing.
    clash = out + "/clash-files"
    owner = next(os.path.join(store, r, "pkg00000", "pkg00000-1.0.0")
                 for r in sorted(os.listdir(store))
                 if os.path.isdir(os.path.join(store, r, "pkg00000")))
    first = walk(owner)[1][0]
    os.makedirs(os.path.join(clash, os.path.dirname(first)), exist_ok=True)
    with open(os.path.join(clash, first), "w") as f:
        f.write("clash\n")
    pacman_package("clash", clash, out + "/clash.pkg.tar.gz")
    deb_package("clash", clash, out + "/clash.deb")


if sys.argv[1:2] == ["--pacman-root"] and len(sys.argv) == 3:
    pacman_root(sys.argv[2])
elif sys.argv[1:2] == ["--pacman-package"] and len(sys.argv) >= 5:
    pacman_package(*sys.argv[2:])
elif len(sys.argv) == 5:
    roots(*sys.argv[1:5])
else:
    sys.exit(__doc__.split("\n\n")[1])
