#!/usr/bin/env bash
# The one command that sets everything up and runs the demonstration of
# both stores (MariaDB and MongoDB) side by side: bash scripts/demo.sh
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh

# shellcheck source=scripts/services.sh
source scripts/services.sh
ensure_mariadb "${RIDADOV_MYSQL_HOST:-127.0.0.1}" "${RIDADOV_MYSQL_PORT:-3306}" \
    "${RIDADOV_MYSQL_USER:-root}" "${RIDADOV_MYSQL_PASSWORD:-}"
# A MongoDB given from outside is used as it is; otherwise start our own
# (it is stopped again when this script ends).
if [ -z "${RIDADOV_MONGO_URI:-}" ]; then
    start_jongodb
fi

status=0
.venv/bin/python scripts/demo.py || status=$?
exit "$status"
