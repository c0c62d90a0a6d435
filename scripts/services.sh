#!/usr/bin/env bash
# Starts the servers that the tests and the demo talk to.
#
# Sourced, it defines:
#   ensure_mariadb [HOST PORT USER PASSWORD]  MariaDB answers, or start the local one
#   install_jongodb                           the in-memory MongoDB-compatible server
#   start_jongodb                             start it on a free port, export
#                                             RIDADOV_TEST_MONGO_URI, stop it on exit
#   stop_jongodb
# Executed, it runs one of: mariadb | install-jongodb | run CMD [ARGS...]
# ("run" starts both servers, runs CMD with RIDADOV_TEST_MONGO_URI set, then stops jongodb).

RIDADOV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JONGODB_VERSION=0.1.6
JONGODB_PACKAGE=@jongodb/memory-server-bin-linux-x64-gnu
JONGODB_DIR="$RIDADOV_ROOT/.cache/jongodb"   # git-ignored
JONGODB_BIN="$JONGODB_DIR/node_modules/$JONGODB_PACKAGE/bin/jongodb"
JONGODB_PID=""

# --- MariaDB ---------------------------------------------------------------

# Succeeds when the server answers a login. Debian's clients are used when
# they are there; otherwise the venv's pymysql (installed by setup.sh).
mariadb_answers() {
    local host=$1 port=$2 user=$3 password=$4 tool
    if tool="$(command -v mariadb || command -v mysql)"; then
        MYSQL_PWD="$password" "$tool" --protocol=tcp -h "$host" -P "$port" \
            -u "$user" --connect-timeout=2 -e 'select 1' >/dev/null 2>&1
    elif tool="$(command -v mariadb-admin || command -v mysqladmin)"; then
        MYSQL_PWD="$password" "$tool" --protocol=tcp -h "$host" -P "$port" \
            -u "$user" --connect-timeout=2 ping >/dev/null 2>&1
    else
        "$RIDADOV_ROOT/.venv/bin/python" - "$host" "$port" "$user" "$password" <<'PY' 2>/dev/null
import sys, pymysql
host, port, user, password = sys.argv[1:]
pymysql.connect(host=host, port=int(port), user=user, password=password,
                connect_timeout=2).close()
PY
    fi
}

ensure_mariadb() {
    local host=${1:-127.0.0.1} port=${2:-3306} user=${3:-root} password=${4:-}
    if mariadb_answers "$host" "$port" "$user" "$password"; then
        echo "services: MariaDB answers at $host:$port"
        return 0
    fi
    # Only the machine's own server can be started from here.
    case "$host" in
        127.0.0.1|localhost|::1) ;;
        *) echo "services: MariaDB at $host:$port does not answer" >&2; return 1 ;;
    esac
    if [ ! -x /usr/sbin/mariadbd ]; then
        echo "services: MariaDB does not answer at $host:$port and /usr/sbin/mariadbd is not installed" >&2
        return 1
    fi
    echo "services: starting MariaDB"
    # The socket folder lives on a tmpfs on some machines and may be gone.
    if [ ! -d /run/mysqld ] && id mysql >/dev/null 2>&1; then
        install -d -o mysql -g mysql /run/mysqld
    fi
    start-stop-daemon --start --oknodo --background --exec /usr/sbin/mariadbd
    for _ in $(seq 60); do
        if mariadb_answers "$host" "$port" "$user" "$password"; then
            echo "services: MariaDB answers at $host:$port"
            return 0
        fi
        sleep 1
    done
    echo "services: MariaDB did not answer at $host:$port within 60 s" >&2
    return 1
}

# --- jongodb (in-memory MongoDB-compatible server from the npm registry) ---

install_jongodb() {
    local pkg_json="$JONGODB_DIR/node_modules/$JONGODB_PACKAGE/package.json"
    if [ -x "$JONGODB_BIN" ] && [ -f "$pkg_json" ] &&
       grep -q "\"version\": *\"$JONGODB_VERSION\"" "$pkg_json"; then
        return 0
    fi
    echo "services: installing $JONGODB_PACKAGE@$JONGODB_VERSION into .cache/jongodb"
    mkdir -p "$JONGODB_DIR"
    # Local prefix, exact version: nothing global, nothing outside the project.
    npm install --prefix "$JONGODB_DIR" --no-audit --no-fund --loglevel=error \
        "$JONGODB_PACKAGE@$JONGODB_VERSION"
    [ -x "$JONGODB_BIN" ] || { echo "services: $JONGODB_BIN missing after npm install" >&2; return 1; }
}

# Any Python will do to ask the kernel for a free port.
free_port() {
    local py="$RIDADOV_ROOT/.venv/bin/python"
    [ -x "$py" ] || py="$(bash "$RIDADOV_ROOT/scripts/find-python.sh")"
    "$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

start_jongodb() {
    install_jongodb || return 1
    local port log
    port="$(free_port)" || return 1
    log="$JONGODB_DIR/server.log"
    "$JONGODB_BIN" --host=127.0.0.1 --port="$port" >"$log" 2>&1 </dev/null &
    JONGODB_PID=$!
    # Stop it whenever the calling script ends, failures included.
    trap stop_jongodb EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    for _ in $(seq 120); do
        if ! kill -0 "$JONGODB_PID" 2>/dev/null; then
            echo "services: jongodb exited at start; its output:" >&2
            cat "$log" >&2
            JONGODB_PID=""
            return 1
        fi
        # A plain TCP connect: bash's /dev/tcp needs no client library.
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            export RIDADOV_TEST_MONGO_URI="mongodb://127.0.0.1:$port/"
            echo "services: jongodb (pid $JONGODB_PID) answers at $RIDADOV_TEST_MONGO_URI"
            return 0
        fi
        sleep 0.5
    done
    echo "services: jongodb did not answer on port $port within 60 s" >&2
    stop_jongodb
    return 1
}

stop_jongodb() {
    [ -n "$JONGODB_PID" ] || return 0
    if kill "$JONGODB_PID" 2>/dev/null; then
        # Give it a moment, then insist.
        for _ in $(seq 20); do
            kill -0 "$JONGODB_PID" 2>/dev/null || break
            sleep 0.25
        done
        kill -9 "$JONGODB_PID" 2>/dev/null || true
        wait "$JONGODB_PID" 2>/dev/null || true
    fi
    echo "services: jongodb stopped"
    JONGODB_PID=""
}

# --- executed as a command -------------------------------------------------

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    case "${1:-}" in
        mariadb)
            ensure_mariadb "${RIDADOV_TEST_MYSQL_HOST:-127.0.0.1}" "${RIDADOV_TEST_MYSQL_PORT:-3306}" \
                "${RIDADOV_TEST_MYSQL_USER:-root}" "${RIDADOV_TEST_MYSQL_PASSWORD:-}" ;;
        install-jongodb)
            install_jongodb ;;
        run)
            shift
            [ $# -gt 0 ] || { echo "usage: $0 run CMD [ARGS...]" >&2; exit 2; }
            ensure_mariadb "${RIDADOV_TEST_MYSQL_HOST:-127.0.0.1}" "${RIDADOV_TEST_MYSQL_PORT:-3306}" \
                "${RIDADOV_TEST_MYSQL_USER:-root}" "${RIDADOV_TEST_MYSQL_PASSWORD:-}"
            start_jongodb
            "$@" ;;   # not exec: the EXIT trap must still stop jongodb
        *)
            echo "usage: $0 mariadb | install-jongodb | run CMD [ARGS...]" >&2
            exit 2 ;;
    esac
fi
