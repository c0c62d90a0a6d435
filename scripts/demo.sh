#!/usr/bin/env bash
# The one command that sets everything up and runs the demonstration of
# both stores (MariaDB and MongoDB) side by side: bash scripts/demo.sh
# MongoDB: RIDADOV_MONGO_URI when set, else an in-memory test server that
# demo.py starts itself, so that it can restart it to show a failure, and
# stops again at its end.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# shellcheck source=scripts/services.sh
source scripts/services.sh
check_prerequisites RIDADOV_MYSQL RIDADOV_MONGO_URI
bash scripts/setup.sh
mysql_server RIDADOV_MYSQL
ensure_mariadb "${MYSQL_SERVER[@]}" RIDADOV_MYSQL_HOST/PORT/USER/PASSWORD
if [ -z "${RIDADOV_MONGO_URI:-}" ]; then
    install_jongodb
    export RIDADOV_DEMO_JONGODB="$JONGODB_BIN"
fi

exec .venv/bin/python scripts/demo.py
