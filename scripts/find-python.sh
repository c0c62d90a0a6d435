#!/usr/bin/env bash
# Finds CPython 3.13 for the project.
#   executed: prints its path (exit 1 with a message when there is none)
#   sourced:  defines find_python313, which prints the path the same way
# A bare `python3.13` on PATH is never used: it may be a pyenv shim that
# refuses to run when 3.13 is not the selected pyenv version.

find_python313() {
    local candidate root
    local -a candidates=()

    # A system (Debian) build is preferred where it exists.
    [ -x /usr/bin/python3.13 ] && candidates+=(/usr/bin/python3.13)

    # Otherwise pyenv's builds, newest first. pyenv itself may be off PATH
    # (e.g. under CI), so fall back to its usual root.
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

    # Take the first one that really runs and really is 3.13.
    for candidate in "${candidates[@]}"; do
        if [ -x "$candidate" ] &&
           "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
            printf '%s\n' "$candidate"
            return 0
        fi
    done
    echo "find-python.sh: no CPython 3.13 found (looked at /usr/bin/python3.13 and $root/versions/3.13*/bin/python3.13)" >&2
    return 1
}

# Executed rather than sourced: print the path.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    find_python313
fi
