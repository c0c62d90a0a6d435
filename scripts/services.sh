#!/usr/bin/env bash
# Starts the servers that the tests and the demo talk to.
#
# Sourced, it defines:
#   check_mariadb_prerequisite HOST PORT USER PASSWORD VARS
#                                             a server listens (and takes the login),
#                                             or one can be started
#   check_jongodb_prerequisite VAR             jongodb is installed, or npm is there
#   check_mongo_uri VAR                        the MongoDB that VAR names listens
#   ensure_mariadb [HOST PORT USER PASSWORD [VARS]]
#                                             MariaDB answers, or start the local one
#   install_jongodb                           the in-memory MongoDB-compatible server
#   start_jongodb                             start it on a free port, export
#                                             RIDADOV_TEST_MONGO_URI, stop it on exit
#   stop_jongodb
#   check_prerequisites PREFIX VAR            all checks    } for the MySQL variables
#   start_servers PREFIX VAR                  both servers  } PREFIX_HOST/PORT/... and
#                                                           } the MongoDB URI variable VAR
# (VARS, VAR: the environment variables to name in a message that says how to
# use another server.) Every failure is one line on stderr and a non-zero status.
# Executed, it runs one of: mariadb | install-jongodb | mongodb [PORT] |
# run CMD [ARGS...] ("mongodb" runs the test server in the foreground).
# ("run" makes sure of MariaDB, starts jongodb unless RIDADOV_TEST_MONGO_URI is
# set, runs CMD with RIDADOV_TEST_MONGO_URI set, then stops jongodb).

RIDADOV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JONGODB_VERSION=0.1.6
JONGODB_PACKAGE=@jongodb/memory-server-bin-linux-x64-gnu
JONGODB_DIR="$RIDADOV_ROOT/.cache/jongodb"   # git-ignored
JONGODB_BIN="$JONGODB_DIR/node_modules/$JONGODB_PACKAGE/bin/jongodb"
JONGODB_PID=""

# --- MariaDB ---------------------------------------------------------------

# Tries one login. Returns 0 when it worked, 1 when no server answered and 2
# when the server answered and refused; MARIADB_ERROR then holds the
# client's message. Debian's client is used when it is there; otherwise the
# venv's pymysql (installed by setup.sh), which reports in the same form;
# before setup, only whether the port is open.
MARIADB_ERROR=""
mariadb_login() {
    local host=$1 port=$2 user=$3 password=$4 tool output
    if tool="$(command -v mariadb || command -v mysql)"; then
        output="$(MYSQL_PWD="$password" "$tool" --protocol=tcp -h "$host" -P "$port" \
            -u "$user" --connect-timeout=2 -e 'select 1' 2>&1 >/dev/null)" && return 0
    elif [ ! -x "$RIDADOV_ROOT/.venv/bin/python" ]; then
        # Nothing to log in with yet: a listening port has to do.
        port_open "$host" "$port" && return 0
        output="ERROR 2003: nothing listens at $host:$port"
    else
        output="$("$RIDADOV_ROOT/.venv/bin/python" - "$host" "$port" "$user" "$password" <<'PY' 2>&1
import sys, pymysql
host, port, user, password = sys.argv[1:]
try:
    pymysql.connect(host=host, port=int(port), user=user, password=password,
                    connect_timeout=2).close()
except pymysql.MySQLError as exc:
    code, message = (exc.args + ("",))[:2] if exc.args and isinstance(exc.args[0], int) else (0, str(exc))
    sys.exit(f"ERROR {code}: {message}")
PY
)" && return 0
    fi
    MARIADB_ERROR="$(printf '%s\n' "$output" | grep -m1 . || true)"
    case "$MARIADB_ERROR" in
        # The client's own codes for a server that did not answer.
        "ERROR 2002"* | "ERROR 2003"* | "ERROR 2005"* | "ERROR 2013"* | "") return 1 ;;
        *) return 2 ;;
    esac
}

is_local_host() {
    case "$1" in
        127.0.0.1 | localhost | ::1) return 0 ;;
        *) return 1 ;;
    esac
}

# Whether something listens on HOST PORT: a plain TCP connect through bash's
# /dev/tcp, which needs no client library.
port_open() {
    timeout 3 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "$1" "$2" 2>/dev/null
}

# Before anything is built: a server listens, or the local one can be
# started. Where a client tool is at hand, a refused login is reported now.
check_mariadb_prerequisite() {
    local host=$1 port=$2 user=$3 password=$4 variables=$5 status=0
    if port_open "$host" "$port"; then
        command -v mariadb >/dev/null 2>&1 || command -v mysql >/dev/null 2>&1 || return 0
        mariadb_login "$host" "$port" "$user" "$password" || status=$?
        [ "$status" -ne 2 ] || { mariadb_refused "$host" "$port" "$user" "$variables"; return 1; }
        return 0
    fi
    if ! is_local_host "$host"; then
        echo "services: no MySQL/MariaDB server answers at $host:$port: start it, or set $variables" >&2
        return 1
    fi
    if [ ! -x /usr/sbin/mariadbd ]; then
        echo "services: no MySQL/MariaDB server answers at $host:$port and none is installed to start:" \
            "apt-get install mariadb-server, or set $variables" >&2
        return 1
    fi
    if mariadbd_running; then
        echo "services: the local MariaDB runs but nothing answers at $host:$port: set $variables to where it listens" >&2
        return 1
    fi
    local listens
    listens="$(local_mariadb_port)"
    if [ "$port" != "$listens" ]; then
        echo "services: nothing answers at $host:$port, and the local MariaDB would listen on port $listens:" \
            "start a server on $port, or set $variables" >&2
        return 1
    fi
}

# The port that the local server listens on once started: its configuration
# files say, else MariaDB's default.
local_mariadb_port() {
    local configured=""
    if command -v my_print_defaults >/dev/null 2>&1; then
        configured="$(my_print_defaults --mysqld 2>/dev/null | sed -n 's/^--port=//p' | tail -n 1)"
    fi
    echo "${configured:-3306}"
}

# The machine's own server, up and running, told apart by its pid file from
# private servers that fault tests start.
mariadbd_running() {
    start-stop-daemon --status --pidfile /run/mysqld/mysqld.pid --exec /usr/sbin/mariadbd
}

mariadb_refused() {
    echo "services: MariaDB at $1:$2 refused the login as '$3': $MARIADB_ERROR (set $4 to a user that may create databases)" >&2
}

# MariaDB answers a login, or the local server is started. A refused login
# ends at once with the server's own message.
ensure_mariadb() {
    local host=${1:-127.0.0.1} port=${2:-3306} user=${3:-root} password=${4:-}
    local variables=${5:-RIDADOV_TEST_MYSQL_HOST/PORT/USER/PASSWORD} status=0
    mariadb_login "$host" "$port" "$user" "$password" || status=$?
    case "$status" in
        0) echo "services: MariaDB answers at $host:$port"; return 0 ;;
        2) mariadb_refused "$host" "$port" "$user" "$variables"; return 1 ;;
    esac
    check_mariadb_prerequisite "$host" "$port" "$user" "$password" "$variables" || return 1
    if mariadbd_running; then
        echo "services: the local MariaDB runs but does not answer at $host:$port ($MARIADB_ERROR): set $variables to where it listens" >&2
        return 1
    fi
    echo "services: starting the local MariaDB (waiting up to 60 s for it)"
    # The socket folder lives on a tmpfs on some machines and may be gone.
    if [ ! -d /run/mysqld ] && id mysql >/dev/null 2>&1; then
        install -d -o mysql -g mysql /run/mysqld
    fi
    # Our own record of the pid: the server writes its pid file only late in
    # its start.
    local started="$RIDADOV_ROOT/.cache/mariadbd.started.pid"
    mkdir -p "$RIDADOV_ROOT/.cache"
    start-stop-daemon --start --oknodo --background --make-pidfile --pidfile "$started" \
        --exec /usr/sbin/mariadbd
    for _ in $(seq 60); do
        status=0
        mariadb_login "$host" "$port" "$user" "$password" || status=$?
        case "$status" in
            0) echo "services: MariaDB answers at $host:$port"; return 0 ;;
            2) mariadb_refused "$host" "$port" "$user" "$variables"; return 1 ;;
        esac
        sleep 1
        if ! kill -0 "$(cat "$started")" 2>/dev/null; then
            echo "services: MariaDB exited at start: see its error log (e.g. /var/log/mysql/error.log)" >&2
            return 1
        fi
    done
    echo "services: MariaDB did not answer at $host:$port within 60 s: ${MARIADB_ERROR:-no message}" >&2
    return 1
}

# --- jongodb (in-memory MongoDB-compatible server from the npm registry) ---

# Before anything is built: the server is installed, or npm can install it.
# $1 names the variable that points the scripts at a MongoDB of one's own.
check_jongodb_prerequisite() {
    [ -x "$JONGODB_BIN" ] && return 0
    command -v npm >/dev/null 2>&1 && return 0
    echo "services: npm is needed to install the in-memory test MongoDB: apt-get install npm" \
        "(Node.js 18 or newer), or point the scripts at a running MongoDB with $1=mongodb://HOST:PORT/" >&2
    return 1
}

# The "host port" pairs of a mongodb:// URI, one a line (27017 where no port
# is given); nothing for a mongodb+srv:// URI, whose hosts come from DNS.
mongo_uri_hosts() {
    local rest=${1#mongodb://} entry host port
    [ "$rest" != "$1" ] || return 0
    rest=${rest%%[/?]*}   # the hosts end at the path or the options
    rest=${rest##*@}      # after the user and password, if any
    local IFS=,
    for entry in $rest; do
        if [[ $entry == \[* ]]; then   # [IPv6]:port
            host=${entry%%]*} port=${entry#*]}
            host=${host#[}
        else
            host=${entry%%:*} port=${entry#"${entry%%:*}"}
        fi
        port=${port#:}
        echo "$host ${port:-27017}"
    done
}

# Before anything is built: something listens at one of the hosts of the
# MongoDB URI that the variable $1 holds. The URI itself is not printed: it
# may hold a password.
check_mongo_uri() {
    local uri=${!1} host port tried=()
    case "$uri" in
        mongodb+srv://*) return 0 ;;
        mongodb://*) ;;
        *)
            echo "services: $1 must be a MongoDB URI (mongodb://HOST:PORT/), or unset to use the in-memory test server" >&2
            return 1 ;;
    esac
    while read -r host port; do
        port_open "$host" "$port" && return 0
        tried+=("$host:$port")
    done < <(mongo_uri_hosts "$uri")
    echo "services: no MongoDB answers at ${tried[*]} (from $1): start it, or unset $1 to use the in-memory test server" >&2
    return 1
}

install_jongodb() {
    local pkg_json="$JONGODB_DIR/node_modules/$JONGODB_PACKAGE/package.json"
    if [ -x "$JONGODB_BIN" ] && [ -f "$pkg_json" ] &&
       grep -q "\"version\": *\"$JONGODB_VERSION\"" "$pkg_json"; then
        return 0
    fi
    echo "services: installing jongodb $JONGODB_VERSION from npm into .cache/jongodb"
    mkdir -p "$JONGODB_DIR"
    # Local prefix, exact version: nothing global, nothing outside the project.
    if ! npm install --prefix "$JONGODB_DIR" --no-audit --no-fund --loglevel=error \
        "$JONGODB_PACKAGE@$JONGODB_VERSION" >"$JONGODB_DIR/npm.log" 2>&1; then
        echo "services: npm install of $JONGODB_PACKAGE failed; its output:" >&2
        cat "$JONGODB_DIR/npm.log" >&2
        return 1
    fi
    [ -x "$JONGODB_BIN" ] || { echo "services: $JONGODB_BIN missing after npm install" >&2; return 1; }
}

# Any Python will do to ask the kernel for a free port.
free_port() {
    local py="$RIDADOV_ROOT/.venv/bin/python"
    [ -x "$py" ] || py="$(bash "$RIDADOV_ROOT/scripts/find-python.sh")"
    "$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Succeeds when process PID itself holds the socket listening on PORT, so
# that another server that took the port first does not pass for ours.
pid_listens_on() {
    local pid=$1 port=$2 inode
    for inode in $(awk -v suffix=":$(printf '%04X' "$port")" \
            '$4 == "0A" && substr($2, length($2) - 4) == suffix { print $10 }' \
            /proc/net/tcp /proc/net/tcp6 2>/dev/null); do
        ls -l "/proc/$pid/fd" 2>/dev/null | grep -qF "socket:[$inode]" && return 0
    done
    return 1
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
        if port_open 127.0.0.1 "$port" && pid_listens_on "$JONGODB_PID" "$port"; then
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

# --- the servers of test.sh, demo.sh and CI --------------------------------
# Both functions take the prefix of the MySQL variables (RIDADOV_TEST_MYSQL,
# RIDADOV_MYSQL) and the variable that names a MongoDB (RIDADOV_TEST_MONGO_URI,
# RIDADOV_MONGO_URI).

# MYSQL_SERVER: host, port, user, password from the variables of prefix $1.
mysql_server() {
    local host="${1}_HOST" port="${1}_PORT" user="${1}_USER" password="${1}_PASSWORD"
    MYSQL_SERVER=("${!host:-127.0.0.1}" "${!port:-3306}" "${!user:-root}" "${!password:-}")
}

# Says what is missing before anything is built.
check_prerequisites() {
    mysql_server "$1"
    check_mariadb_prerequisite "${MYSQL_SERVER[@]}" "${1}_HOST/PORT/USER/PASSWORD" || return 1
    if [ -n "${!2:-}" ]; then
        check_mongo_uri "$2"
    else
        check_jongodb_prerequisite "$2"
    fi
}

# MariaDB answers, and jongodb runs unless a MongoDB is named; ours is
# stopped again when the calling script ends.
start_servers() {
    mysql_server "$1"
    ensure_mariadb "${MYSQL_SERVER[@]}" "${1}_HOST/PORT/USER/PASSWORD" || return 1
    [ -n "${!2:-}" ] || start_jongodb
}

# --- executed as a command -------------------------------------------------

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    case "${1:-}" in
        mariadb)
            mysql_server RIDADOV_TEST_MYSQL
            ensure_mariadb "${MYSQL_SERVER[@]}" ;;
        install-jongodb)
            install_jongodb ;;
        mongodb)
            # A test server for one's own tries, in the foreground until
            # Ctrl-C; it keeps nothing.
            port="${2:-27017}"
            install_jongodb
            echo "services: in-memory MongoDB-compatible test server at mongodb://127.0.0.1:$port/ (Ctrl-C stops it; it keeps nothing)"
            exec "$JONGODB_BIN" --host=127.0.0.1 --port="$port" </dev/null ;;
        run)
            shift
            [ $# -gt 0 ] || { echo "usage: $0 run CMD [ARGS...]" >&2; exit 2; }
            start_servers RIDADOV_TEST_MYSQL RIDADOV_TEST_MONGO_URI
            "$@" ;;   # not exec: the EXIT trap must still stop jongodb
        *)
            echo "usage: $0 mariadb | install-jongodb | mongodb [PORT] | run CMD [ARGS...]" >&2
            exit 2 ;;
    esac
fi
