#!/usr/bin/env bash
# The one command that sets everything up and runs the demonstration of
# both stores (MariaDB and MongoDB) side by side: bash scripts/demo.sh
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# shellcheck source=scripts/services.sh
source scripts/services.sh
MYSQL_ARGS=("${RIDADOV_MYSQL_HOST:-127.0.0.1}" "${RIDADOV_MYSQL_PORT:-3306}"
    "${RIDADOV_MYSQL_USER:-root}" "${RIDADOV_MYSQL_PASSWORD:-}")
MYSQL_VARS=RIDADOV_MYSQL_HOST/PORT/USER/PASSWORD

# What is missing is said before the build starts.
check_mariadb_prerequisite "${MYSQL_ARGS[@]}" "$MYSQL_VARS"
if [ -z "${RIDADOV_MONGO_URI:-}" ]; then
    check_jongodb_prerequisite RIDADOV_MONGO_URI
fi

bash scripts/setup.sh

ensure_mariadb "${MYSQL_ARGS[@]}" "$MYSQL_VARS"
# A MongoDB given from outside is used as it is; otherwise start our own
# (it is stopped again when this script ends).
if [ -z "${RIDADOV_MONGO_URI:-}" ]; then
    start_jongodb
fi

status=0
.venv/bin/python scripts/demo.py || status=$?
exit "$status"
