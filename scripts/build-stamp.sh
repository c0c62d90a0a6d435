#!/usr/bin/env bash
# Prints two hashes on one line: one over everything a build of the package
# into a venv reads (the sources, the documents the wheel carries, the build
# configuration, the compiler settings, the venv's Python), and one over the
# install record of the ridadov that the venv holds now ("none" without one).
#   bash scripts/build-stamp.sh VENV
# setup.sh keeps the line in .cache/setup.stamp after a build (with the
# first hash taken before the build, so that a file changed during it is
# seen as changed), and builds again only when it differs: a source
# changed, or the package was removed or replaced by another build. Files
# are found with find, not git, so that it works in an unpacked sdist too.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
VENV=${1:?usage: build-stamp.sh VENV}

INPUTS=(database src docs CMakeLists.txt pyproject.toml README.md CHANGELOG.md LICENSE
    scripts/setup.sh scripts/build-stamp.sh)
present=()
for path in "${INPUTS[@]}"; do
    [ -e "$path" ] && present+=("$path")
done

sources="$(
    {
        # Names and contents, in an order that does not depend on the locale.
        find "${present[@]}" -type f ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 |
            LC_ALL=C sort -z | xargs -0 sha256sum
        # What else the compiler and CMake read from the environment.
        printf 'env %s=%s\n' CXX "${CXX:-}" CXXFLAGS "${CXXFLAGS:-}" CPPFLAGS "${CPPFLAGS:-}" \
            LDFLAGS "${LDFLAGS:-}" CMAKE_ARGS "${CMAKE_ARGS:-}"
        "$VENV/bin/python" -c 'import sys; print(sys.executable, sys.version)'
    } | sha256sum | cut -d" " -f1
)"
installed=none
for record in "$VENV"/lib/python3*/site-packages/ridadov-*.dist-info/RECORD; do
    if [ -f "$record" ]; then installed="$(sha256sum <"$record" | cut -d" " -f1)"; fi
done
echo "$sources $installed"
