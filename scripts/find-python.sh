#!/usr/bin/env bash
# Finds CPython 3.13 for the project.
#   executed: prints its path (exit 1 with one line that says what to do
#             when there is none)
#   sourced:  defines find_python313, which prints the path the same way
# Looked at, in this order: $RIDADOV_PYTHON (when set, it is the only one),
# /usr/bin/python3.13, python3.13 on PATH (official images put it in
# /usr/local/bin), pyenv's 3.13 builds. Each candidate must really run:
# a pyenv shim on PATH refuses when 3.13 is not the selected version.

# Succeeds when $1 runs and is CPython 3.13.
is_cpython313() {
    "$1" -c 'import sys; sys.exit(sys.implementation.name != "cpython" or sys.version_info[:2] != (3, 13))' \
        >/dev/null 2>&1
}

find_python313() {
    local candidate root
    local -a candidates=()

    if [ -n "${RIDADOV_PYTHON:-}" ]; then
        if is_cpython313 "$RIDADOV_PYTHON"; then
            "$RIDADOV_PYTHON" -c 'import sys; print(sys.executable)'
            return 0
        fi
        local found
        found="$("$RIDADOV_PYTHON" -c 'import sys; print(sys.implementation.name, sys.version.split()[0])' 2>/dev/null)" ||
            found="does not run"
        echo "find-python.sh: RIDADOV_PYTHON=$RIDADOV_PYTHON is not CPython 3.13 ($found): point it at a python3.13, or unset it" >&2
        return 1
    fi

    [ -x /usr/bin/python3.13 ] && candidates+=(/usr/bin/python3.13)
    candidate="$(command -v python3.13 2>/dev/null)" && candidates+=("$candidate")

    # pyenv itself may be off PATH (e.g. under CI): fall back to its usual root.
    if command -v pyenv >/dev/null 2>&1; then
        root="$(pyenv root)"
    else
        root="${PYENV_ROOT:-$HOME/.pyenv}"
    fi
    if [ -d "$root/versions" ]; then
        while IFS= read -r candidate; do
            candidates+=("$candidate")
        done < <(printf '%s\n' "$root"/versions/3.13*/bin/python3.13 | sort -rV)
    fi

    for candidate in "${candidates[@]}"; do
        if [ -x "$candidate" ] && is_cpython313 "$candidate"; then
            printf '%s\n' "$candidate"
            return 0
        fi
    done
    echo "find-python.sh: no working CPython 3.13 found (looked at /usr/bin, PATH and $root/versions):" \
        "install it (apt-get install python3.13 python3.13-venv python3.13-dev, or pyenv install 3.13)" \
        "or set RIDADOV_PYTHON=/path/to/python3.13" >&2
    return 1
}

# Executed rather than sourced: print the path.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    find_python313
fi
