#!/usr/bin/env bash
# A 3-node MariaDB Galera cluster for the cluster tests, the chaos soak and
# the partition rehearsals. Each node has its own datadir, SQL, group-
# communication, IST and state-transfer (rsync) ports, pid file, socket and
# error log, all under .cache/cluster/ (git-ignored; a link to a folder under
# /tmp when the servers' account cannot reach the checkout). The shared
# MariaDB is never touched: every signal goes to a pid that this script
# recorded or that runs from .cache/cluster/.
#
#   bash scripts/cluster.sh start [--netns] [--proxy [PROXY OPTIONS]]
#                                        a fresh cluster (or none: it runs already)
#   bash scripts/cluster.sh stop         every node, the proxy, the namespaces: nothing left
#   bash scripts/cluster.sh status       each node: pid, state, address, cluster size; the proxy's
#                                        view, and the agent's last word on each node
#   bash scripts/cluster.sh addresses    HOST:P1,HOST:P2,HOST:P3 (the nodes themselves)
#   bash scripts/cluster.sh proxy-address  127.0.0.1:P (with --proxy)
#   bash scripts/cluster.sh reload-proxy [PROXY OPTIONS]
#                                        the proxy with the configuration of the options given
#                                        (none: as start --proxy writes it), at the same address,
#                                        open sessions kept
#   bash scripts/cluster.sh kill N       SIGKILL node N (1-3)
#   bash scripts/cluster.sh stop-node N  a clean shutdown of node N (restart N brings it back)
#   bash scripts/cluster.sh pause N      SIGSTOP node N
#   bash scripts/cluster.sh resume N     SIGCONT node N
#   bash scripts/cluster.sh restart N    node N back (recovered position), Synced
#   with --netns only:
#   bash scripts/cluster.sh isolate N    cut node N off from the other nodes (clients still reach it)
#   bash scripts/cluster.sh heal [N]     undo isolate (of N, or of every node)
#   bash scripts/cluster.sh delay MS     delay every packet between nodes by MS ms, each way (0: none)
#   bash scripts/cluster.sh delay-node N MS
#                                        delay every packet to and from node N by MS ms (0: none)
#
# PROXY OPTIONS:
#   --single-writer      every session to node 1 while it is up; nodes 2 and 3
#                        as backups, the first of them up taking every new
#                        session while node 1 is down
#   --plain-check        the health check as operators commonly configure it:
#                        every second, a node down after two failed checks
#                        (inter 1s fall 2), instead of the agent's "down"
#                        taking it out at once
#   --shutdown-sessions  end the sessions on a node the proxy takes out
#
# `start` and `restart` wait (bounded) until every running node reports
# wsrep_cluster_size=3 and Synced. The servers run as the `mysql` account
# when the script runs as root (as root, the joiner's rsync daemon drops to
# `nobody` and cannot write the datadir). Strict SQL mode and utf8mb4 are
# the cluster's defaults (see my.cnf below).
#
# --netns (as root): each node runs in a network namespace of its own, made
# by this script, with an address on a private /24 whose host side is a
# bridge (10.213.K.N for node N, the host 10.213.K.254; K is a free number
# chosen at start). The nodes listen on the standard ports of their own
# address. Partitions are iptables DROP rules inside the node's namespace,
# and delay a user-space delayer on a netfilter queue (scripts/netdelay.py),
# since the kernel may lack netem. The host side, and so every client and
# the proxy, always reaches every node: an isolated node is cut off from the
# others only, as when a switch between data centres fails.
#
# --proxy: HAProxy (Debian's package) in TCP mode on 127.0.0.1 in front of the
# three nodes. A node counts as up only while it is Synced
# (wsrep_local_state 4) and in the primary component (wsrep_cluster_status
# 'Primary'), as scripts/cluster_agent.py answers HAProxy's agent-check
# every second. Sessions already on a node that goes down stay open unless
# --shutdown-sessions is given (HAProxy's on-marked-down shutdown-sessions):
# the rehearsals leave it off, so that they measure the store's own recovery.
# HAProxy runs in master-worker mode: reload-proxy writes the new
# configuration, saves the servers' states (a node that is down stays down)
# and has the master start a new worker on the same listening socket; the
# old worker serves its open sessions until they end. The proxy keeps its
# address for the life of the cluster, also when `start` brings it back.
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
LAYOUT_FILE="$CLUSTER_DIR/layout" # what the running cluster was started with
NET_PREFIX=10.213                 # --netns: node N at $NET_PREFIX.K.N, the host side at .254
DELAY_QUEUE=0                     # the netfilter queue of each node's namespace (delay)
SLOW_QUEUE=1                      # and the one of delay-node

# The layout (start's options), saved in $LAYOUT_FILE while a cluster exists.
NETNS=0
NET_K=""
PROXY=0
SHUTDOWN_SESSIONS=0
SINGLE_WRITER=0
PLAIN_CHECK=0
PROXY_PORT=""
AGENT_PORTS=""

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
    if [ "$NETNS" = 1 ]; then
        command -v ip >/dev/null 2>&1 || missing+=(iproute2)
        command -v iptables >/dev/null 2>&1 || missing+=(iptables)
    fi
    [ "$PROXY" != 1 ] || [ -x /usr/sbin/haproxy ] || missing+=(haproxy)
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
    load_layout
}

load_layout() {
    # shellcheck source=/dev/null
    [ ! -f "$LAYOUT_FILE" ] || source "$LAYOUT_FILE"
}

save_layout() {
    printf 'NETNS=%s\nNET_K=%s\nPROXY=%s\nSHUTDOWN_SESSIONS=%s\nSINGLE_WRITER=%s\nPLAIN_CHECK=%s\nPROXY_PORT=%s\nAGENT_PORTS="%s"\n' \
        "$NETNS" "$NET_K" "$PROXY" "$SHUTDOWN_SESSIONS" "$SINGLE_WRITER" "$PLAIN_CHECK" "$PROXY_PORT" \
        "$AGENT_PORTS" >"$LAYOUT_FILE"
}

# Free loopback ports on the host; in namespaces, each node has an address
# of its own and takes the standard ports.
choose_ports() {
    local ports n i=0
    if [ "$NETNS" = 1 ]; then
        ports=()
        for n in "${NODES[@]}"; do ports+=(3306 4567 4568 4444); done
    else
        read -r -a ports <<<"$(free_ports 12)"
    fi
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

# The address of node N: its namespace's own, or the host's loopback.
node_host() {
    if [ "$NETNS" = 1 ]; then echo "$NET_PREFIX.$NET_K.$1"; else echo 127.0.0.1; fi
}

cluster_address() {
    local n members=()
    for n in "${NODES[@]}"; do members+=("$(node_host "$n"):$(port_of gcomm "$n")"); done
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
# In a namespace of its own the node has only its address and loopback.
bind-address=$([ "$NETNS" = 1 ] && echo 0.0.0.0 || echo 127.0.0.1)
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
wsrep_node_address=$(node_host "$n"):$(port_of gcomm "$n")
# The replication round trip (wsrep_evs_repl_latency) renewed every 10 s
# rather than every minute, so that the agent sees a slow link sooner.
wsrep_provider_options="gmcast.listen_addr=tcp://$(node_host "$n"):$(port_of gcomm "$n");ist.recv_addr=$(node_host "$n"):$(port_of ist "$n");gcache.size=64M;evs.stats_report_period=PT10S"
wsrep_sst_method=rsync
wsrep_sst_receive_address=$(node_host "$n"):$(port_of sst "$n")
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
    in_node "$1" timeout 10 mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P "$(port_of sql "$1")" -u root \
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
    local n=$1 dir IN_NODE=()
    shift
    dir="$(node_dir "$n")"
    [ "$NETNS" != 1 ] || IN_NODE=(ip netns exec "$(netns_name "$n")")
    # setsid: the server outlives this script and its terminal.
    setsid "${IN_NODE[@]}" /usr/sbin/mariadbd --defaults-file="$dir/my.cnf" "$@" \
        </dev/null >>"$dir/console.log" 2>&1 &
    echo $! >"$dir/launched.pid"
}

# The position a crashed node had reached, from --wsrep-recover.
recovered_position() {
    local n=$1 dir log position
    dir="$(node_dir "$n")"
    log="$dir/recover.log"
    rm -f "$log" # the server (as mysql) writes it
    in_node "$n" timeout 120 /usr/sbin/mariadbd --defaults-file="$dir/my.cnf" --wsrep-recover \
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

# --- network namespaces (--netns) ------------------------------------------------

netns_name() { echo "rdv${NET_K}n$1"; }
bridge_name() { echo "rdv${NET_K}br"; }
host_side() { echo "$NET_PREFIX.$NET_K.254"; }

# Runs a command in node N's network namespace (as it is, without --netns).
in_node() {
    local n=$1
    shift
    if [ "$NETNS" = 1 ]; then ip netns exec "$(netns_name "$n")" "$@"; else "$@"; fi
}

require_netns() {
    [ "$NETNS" = 1 ] || die "the cluster runs without namespaces: bash scripts/cluster.sh stop; bash scripts/cluster.sh start --netns"
}

# A bridge on the host with the address $NET_PREFIX.K.254, and for each node
# a namespace whose one interface (eth0, a veth pair with the bridge) has
# $NET_PREFIX.K.N. K is the first number, counting from one that this
# checkout's path suggests, whose /24 the host does not use and whose bridge
# this script could create: two checkouts on one machine get two networks.
# Each namespace gets the empty chains RDV-CUT (isolate), RDV-DELAY (delay)
# and RDV-SLOW (delay-node).
setup_network() {
    local start k n ns host_end
    start=$(($(cksum <<<"$CLUSTER_DIR" | cut -d' ' -f1) % 200 + 20))
    NET_K=""
    for k in $(seq "$start" 250) $(seq 20 $((start - 1))); do
        ip -4 addr show | grep -qF " $NET_PREFIX.$k." && continue
        ip -4 route show | grep -qF "$NET_PREFIX.$k." && continue
        ip link add name "rdv${k}br" type bridge 2>/dev/null || continue
        NET_K=$k
        break
    done
    [ -n "$NET_K" ] || die "no free network $NET_PREFIX.K.0/24 for the namespaces"
    save_layout # from here on, stop removes what follows
    ip addr add "$(host_side)/24" dev "$(bridge_name)"
    ip link set "$(bridge_name)" up
    for n in "${NODES[@]}"; do
        ns="$(netns_name "$n")"
        host_end="rdv${NET_K}n${n}h"
        ip netns add "$ns"
        ip link add "$host_end" type veth peer name eth0 netns "$ns"
        ip link set "$host_end" master "$(bridge_name)" up
        ip -n "$ns" addr add "$(node_host "$n")/24" dev eth0
        ip -n "$ns" link set eth0 up
        ip -n "$ns" link set lo up
        in_node "$n" iptables -w -N RDV-CUT
        in_node "$n" iptables -w -N RDV-DELAY
        in_node "$n" iptables -w -N RDV-SLOW
        in_node "$n" iptables -w -A INPUT -j RDV-CUT
        in_node "$n" iptables -w -A OUTPUT -j RDV-CUT
        in_node "$n" iptables -w -A INPUT -j RDV-SLOW
        in_node "$n" iptables -w -A OUTPUT -j RDV-SLOW
        in_node "$n" iptables -w -A OUTPUT -j RDV-DELAY
    done
    say "nodes in namespaces $(netns_name 1)..$(netns_name 3) at $NET_PREFIX.$NET_K.1-3, host side $(host_side)"
}

# Removes the namespaces (their veth pairs and rules go with them) and the
# bridge; forgets the network number, which another checkout may then take.
teardown_network() {
    [ "$NETNS" = 1 ] && [ -n "$NET_K" ] || return 0
    local n
    for n in "${NODES[@]}"; do
        ! ip netns list | grep -qw "$(netns_name "$n")" || ip netns del "$(netns_name "$n")"
    done
    ! ip link show "$(bridge_name)" >/dev/null 2>&1 || ip link del "$(bridge_name)"
    NET_K=""
}

# Clients reach the nodes from the host side: root from there, as from
# 127.0.0.1 (the kit's nodes have a root without password, reachable only
# from this machine).
grant_host_side() {
    in_node 1 mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P "$(port_of sql 1)" -u root -e \
        "CREATE USER IF NOT EXISTS 'root'@'$(host_side)'; GRANT ALL PRIVILEGES ON *.* TO 'root'@'$(host_side)' WITH GRANT OPTION"
}

peers_of() {
    local n=$1 m peers=()
    for m in "${NODES[@]}"; do [ "$m" = "$n" ] || peers+=("$(node_host "$m")"); done
    (IFS=,; echo "${peers[*]}")
}

# Node N drops every packet from and to the other nodes; the host side
# (clients, the proxy, its agent) still reaches it.
cmd_isolate() {
    local n=$1
    load_ports
    require_netns
    in_node "$n" iptables -w -F RDV-CUT
    in_node "$n" iptables -w -A RDV-CUT -s "$(peers_of "$n")" -j DROP
    in_node "$n" iptables -w -A RDV-CUT -d "$(peers_of "$n")" -j DROP
    say "node $n isolated from the other nodes"
}

cmd_heal() {
    local n nodes=("${NODES[@]}")
    load_ports
    require_netns
    [ -z "${1:-}" ] || nodes=("$1")
    for n in "${nodes[@]}"; do in_node "$n" iptables -w -F RDV-CUT; done
    say "healed: node ${nodes[*]}"
}

delayer_pid() {
    recorded_pid "$(node_dir "$1")/delayer.pid" "$(node_dir "$1")/delayer.ready"
}

slow_delayer_pid() {
    recorded_pid "$(node_dir "$1")/slow.pid" "$(node_dir "$1")/slow.ready"
}

# Starts a delayer of MS ms on queue Q in node N's namespace, recording its
# pid in node N's folder under NAME.pid; waits until it listens.
start_delayer() {
    local n=$1 queue=$2 ms=$3 name=$4 ready python
    python="$(command -v python3 || bash "$ROOT/scripts/find-python.sh")"
    ready="$(node_dir "$n")/$name.ready"
    rm -f "$ready"
    setsid ip netns exec "$(netns_name "$n")" "$python" "$ROOT/scripts/netdelay.py" \
        --queue "$queue" --delay-ms "$ms" --ready "$ready" \
        </dev/null >>"$(node_dir "$n")/$name.log" 2>&1 &
    echo $! >"$(node_dir "$n")/$name.pid"
    for _ in $(seq 50); do [ -f "$ready" ] && break; sleep 0.1; done
    [ -f "$ready" ] || die "node $n: the delayer did not start (log: $(node_dir "$n")/$name.log)"
}

# Every packet to and from node N (the other nodes', the clients', the
# proxy's and its agent's) waits MS ms in a delayer inside its namespace: a
# slow node, such as one behind a congested link. It does not add up with
# `delay`: a packet that one delayer let through passes the other.
cmd_delay_node() {
    local n=$1 ms=$2 pid
    load_ports
    require_netns
    in_node "$n" iptables -w -F RDV-SLOW
    if pid="$(slow_delayer_pid "$n")"; then stop_pid "$pid"; fi
    rm -f "$(node_dir "$n")/slow.pid" "$(node_dir "$n")/slow.delay"
    if [ "$ms" != 0 ]; then
        start_delayer "$n" "$SLOW_QUEUE" "$ms" slow
        in_node "$n" iptables -w -A RDV-SLOW -i eth0 -j NFQUEUE --queue-num "$SLOW_QUEUE" --queue-bypass
        in_node "$n" iptables -w -A RDV-SLOW -o eth0 -j NFQUEUE --queue-num "$SLOW_QUEUE" --queue-bypass
        echo "$ms" >"$(node_dir "$n")/slow.delay"
    fi
    say "node $n: every packet to and from it delayed by $ms ms"
}

# Every packet from a node to another waits MS ms in a delayer inside the
# sender's namespace, so each way of each link takes MS ms more (a round
# trip between two nodes 2 x MS). Clients are not delayed.
cmd_delay() {
    local ms=$1 n pid
    load_ports
    require_netns
    for n in "${NODES[@]}"; do
        in_node "$n" iptables -w -F RDV-DELAY
        if pid="$(delayer_pid "$n")"; then stop_pid "$pid"; fi
        rm -f "$(node_dir "$n")/delayer.pid"
        [ "$ms" != 0 ] || continue
        start_delayer "$n" "$DELAY_QUEUE" "$ms" delayer
        in_node "$n" iptables -w -A RDV-DELAY -d "$(peers_of "$n")" -j NFQUEUE \
            --queue-num "$DELAY_QUEUE" --queue-bypass
    done
    echo "$ms" >"$CLUSTER_DIR/delay"
    say "delay between nodes: $ms ms each way"
}

# --- the proxy (--proxy) ----------------------------------------------------------

# The pid in FILE, if that process runs and its command line holds PATTERN.
recorded_pid() {
    local file=$1 pattern=$2 pid
    [ -f "$file" ] || return 1
    pid="$(cat "$file")"
    [ -n "$pid" ] && tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF -- "$pattern" || return 1
    echo "$pid"
}

# A Python that has pymysql, for the health agent: the project's venv, else
# the system's.
agent_python() {
    local candidate
    for candidate in "$ROOT/.venv/bin/python" python3; do
        command -v "$candidate" >/dev/null 2>&1 || continue
        "$candidate" -c 'import pymysql' 2>/dev/null && { command -v "$candidate"; return 0; }
    done
    die "the proxy's health agent needs a Python with pymysql: run bash scripts/setup.sh first"
}

agent_port() {
    local ports
    read -r -a ports <<<"$AGENT_PORTS"
    echo "${ports[$(($1 - 1))]}"
}

# The health-check lines of the proxy's configuration.
proxy_health_lines() {
    local on_down=""
    [ "$SHUTDOWN_SESSIONS" != 1 ] || on_down=" on-marked-down shutdown-sessions"
    if [ "$PLAIN_CHECK" = 1 ]; then
        cat <<CONFIG
    # As operators commonly configure it: a check every second that reads
    # the agent's line, a node down after two failed checks in a row (1 to
    # 2 s after it began to refuse), up again after two good ones.
    option tcp-check
    tcp-check expect rstring ^up
    default-server check inter 1s rise 2 fall 2$on_down
CONFIG
    else
        cat <<CONFIG
    # Each second the node's agent answers "up" (Synced and Primary) or
    # "down"; a "down" takes the node out at once, an "up" brings it back.
    # The plain check asks only that the agent answers on its port.
    default-server check inter 1s rise 2 fall 2 agent-check agent-inter 1s$on_down
CONFIG
    fi
}

# The configuration for the layout's proxy options, into file $1.
write_proxy_config() {
    local file=$1 n agent backup
    {
        cat <<CONFIG
# HAProxy in front of the rehearsal cluster (written by scripts/cluster.sh).
global
    maxconn 4096
    stats socket $CLUSTER_DIR/haproxy.sock mode 600 level admin expose-fd listeners
    # A reload starts from the servers' states saved just before it.
    server-state-file $CLUSTER_DIR/haproxy.state

defaults
    mode tcp
    timeout connect 3s
    # Longer than the clients' read_timeout and the servers' wait_timeout:
    # the proxy never ends a session that both ends still count as open.
    timeout client 8h
    timeout server 8h
    timeout check 3s
    load-server-state-from-file global

listen galera
    bind 127.0.0.1:$PROXY_PORT
    balance leastconn
CONFIG
        proxy_health_lines
        [ "$SINGLE_WRITER" != 1 ] || cat <<CONFIG
    # One writer: every session goes to n1 while it is up; while it is down,
    # every new one goes to the first backup that is up (n2, else n3).
CONFIG
        for n in "${NODES[@]}"; do
            agent=" agent-addr 127.0.0.1 agent-port $(agent_port "$n")"
            [ "$PLAIN_CHECK" = 0 ] || agent=""
            backup=""
            [ "$SINGLE_WRITER" = 0 ] || [ "$n" = 1 ] || backup=" backup"
            echo "    server n$n $(node_host "$n"):$(port_of sql "$n")$backup$agent addr 127.0.0.1 port $(agent_port "$n")"
        done
    } >"$file"
}

proxy_running() {
    recorded_pid "$CLUSTER_DIR/haproxy.pid" "$CLUSTER_DIR/haproxy.cfg" >/dev/null
}

# "name state" of each server as HAProxy sees it (UP, DOWN, ...).
proxy_view() {
    "$(agent_python)" - "$CLUSTER_DIR/haproxy.sock" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
s.sendall(b"show stat\n")
data = b""
while chunk := s.recv(65536):
    data += chunk
for line in data.decode().splitlines():
    fields = line.split(",")
    if len(fields) > 17 and fields[0] == "galera" and fields[1] not in ("FRONTEND", "BACKEND"):
        print(fields[1], fields[17])
PY
}

# Whether every port in $@ is free to listen on, on 127.0.0.1 (connections
# of the former listener that wait out their close do not count, as for
# the proxy and the agent, which reuse addresses).
ports_free() {
    local py
    py="$(command -v python3 || bash "$ROOT/scripts/find-python.sh")"
    "$py" - "$@" <<'PY'
import socket, sys
for port in sys.argv[1:]:
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", int(port)))
        except OSError:
            sys.exit(1)
PY
}

# The proxy's and the agents' ports: those the cluster's proxy had, so that
# a proxy brought back keeps its address, or free ones for a first start.
choose_proxy_ports() {
    local ports
    # shellcheck disable=SC2086 # the agents' ports, one word each
    if [ -n "$PROXY_PORT" ] && ports_free "$PROXY_PORT" $AGENT_PORTS; then return 0; fi
    [ -z "$PROXY_PORT" ] || say "the proxy's former ports are taken: it moves to new ones"
    read -r -a ports <<<"$(free_ports 4)"
    PROXY_PORT=${ports[0]}
    AGENT_PORTS="${ports[*]:1}"
}

start_proxy() {
    local python n pairs=() deadline view=""
    python="$(agent_python)"
    choose_proxy_ports
    save_layout
    for n in "${NODES[@]}"; do
        pairs+=("127.0.0.1:$(agent_port "$n")=n$n@$(node_host "$n"):$(port_of sql "$n")")
    done
    setsid "$python" "$ROOT/scripts/cluster_agent.py" --tag "$CLUSTER_DIR/agent" \
        --view "$CLUSTER_DIR/agent.view" "${pairs[@]}" \
        </dev/null >>"$CLUSTER_DIR/agent.log" 2>&1 &
    echo $! >"$CLUSTER_DIR/agent.pid"
    write_proxy_config "$CLUSTER_DIR/haproxy.cfg"
    rm -f "$CLUSTER_DIR/haproxy.state"
    haproxy -c -q -f "$CLUSTER_DIR/haproxy.cfg" >"$CLUSTER_DIR/haproxy.log" 2>&1 ||
        { cat "$CLUSTER_DIR/haproxy.log" >&2; die "HAProxy refused its configuration"; }
    # Master-worker mode (-W), in the foreground of its own session (-db):
    # the master's pid stays the proxy's across reloads.
    setsid haproxy -W -db -f "$CLUSTER_DIR/haproxy.cfg" </dev/null >>"$CLUSTER_DIR/haproxy.log" 2>&1 &
    echo $! >"$CLUSTER_DIR/haproxy.pid"
    deadline=$((SECONDS + 30))
    while [ $SECONDS -lt $deadline ]; do
        # (before its exec, the command line is still this script's)
        kill -0 "$(cat "$CLUSTER_DIR/haproxy.pid")" 2>/dev/null ||
            { tail -n 20 "$CLUSTER_DIR/haproxy.log" >&2; die "HAProxy exited at start"; }
        view="$(proxy_view 2>/dev/null || true)"
        [ "$(grep -c ' UP$' <<<"$view")" -eq 3 ] && { say "proxy at $(cmd_proxy_address)"; return 0; }
        sleep 0.5
    done
    tail -n 20 "$CLUSTER_DIR/agent.log" "$CLUSTER_DIR/haproxy.log" >&2 || true
    die "HAProxy did not count the three nodes up within 30 s (${view:-no answer})"
}

# One command on the proxy's stats socket; its answer on stdout.
proxy_command() {
    "$(agent_python)" - "$CLUSTER_DIR/haproxy.sock" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
data = b""
while chunk := s.recv(65536):
    data += chunk
sys.stdout.write(data.decode())
PY
}

# The pid of the proxy's current worker, from its stats socket.
proxy_worker_pid() {
    proxy_command "show info" 2>/dev/null | awk -F': ' '$1 == "Pid" {print $2}'
}

# The proxy with the configuration of the proxy options given (none: the
# plain one), at the same address: the master starts a new worker on the listening socket it
# keeps, from the servers' states saved just before; the old worker
# stops accepting and serves its open sessions until they end.
cmd_reload_proxy() {
    local option master old new="" deadline
    load_ports
    [ "$PROXY" = 1 ] || die "the cluster runs without a proxy: start it with --proxy"
    master="$(recorded_pid "$CLUSTER_DIR/haproxy.pid" "$CLUSTER_DIR/haproxy.cfg")" ||
        die "the proxy does not run: bash scripts/cluster.sh start brings it back"
    SINGLE_WRITER=0 PLAIN_CHECK=0 SHUTDOWN_SESSIONS=0
    for option in "$@"; do parse_proxy_option "$option" || die "reload-proxy takes proxy options, not $option"; done
    write_proxy_config "$CLUSTER_DIR/haproxy.cfg.new"
    haproxy -c -q -f "$CLUSTER_DIR/haproxy.cfg.new" >"$CLUSTER_DIR/haproxy.check.log" 2>&1 ||
        { cat "$CLUSTER_DIR/haproxy.check.log" >&2; die "HAProxy refused the new configuration: the proxy is unchanged"; }
    old="$(proxy_worker_pid)"
    proxy_command "show servers state" >"$CLUSTER_DIR/haproxy.state"
    mv "$CLUSTER_DIR/haproxy.cfg.new" "$CLUSTER_DIR/haproxy.cfg"
    save_layout
    kill -USR2 "$master"
    deadline=$((SECONDS + 20))
    while [ $SECONDS -lt $deadline ]; do
        new="$(proxy_worker_pid || true)"
        [ -z "$new" ] || [ "$new" = "$old" ] || break
        sleep 0.2
    done
    [ -n "$new" ] && [ "$new" != "$old" ] ||
        { tail -n 20 "$CLUSTER_DIR/haproxy.log" >&2; die "the proxy's new worker did not answer within 20 s"; }
    say "proxy reloaded at $(cmd_proxy_address) ($(layout_words)): worker $new; worker $old serves its open sessions"
}

# The proxy's master (its workers, the old ones that still serve sessions
# after a reload included, end with it) and the agent.
stop_proxy() {
    local pid
    if pid="$(recorded_pid "$CLUSTER_DIR/haproxy.pid" "$CLUSTER_DIR/haproxy.cfg")"; then stop_pid "$pid"; fi
    for pid in $(cluster_pids); do
        tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF -- "$CLUSTER_DIR/haproxy.cfg" && stop_pid "$pid"
    done
    if pid="$(recorded_pid "$CLUSTER_DIR/agent.pid" "$CLUSTER_DIR/agent")"; then stop_pid "$pid"; fi
    rm -f "$CLUSTER_DIR/haproxy.pid" "$CLUSTER_DIR/agent.pid" "$CLUSTER_DIR/haproxy.sock" \
        "$CLUSTER_DIR/haproxy.state" "$CLUSTER_DIR/agent.view"
}

cmd_proxy_address() {
    load_ports
    [ "$PROXY" = 1 ] && [ -n "$PROXY_PORT" ] || die "the cluster runs without a proxy: start it with --proxy"
    echo "127.0.0.1:$PROXY_PORT"
}

# --- commands ----------------------------------------------------------------

all_synced() {
    local n
    for n in "${NODES[@]}"; do
        [ "$(wsrep_view "$n" || true)" = "3 Synced" ] || return 1
    done
}

# Sets the layout variable of one proxy option; false for another word.
parse_proxy_option() {
    case "$1" in
        --shutdown-sessions) SHUTDOWN_SESSIONS=1 ;;
        --single-writer) SINGLE_WRITER=1 ;;
        --plain-check) PLAIN_CHECK=1 ;;
        *) return 1 ;;
    esac
}

cmd_start() {
    local netns=0 proxy=0 shutdown_sessions=0 single_writer=0 plain_check=0 option
    for option in "$@"; do
        case "$option" in
            --netns) netns=1 ;;
            --proxy) proxy=1 ;;
            --shutdown-sessions) shutdown_sessions=1 ;;
            --single-writer) single_writer=1 ;;
            --plain-check) plain_check=1 ;;
            *) die "start takes --netns, --proxy, --single-writer, --plain-check and --shutdown-sessions, not $option" ;;
        esac
    done
    [ "$shutdown_sessions$single_writer$plain_check" = 000 ] || [ "$proxy" = 1 ] ||
        die "--single-writer, --plain-check and --shutdown-sessions are options of --proxy"
    [ "$netns" = 0 ] || [ "$(id -u)" -eq 0 ] || die "--netns makes network namespaces: run as root"
    place_cluster_dir
    local n running=0
    if [ -f "$PORTS_FILE" ]; then
        load_ports
        for n in "${NODES[@]}"; do node_pid "$n" >/dev/null && running=$((running + 1)); done
    fi
    # Without options, a cluster that runs is taken as it was started.
    if [ "$running" -gt 0 ] && [ $# -gt 0 ] &&
        [ "$NETNS.$PROXY.$SHUTDOWN_SESSIONS.$SINGLE_WRITER.$PLAIN_CHECK" != \
            "$netns.$proxy.$shutdown_sessions.$single_writer.$plain_check" ]; then
        die "a cluster runs with other options ($(layout_words)): stop it first (or reload-proxy with new proxy options)"
    fi
    [ "$running" -gt 0 ] && [ $# -eq 0 ] ||
        NETNS=$netns PROXY=$proxy SHUTDOWN_SESSIONS=$shutdown_sessions SINGLE_WRITER=$single_writer \
            PLAIN_CHECK=$plain_check
    ensure_packages
    if [ "$running" -eq 3 ]; then
        for n in "${NODES[@]}"; do wait_synced "$n" 3; done
        [ "$PROXY" = 0 ] || proxy_running || { stop_proxy; start_proxy; }
        say "already running ($(layout_words)): $(cmd_addresses)"
        return 0
    fi
    [ "$running" -eq 0 ] || die "$running of 3 nodes run: restart the missing ones (restart N) or stop the cluster first"
    start_fresh
}

layout_words() {
    local words=()
    [ "$NETNS" = 0 ] || words+=("--netns")
    [ "$PROXY" = 0 ] || words+=("--proxy")
    [ "$SINGLE_WRITER" = 0 ] || words+=("--single-writer")
    [ "$PLAIN_CHECK" = 0 ] || words+=("--plain-check")
    [ "$SHUTDOWN_SESSIONS" = 0 ] || words+=("--shutdown-sessions")
    echo "${words[*]:-no options}"
}

# A new cluster: node 1 initialised and bootstrapped, the others join empty
# and receive an rsync state transfer from it.
start_fresh() {
    local started=$SECONDS n netns=$NETNS proxy=$PROXY shutdown_sessions=$SHUTDOWN_SESSIONS
    local single_writer=$SINGLE_WRITER plain_check=$PLAIN_CHECK
    cmd_stop >/dev/null
    NETNS=$netns PROXY=$proxy SHUTDOWN_SESSIONS=$shutdown_sessions SINGLE_WRITER=$single_writer \
        PLAIN_CHECK=$plain_check NET_K="" PROXY_PORT="" AGENT_PORTS=""
    rm -rf "$CLUSTER_DIR"/n[0-9]
    chmod 755 "$CLUSTER_DIR"
    save_layout
    [ "$NETNS" = 0 ] || setup_network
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
    [ "$NETNS" = 0 ] || grant_host_side
    launch 2
    wait_synced 2 2
    launch 3
    wait_synced 3 3
    for n in "${NODES[@]}"; do wait_synced "$n" 3; done
    [ "$PROXY" = 0 ] || start_proxy
    say "started in $((SECONDS - started)) s ($(layout_words)): $(cmd_addresses)"
}

cmd_stop() {
    [ -d "$CLUSTER_DIR" ] || return 0
    local n pid
    load_layout
    stop_proxy
    for n in "${NODES[@]}"; do
        if pid="$(delayer_pid "$n")"; then stop_pid "$pid"; fi
        if pid="$(slow_delayer_pid "$n")"; then stop_pid "$pid"; fi
    done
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
    teardown_network
    rm -f "$LAYOUT_FILE" "$CLUSTER_DIR/delay" "$CLUSTER_DIR"/n[0-9]/slow.delay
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
        printf 'node %s: %-7s pid %-7s %s:%s  %s\n' "$n" "$state" "$pid" "$(node_host "$n")" \
            "$(port_of sql "$n")" "${view:+cluster size ${view% *}, ${view#* }}"
        [ "$NETNS" = 0 ] || ! in_node "$n" iptables -w -S RDV-CUT | grep -q -- '-j DROP' ||
            echo "        isolated from the other nodes"
        [ ! -f "$(node_dir "$n")/slow.delay" ] ||
            echo "        every packet to and from it delayed by $(cat "$(node_dir "$n")/slow.delay") ms"
    done
    [ "$NETNS" = 0 ] || [ ! -f "$CLUSTER_DIR/delay" ] ||
        echo "delay between nodes: $(cat "$CLUSTER_DIR/delay") ms each way"
    if [ "$PROXY" = 1 ]; then
        if proxy_running; then
            echo "proxy at $(cmd_proxy_address) ($(layout_words)): $(proxy_view 2>/dev/null | tr '\n' ' ')"
            [ ! -f "$CLUSTER_DIR/agent.view" ] || sed 's/^/  agent: /' "$CLUSTER_DIR/agent.view"
        else
            echo "proxy: down"
        fi
    fi
    all_synced
}

cmd_addresses() {
    load_ports
    local n addresses=()
    for n in "${NODES[@]}"; do addresses+=("$(node_host "$n"):$(port_of sql "$n")"); done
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

# A clean shutdown of node N (SIGTERM: it leaves the cluster in order, and
# `restart N` brings it back by an incremental state transfer).
cmd_stop_node() {
    local n=$1 pid started=$SECONDS
    load_ports
    pid="$(node_pid "$n")" || die "node $n does not run"
    stop_pid "$pid"
    say "node $n shut down in $((SECONDS - started)) s"
}

main() {
    local command=${1:-}
    case "$command" in
        start) shift && cmd_start "$@" ;;
        stop) cmd_stop ;;
        status) cmd_status ;;
        addresses) cmd_addresses ;;
        proxy-address) cmd_proxy_address ;;
        isolate) check_node_number "${2:-}" && cmd_isolate "$2" ;;
        heal)
            [ -z "${2:-}" ] || check_node_number "$2"
            cmd_heal "${2:-}"
            ;;
        delay)
            [[ "${2:-}" =~ ^[0-9]+$ ]] || die "delay takes whole milliseconds: delay 10 (delay 0 removes it)"
            cmd_delay "$2"
            ;;
        delay-node)
            check_node_number "${2:-}"
            [[ "${3:-}" =~ ^[0-9]+$ ]] || die "delay-node takes a node and whole milliseconds: delay-node 3 200 (0 removes it)"
            cmd_delay_node "$2" "$3"
            ;;
        reload-proxy) shift && cmd_reload_proxy "$@" ;;
        stop-node) check_node_number "${2:-}" && cmd_stop_node "$2" ;;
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
            echo "usage: $0 start [--netns] [--proxy [--single-writer] [--plain-check] [--shutdown-sessions]] |" \
                "stop | status | addresses | proxy-address | reload-proxy [PROXY OPTIONS] | kill N | stop-node N |" \
                "pause N | resume N | restart N | isolate N | heal [N] | delay MS | delay-node N MS" >&2
            exit 2
            ;;
    esac
}

main "$@"
