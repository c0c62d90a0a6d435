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
check_prerequisites RIDADOV_TEST_MYSQL RIDADOV_TEST_MONGO_URI
bash scripts/setup.sh
start_servers RIDADOV_TEST_MYSQL RIDADOV_TEST_MONGO_URI

status=0
.venv/bin/python -m pytest "$@" || status=$?
if [ "$status" -eq 5 ]; then
    echo "test.sh: pytest collected no tests" >&2
fi
exit "$status"
