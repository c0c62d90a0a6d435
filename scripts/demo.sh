#!/usr/bin/env bash
# The one command that sets everything up and runs the demonstration of
# both stores (MariaDB and MongoDB) side by side: bash scripts/demo.sh
# MongoDB: RIDADOV_MONGO_URI when set, else an in-memory test server that is
# stopped again when this script ends.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# shellcheck source=scripts/services.sh
source scripts/services.sh
check_prerequisites RIDADOV_MYSQL RIDADOV_MONGO_URI
bash scripts/setup.sh
start_servers RIDADOV_MYSQL RIDADOV_MONGO_URI

status=0
.venv/bin/python scripts/demo.py || status=$?
exit "$status"
