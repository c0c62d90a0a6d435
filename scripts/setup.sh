#!/usr/bin/env bash
# Creates (or reuses) .venv with CPython 3.13 and installs the project with
# its test extra. Safe to run again: it only recreates a venv of the wrong
# version, and builds only when something the build reads has changed since
# the last build (scripts/build-stamp.sh; the stamp is .cache/setup.stamp,
# delete it to force a build). It prints a few progress lines; pip's own
# output goes to .cache/setup.log, whose end is shown when a step fails.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

VENV_PY="$ROOT/.venv/bin/python"
LOG="$ROOT/.cache/setup.log"
STAMP="$ROOT/.cache/setup.stamp"
export PIP_DISABLE_PIP_VERSION_CHECK=1

fail() {
    echo "setup: $*" >&2
    exit 1
}

# Runs one step with its output appended to the log.
logged() {
    local what=$1
    shift
    echo "setup: $what"
    if ! "$@" >>"$LOG" 2>&1; then
        echo "setup: failed: $what. The end of $LOG:" >&2
        tail -n 60 "$LOG" >&2
        exit 1
    fi
}

runs_313() {
    [ -x "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null
}

# What the build needs besides Python, checked before anything is built.
check_compiler() {
    local cxx="" candidate
    if [ -n "${CXX:-}" ]; then
        # CMake takes $CXX when it is set, so then only that one counts.
        command -v "${CXX%% *}" >/dev/null 2>&1 ||
            fail "CXX=$CXX is not a command: set CXX to a C++20 compiler, or unset it"
        cxx=$CXX
    else
        for candidate in c++ g++ clang++; do
            command -v "$candidate" >/dev/null 2>&1 && { cxx=$candidate; break; }
        done
        [ -n "$cxx" ] || fail "no C++ compiler found (c++, g++ or clang++): install one, e.g. apt-get install g++"
    fi
    # shellcheck disable=SC2086 # CXX may hold a launcher and its compiler
    echo '#include <span>' | $cxx -std=c++20 -fsyntax-only -x c++ - >/dev/null 2>&1 ||
        fail "$cxx cannot compile C++20: install GCC 10 or newer, or Clang 14 or newer, and set CXX to it"
}

check_python_headers() {
    "$1" -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' ||
        fail "$1 has no development headers (Python.h): install them, e.g. apt-get install python3.13-dev"
}

check_compiler
mkdir -p "$ROOT/.cache"
if runs_313 "$VENV_PY"; then
    reused=yes
else
    reused=""
    PYTHON="$(bash "$ROOT/scripts/find-python.sh")" || exit 1
    "$PYTHON" -c 'import ensurepip, venv' 2>/dev/null ||
        fail "$PYTHON cannot create a venv: install its venv module, e.g. apt-get install python3.13-venv"
fi

# Nothing the build reads has changed since the last build into this venv.
if [ -n "$reused" ] && [ -f "$STAMP" ] &&
    [ "$(bash "$ROOT/scripts/build-stamp.sh" "$ROOT/.venv")" = "$(cat "$STAMP")" ]; then
    installed=("$ROOT"/.venv/lib/python3*/site-packages/ridadov-*.dist-info)
    installed=${installed[0]##*/ridadov-}
    echo "setup: nothing changed since the last build: ridadov ${installed%.dist-info} in .venv as it is" \
        "(rm .cache/setup.stamp to rebuild)"
    exit 0
fi

rm -f "$STAMP"
: >"$LOG"
if [ -n "$reused" ]; then
    echo "setup: reusing .venv ($("$VENV_PY" --version))"
else
    rm -rf "$ROOT/.venv"
    logged "creating .venv with $PYTHON" "$PYTHON" -m venv "$ROOT/.venv"
fi
check_python_headers "$VENV_PY"
# Taken before the build: a source changed while it runs is seen next time.
before="$(bash "$ROOT/scripts/build-stamp.sh" "$ROOT/.venv")"

logged "updating pip (log: .cache/setup.log)" "$VENV_PY" -m pip install --upgrade pip
# A regular (non-editable) install: the C++ extensions are built from the
# current sources, so the venv matches the checkout.
logged "building ridadov (C++20, CMake) and installing it with its dependencies" \
    "$VENV_PY" -m pip install ".[test]" -Cbuild-dir=.cache/build/{wheel_tag}
after="$(bash "$ROOT/scripts/build-stamp.sh" "$ROOT/.venv")"
echo "${before%% *} ${after#* }" >"$STAMP"
echo "setup: ready: $("$VENV_PY" -c 'from importlib.metadata import version as v
print(f"ridadov {v("ridadov")}, pymysql {v("pymysql")}, pymongo {v("pymongo")}")')"
