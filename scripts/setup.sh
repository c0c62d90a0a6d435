#!/usr/bin/env bash
# Creates (or reuses) .venv with CPython 3.13 and installs the project with
# its test extra. Safe to run again: it only recreates a venv of the wrong version.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

VENV_PY="$ROOT/.venv/bin/python"
if [ -x "$VENV_PY" ] &&
   "$VENV_PY" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
    echo "setup: reusing .venv ($("$VENV_PY" --version))"
else
    PYTHON="$(bash "$ROOT/scripts/find-python.sh")"
    echo "setup: creating .venv with $PYTHON"
    rm -rf "$ROOT/.venv"
    "$PYTHON" -m venv "$ROOT/.venv"
fi

export PIP_DISABLE_PIP_VERSION_CHECK=1
"$VENV_PY" -m pip install --quiet --upgrade pip
# A regular (non-editable) install: the C++ extensions are built from the
# current sources every time, so the venv always matches the checkout.
"$VENV_PY" -m pip install ".[test]"
