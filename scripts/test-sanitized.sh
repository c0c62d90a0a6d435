#!/usr/bin/env bash
# Builds the modules with AddressSanitizer and UndefinedBehaviorSanitizer
# into a venv of their own (.venv-sanitize) and runs the whole suite under
# them; any sanitizer report fails the run:
#   bash scripts/test-sanitized.sh [pytest args...]
# It needs the same servers as scripts/test.sh and starts them the same way.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# shellcheck source=scripts/services.sh
source scripts/services.sh
check_prerequisites RIDADOV_TEST_MYSQL RIDADOV_TEST_MONGO_URI

VENV="$ROOT/.venv-sanitize"
VENV_PY="$VENV/bin/python"
if ! { [ -x "$VENV_PY" ] &&
       "$VENV_PY" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; }; then
    rm -rf "$VENV"
    "$(bash "$ROOT/scripts/find-python.sh")" -m venv "$VENV"
fi
export PIP_DISABLE_PIP_VERSION_CHECK=1
"$VENV_PY" -m pip install --quiet --upgrade pip
# A build directory of its own, so that the sanitized objects never mix
# with those of the plain build.
"$VENV_PY" -m pip install --quiet ".[test]" \
    -Ccmake.define.RIDADOV_SANITIZE=ON -Cbuild-dir=.cache/build/sanitize

# The interpreter is not built with the sanitizers, so their runtimes must be
# loaded before anything else, or the modules fail at import. Python's own
# allocator is bypassed so that ASan sees every block; leaks are not
# reported, since the interpreter keeps memory until exit by design.
runtime() {
    local path
    path="$(g++ -print-file-name="$1")"
    [ -f "$path" ] || { echo "test-sanitized: $1 not found (g++ -print-file-name)" >&2; exit 1; }
    printf '%s' "$path"
}
# One assignment each: a failing `runtime` then stops the script.
asan="$(runtime libasan.so)"
ubsan="$(runtime libubsan.so)"
SANITIZER_PRELOAD="$asan:$ubsan"

start_servers RIDADOV_TEST_MYSQL RIDADOV_TEST_MONGO_URI

# A report goes to the process's stderr: --capture=sys leaves that file
# descriptor alone, so that pytest does not swallow a report of a process
# that the sanitizer then stops. An interpreter that a test starts fails
# that test and shows its stderr; the log is searched for reports as well.
# Among those interpreters are the gevent scenarios
# (tests/relstore/gevent_callers.py, run by test_relstore_callers.py):
# greenlet switches stacks by copying them to the heap, and ASan reports
# that copy as a stack-buffer-underflow when it reads the redzones around
# our frames' locals; detect_stack_use_after_return=1 moves those locals to
# ASan's fake stack, so the copy reads no redzone, and it also reports a
# local used after its function has returned.
LOG="$ROOT/.cache/build/sanitize/pytest.log"
mkdir -p "$(dirname "$LOG")"
status=0
LD_PRELOAD="$SANITIZER_PRELOAD" PYTHONMALLOC=malloc \
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    "$VENV_PY" -m pytest -p no:cacheprovider --capture=sys "$@" 2>&1 |
    tee "$LOG" || status=$?

if grep -qE 'ERROR: AddressSanitizer|runtime error:|SUMMARY: [A-Za-z]+Sanitizer' "$LOG"; then
    echo "test-sanitized: sanitizer reports above (log: $LOG)" >&2
    [ "$status" -ne 0 ] || status=1
fi
exit "$status"
