#!/usr/bin/env bash
# Checks that every C++ file is formatted as .clang-format says, without
# changing any: bash scripts/check-format.sh [FILES...]
# clang-format comes from PyPI, pinned, into a tools venv of its own
# (.cache/tools-venv, git-ignored), installed on first use. To apply the
# format instead: .cache/tools-venv/bin/clang-format -i FILES...
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

CLANG_FORMAT_VERSION=20.1.8
TOOLS="$ROOT/.cache/tools-venv"
TOOL="$TOOLS/bin/clang-format"

if ! { [ -x "$TOOL" ] && "$TOOL" --version | grep -q "version $CLANG_FORMAT_VERSION"; }; then
    echo "check-format: installing clang-format $CLANG_FORMAT_VERSION into .cache/tools-venv"
    if [ ! -x "$TOOLS/bin/python" ]; then
        "$(bash "$ROOT/scripts/find-python.sh")" -m venv "$TOOLS"
    fi
    PIP_DISABLE_PIP_VERSION_CHECK=1 "$TOOLS/bin/python" -m pip install --quiet \
        "clang-format==$CLANG_FORMAT_VERSION"
fi

if [ $# -gt 0 ]; then
    files=("$@")
else
    # Tracked files and new ones git does not ignore.
    mapfile -t files < <(git ls-files --cached --others --exclude-standard \
        -- '*.cpp' '*.hpp' '*.h' '*.cc' | sort -u)
fi
[ ${#files[@]} -gt 0 ] || { echo "check-format: no C++ files found" >&2; exit 1; }

"$TOOL" --dry-run -Werror --style=file "${files[@]}"
echo "check-format: ${#files[@]} files formatted as .clang-format says"
