#!/usr/bin/env bash
# A 3-node MariaDB Galera cluster on 127.0.0.1 for the cluster tests and the
# chaos soak. Each node has its own datadir, SQL port, group-communication,
# IST and state-transfer (rsync) ports, pid file, socket and error log, all
# under .cache/cluster/ (git-ignored; a link to a folder under /tmp when the
# servers' account cannot reach the checkout). The shared MariaDB is never touched:
# every signal goes to a pid that this script recorded or that runs from
# .cache/cluster/.
#
#   bash scripts/cluster.sh start        a fresh cluster (or none: it runs already)
#   bash scripts/cluster.sh stop         every node, and nothing of the cluster left running
#   bash scripts/cluster.sh status       each node: pid, state, port, cluster size
#   bash scripts/cluster.sh addresses    127.0.0.1:P1,127.0.0.1:P2,127.0.0.1:P3
#   bash scripts/cluster.sh kill N       SIGKILL node N (1-3)
#   bash scripts/cluster.sh pause N      SIGSTOP node N
#   bash scripts/cluster.sh resume N     SIGCONT node N
#   bash scripts/cluster.sh restart N    node N back (recovered position), Synced
#
# `start` and `restart` wait (bounded) until every running node reports
# wsrep_cluster_size=3 and Synced. The servers run as the `mysql` account
# when the script runs as root (as root, the joiner's rsync daemon drops to
# `nobody` and cannot write the datadir). Strict SQL mode and utf8mb4 are
# the cluster's defaults (see my.cnf below).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CLUSTER_LINK="$ROOT/.cache/cluster"
# .cache/cluster itself, or (see place_cluster_dir) the folder it links to.
CLUSTER_DIR="$(readlink -f "$CLUSTER_LINK" 2>/dev/null || echo "$CLUSTER_LINK")"
NODES=(1 2 3)
PROVIDER=/usr/lib/galera/libgalera_smm.so
SYNC_LIMIT=${RIDADOV_CLUSTER_SYNC_LIMIT:-180} # seconds for a node to reach Synced
STOP_LIMIT=60                                 # seconds for a clean shutdown
PORTS_FILE="$CLUSTER_DIR/ports"

say() { echo "cluster: $*"; }
die() {
    echo "cluster: $*" >&2
    exit 1
}

node_dir() { echo "$CLUSTER_DIR/n$1"; }

# --- prerequisites -----------------------------------------------------------

# Debian's galera-4 (the replication provider) and rsync (state transfer),
# installed when missing; mariadbd itself must be there.
ensure_packages() {
    local missing=()
    [ -x /usr/sbin/mariadbd ] || missing+=(mariadb-server)
    [ -f "$PROVIDER" ] || missing+=(galera-4)
    command -v rsync >/dev/null 2>&1 || missing+=(rsync)
    [ ${#missing[@]} -gt 0 ] || return 0
    [ "$(id -u)" -eq 0 ] || die "missing packages: ${missing[*]} (apt-get install ${missing[*]}, as root)"
    say "installing ${missing[*]} with apt-get"
    local log="$CLUSTER_DIR/apt.log"
    if ! { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"; } \
        >"$log" 2>&1; then
        tail -n 20 "$log" >&2
        die "apt-get install ${missing[*]} failed (log: $log)"
    fi
}

# As root the servers run as `mysql`, which must reach the cluster folder.
server_user_flags() {
    [ "$(id -u)" -eq 0 ] || return 0
    id mysql >/dev/null 2>&1 || die "the account mysql is missing (it comes with mariadb-server)"
    echo "user=mysql"
}

mysql_can_reach() {
    su -s /bin/sh mysql -c "test -x '$1'" 2>/dev/null
}

# As root, the servers (as mysql) must reach their folders: when a parent of
# the checkout is closed to others (a checkout under /root), .cache/cluster
# becomes a link to a folder of its own under /tmp.
place_cluster_dir() {
    mkdir -p "$ROOT/.cache"
    if [ -L "$CLUSTER_LINK" ] && [ -d "$CLUSTER_DIR" ]; then return 0; fi
    rm -f "$CLUSTER_LINK" 2>/dev/null || true
    if [ "$(id -u)" -ne 0 ] || mysql_can_reach "$ROOT/.cache"; then
        mkdir -p "$CLUSTER_LINK"
        CLUSTER_DIR="$CLUSTER_LINK"
        return 0
    fi
    CLUSTER_DIR="$(mktemp -d /tmp/ridadov-cluster.XXXXXX)"
    ln -s "$CLUSTER_DIR" "$CLUSTER_LINK"
    say "the account mysql cannot reach $ROOT/.cache: the cluster lives in $CLUSTER_DIR"
}

# --- ports and configuration -------------------------------------------------

free_ports() {
    # Distinct free loopback ports, chosen by the kernel; 3306 never among them.
    local py
    py="$(command -v python3 || bash "$ROOT/scripts/find-python.sh")"
    "$py" - "$1" <<'PY'
import socket, sys
socks, ports = [], []
while len(ports) < int(sys.argv[1]):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
    port = s.getsockname()[1]
    if port != 3306:
        ports.append(port)
print(" ".join(map(str, ports)))
for s in socks:
    s.close()
PY
}

# PORT_<kind>_<node>: sql, gcomm, ist, sst for each node, from $PORTS_FILE.
load_ports() {
    [ -f "$PORTS_FILE" ] || die "no cluster has been started here (no $PORTS_FILE): run: bash scripts/cluster.sh start"
    # shellcheck source=/dev/null
    source "$PORTS_FILE"
}

choose_ports() {
    local ports n i=0
    read -r -a ports <<<"$(free_ports 12)"
    : >"$PORTS_FILE"
    for n in "${NODES[@]}"; do
        printf 'PORT_sql_%s=%s\nPORT_gcomm_%s=%s\nPORT_ist_%s=%s\nPORT_sst_%s=%s\n' \
            "$n" "${ports[i]}" "$n" "${ports[i + 1]}" "$n" "${ports[i + 2]}" "$n" "${ports[i + 3]}" \
            >>"$PORTS_FILE"
        i=$((i + 4))
    done
    load_ports
}

port_of() {
    local name="PORT_$1_$2"
    echo "${!name}"
}

cluster_address() {
    local n members=()
    for n in "${NODES[@]}"; do members+=("127.0.0.1:$(port_of gcomm "$n")"); done
    (IFS=,; echo "gcomm://${members[*]}")
}

write_config() {
    local n=$1 dir
    dir="$(node_dir "$n")"
    cat >"$dir/my.cnf" <<EOF
# Node $n of the rehearsal cluster (written by scripts/cluster.sh).
[mariadbd]
$(server_user_flags)
datadir=$dir/data
port=$(port_of sql "$n")
bind-address=127.0.0.1
socket=$dir/sock
pid-file=$dir/mariadbd.pid
log-error=$dir/error.log
skip-name-resolve
# Small: three servers share a small machine.
innodb_buffer_pool_size=32M
innodb_log_file_size=16M
innodb_use_native_aio=0
# Galera replicates row events, and needs interleaved auto-increment locks.
binlog_format=ROW
default_storage_engine=InnoDB
innodb_autoinc_lock_mode=2
# Every text in full Unicode; strict mode makes an oversized value an error
# instead of a silent truncation that the next add_hwid would write over.
character_set_server=utf8mb4
collation_server=utf8mb4_unicode_ci
sql_mode=STRICT_TRANS_TABLES,STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION
wsrep_on=ON
wsrep_provider=$PROVIDER
wsrep_cluster_name=ridadov_rehearsal
wsrep_cluster_address=$(cluster_address)
wsrep_node_name=n$n
wsrep_node_address=127.0.0.1:$(port_of gcomm "$n")
wsrep_provider_options="gmcast.listen_addr=tcp://127.0.0.1:$(port_of gcomm "$n");ist.recv_addr=127.0.0.1:$(port_of ist "$n");gcache.size=64M"
wsrep_sst_method=rsync
wsrep_sst_receive_address=127.0.0.1:$(port_of sst "$n")
EOF
}

# --- processes ---------------------------------------------------------------

# The pid of node N's mariadbd if it runs (recorded at its start, and
# checked to be a mariadbd of this node's configuration).
node_pid() {
    local file pid
    file="$(node_dir "$1")/launched.pid"
    [ -f "$file" ] || return 1
    pid="$(cat "$file")"
    [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
    tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF -- "--defaults-file=$(node_dir "$1")/my.cnf" || return 1
    # A zombie is not running.
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ] || return 1
    echo "$pid"
}

# Whether the process launched for node N lives (during its start, before
# its exec, the command line is still this script's).
node_alive() {
    local pid
    pid="$(cat "$(node_dir "$1")/launched.pid" 2>/dev/null)" || return 1
    [ -n "$pid" ] && [ -e "/proc/$pid" ] || return 1
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ]
}

node_state() {
    local pid
    pid="$(node_pid "$1")" || { echo down; return; }
    [ "$(awk '{print $3}' "/proc/$pid/stat")" = T ] && echo paused || echo running
}

# Every process started for this cluster: its command line names the
# cluster folder (mariadbd, the state-transfer scripts, their rsync daemons).
cluster_pids() {
    local proc pid
    for proc in /proc/[0-9]*; do
        pid="${proc#/proc/}"
        [ "$pid" != $$ ] || continue
        tr '\0' ' ' 2>/dev/null <"$proc/cmdline" | grep -qF -- "$CLUSTER_DIR/" && echo "$pid"
    done
    return 0
}

# "size state" of node N, e.g. "3 Synced"; nothing when it does not answer.
wsrep_view() {
    timeout 10 mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P "$(port_of sql "$1")" -u root \
        --connect-timeout=2 -N -B -e \
        "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_cluster_size','wsrep_local_state_comment')" \
        2>/dev/null | awk '{v[$1]=$2} END {if (v["wsrep_cluster_size"] != "") print v["wsrep_cluster_size"], v["wsrep_local_state_comment"]}'
}

# Waits until node N answers with cluster size $2 and Synced.
wait_synced() {
    local n=$1 size=$2 deadline=$((SECONDS + SYNC_LIMIT)) view=""
    while [ $SECONDS -lt $deadline ]; do
        node_alive "$n" || {
            tail -n 30 "$(node_dir "$n")/error.log" >&2 || true
            die "node $n exited while starting (log: $(node_dir "$n")/error.log)"
        }
        view="$(wsrep_view "$n" || true)"
        [ "$view" = "$size Synced" ] && return 0
        sleep 0.5
    done
    tail -n 30 "$(node_dir "$n")/error.log" >&2 || true
    die "node $n did not reach cluster size $size and Synced within $SYNC_LIMIT s (last: ${view:-no answer})"
}

# Starts node N's mariadbd in the background with extra flags; records its pid.
launch() {
    local n=$1 dir
    shift
    dir="$(node_dir "$n")"
    # setsid: the server outlives this script and its terminal.
    setsid /usr/sbin/mariadbd --defaults-file="$dir/my.cnf" "$@" \
        </dev/null >>"$dir/console.log" 2>&1 &
    echo $! >"$dir/launched.pid"
}

# The position a crashed node had reached, from --wsrep-recover.
recovered_position() {
    local n=$1 dir log position
    dir="$(node_dir "$n")"
    log="$dir/recover.log"
    rm -f "$log" # the server (as mysql) writes it
    timeout 120 /usr/sbin/mariadbd --defaults-file="$dir/my.cnf" --wsrep-recover \
        --log-error="$log" </dev/null >/dev/null 2>&1 || true
    position="$(grep -o 'Recovered position: [0-9a-f-]*:-\?[0-9]*' "$log" | tail -n 1 | awk '{print $3}')"
    [ -n "$position" ] || {
        tail -n 20 "$log" >&2
        die "node $n: --wsrep-recover found no position (log: $log)"
    }
    echo "$position"
}

signal_node() {
    local n=$1 signal=$2 pid
    pid="$(node_pid "$n")" || die "node $n does not run"
    kill "-$signal" "$pid"
}

# SIGTERM, then SIGKILL after STOP_LIMIT; waits until the pid is gone.
stop_pid() {
    local pid=$1 deadline
    kill -CONT "$pid" 2>/dev/null || true # a stopped process would not act on SIGTERM
    kill -TERM "$pid" 2>/dev/null || return 0
    deadline=$((SECONDS + STOP_LIMIT))
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
        sleep 0.2
    fi
}

check_node_number() {
    case "${1:-}" in
        1 | 2 | 3) ;;
        *) die "name a node: 1, 2 or 3" ;;
    esac
}

# --- commands ----------------------------------------------------------------

all_synced() {
    local n
    for n in "${NODES[@]}"; do
        [ "$(wsrep_view "$n" || true)" = "3 Synced" ] || return 1
    done
}

cmd_start() {
    place_cluster_dir
    ensure_packages
    local n running=0
    if [ -f "$PORTS_FILE" ]; then
        load_ports
        for n in "${NODES[@]}"; do node_pid "$n" >/dev/null && running=$((running + 1)); done
    fi
    if [ "$running" -eq 3 ]; then
        for n in "${NODES[@]}"; do wait_synced "$n" 3; done
        say "already running: $(cmd_addresses)"
        return 0
    fi
    [ "$running" -eq 0 ] || die "$running of 3 nodes run: restart the missing ones (restart N) or stop the cluster first"
    start_fresh
}

# A new cluster: node 1 initialised and bootstrapped, the others join empty
# and receive an rsync state transfer from it.
start_fresh() {
    local started=$SECONDS n
    cmd_stop >/dev/null
    rm -rf "$CLUSTER_DIR"/n[0-9]
    chmod 755 "$CLUSTER_DIR"
    choose_ports
    for n in "${NODES[@]}"; do
        mkdir -p "$(node_dir "$n")/data"
        write_config "$n"
        [ "$(id -u)" -ne 0 ] || chown -R mysql:mysql "$(node_dir "$n")"
    done
    local install_flags=(--auth-root-authentication-method=normal --skip-test-db)
    [ "$(id -u)" -ne 0 ] || install_flags+=(--user=mysql)
    if ! mariadb-install-db --defaults-file="$(node_dir 1)/my.cnf" "${install_flags[@]}" \
        >"$CLUSTER_DIR/install.log" 2>&1; then
        tail -n 20 "$CLUSTER_DIR/install.log" >&2
        die "mariadb-install-db failed (log: $CLUSTER_DIR/install.log)"
    fi
    launch 1 --wsrep-new-cluster
    wait_synced 1 1
    launch 2
    wait_synced 2 2
    launch 3
    wait_synced 3 3
    for n in "${NODES[@]}"; do wait_synced "$n" 3; done
    say "started in $((SECONDS - started)) s: $(cmd_addresses)"
}

cmd_stop() {
    [ -d "$CLUSTER_DIR" ] || return 0
    local n pid
    if [ -f "$PORTS_FILE" ]; then
        load_ports
        for n in 3 2 1; do
            pid="$(node_pid "$n")" || continue
            stop_pid "$pid"
        done
    fi
    # Whatever else runs from the cluster folder: a recovery run, an rsync
    # daemon left by a state transfer that a kill interrupted.
    for pid in $(cluster_pids); do stop_pid "$pid"; done
    [ -z "$(cluster_pids)" ] || die "processes of the cluster still run: $(cluster_pids | tr '\n' ' ')"
    say "stopped"
}

cmd_status() {
    load_ports
    local n pid state view
    for n in "${NODES[@]}"; do
        pid="$(node_pid "$n" || echo -)"
        state="$(node_state "$n")"
        view=""
        [ "$state" != running ] || view="$(wsrep_view "$n" || true)"
        printf 'node %s: %-7s pid %-7s 127.0.0.1:%s  %s\n' "$n" "$state" "$pid" \
            "$(port_of sql "$n")" "${view:+cluster size ${view% *}, ${view#* }}"
    done
    all_synced
}

cmd_addresses() {
    load_ports
    local n addresses=()
    for n in "${NODES[@]}"; do addresses+=("127.0.0.1:$(port_of sql "$n")"); done
    (IFS=,; echo "${addresses[*]}")
}

cmd_restart() {
    local n=$1 pid position started=$SECONDS
    load_ports
    if pid="$(node_pid "$n")"; then stop_pid "$pid"; fi
    # A state transfer cut short leaves its rsync daemon on the node's port.
    for pid in $(cluster_pids); do
        tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF -- "$(node_dir "$n")/" && stop_pid "$pid"
    done
    position="$(recovered_position "$n")"
    launch "$n" --wsrep-start-position="$position"
    wait_synced "$n" 3
    say "node $n back at $position, Synced in $((SECONDS - started)) s"
}

main() {
    local command=${1:-}
    case "$command" in
        start) cmd_start ;;
        stop) cmd_stop ;;
        status) cmd_status ;;
        addresses) cmd_addresses ;;
        kill | pause | resume | restart)
            check_node_number "${2:-}"
            case "$command" in
                kill) load_ports && signal_node "$2" KILL && say "node $2 killed" ;;
                pause) load_ports && signal_node "$2" STOP && say "node $2 paused" ;;
                resume) load_ports && signal_node "$2" CONT && say "node $2 resumed" ;;
                restart) cmd_restart "$2" ;;
            esac
            ;;
        *)
            echo "usage: $0 start | stop | status | addresses | kill N | pause N | resume N | restart N" >&2
            exit 2
            ;;
    esac
}

main "$@"
