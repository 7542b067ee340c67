# Login shells: what the istores publish (the user's own links tree, then
# the system's) goes on PATH, the library path and the data paths.
if command -v zvpkg >/dev/null 2>&1; then
    eval "$(zvpkg --env 2>/dev/null)"
fi
