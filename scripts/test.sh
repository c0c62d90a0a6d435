#!/usr/bin/env bash
# The one command that sets everything up and runs the tests:
#   bash scripts/test.sh [pytest args...]
# It builds/installs the project into .venv, makes sure MariaDB answers,
# starts an in-memory MongoDB-compatible server (stopped again on exit),
# and exits with pytest's status.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh

# shellcheck source=scripts/services.sh
source scripts/services.sh
ensure_mariadb "${RIDADOV_TEST_MYSQL_HOST:-127.0.0.1}" "${RIDADOV_TEST_MYSQL_PORT:-3306}" \
    "${RIDADOV_TEST_MYSQL_USER:-root}" "${RIDADOV_TEST_MYSQL_PASSWORD:-}"
# A MongoDB given from outside is used as it is; otherwise start our own.
if [ -z "${RIDADOV_TEST_MONGO_URI:-}" ]; then
    start_jongodb
fi

status=0
.venv/bin/python -m pytest "$@" || status=$?
if [ "$status" -eq 5 ]; then
    # pytest's 5 means no test was collected: that is a failure here too.
    echo "test.sh: pytest collected no tests" >&2
fi
exit "$status"
