#!/usr/bin/env bash
# The one command that sets everything up and runs the tests:
#   bash scripts/test.sh [pytest args...]
# It checks the prerequisites, builds/installs the project into .venv, makes
# sure MariaDB answers, starts an in-memory MongoDB-compatible server
# (stopped again on exit) unless RIDADOV_TEST_MONGO_URI names one, and exits
# with pytest's status; pytest collecting no test counts as a failure.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# shellcheck source=scripts/services.sh
source scripts/services.sh
MYSQL_ARGS=("${RIDADOV_TEST_MYSQL_HOST:-127.0.0.1}" "${RIDADOV_TEST_MYSQL_PORT:-3306}"
    "${RIDADOV_TEST_MYSQL_USER:-root}" "${RIDADOV_TEST_MYSQL_PASSWORD:-}")
MYSQL_VARS=RIDADOV_TEST_MYSQL_HOST/PORT/USER/PASSWORD

# What is missing is said before the build starts.
check_mariadb_prerequisite "${MYSQL_ARGS[@]}" "$MYSQL_VARS"
if [ -z "${RIDADOV_TEST_MONGO_URI:-}" ]; then
    check_jongodb_prerequisite RIDADOV_TEST_MONGO_URI
fi

bash scripts/setup.sh

ensure_mariadb "${MYSQL_ARGS[@]}" "$MYSQL_VARS"
if [ -z "${RIDADOV_TEST_MONGO_URI:-}" ]; then
    start_jongodb
fi

status=0
.venv/bin/python -m pytest "$@" || status=$?
if [ "$status" -eq 5 ]; then
    echo "test.sh: pytest collected no tests" >&2
fi
exit "$status"
