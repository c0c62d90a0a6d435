"""Health agent for HAProxy's agent-check in front of a Galera cluster or
a MySQL Group Replication group (InnoDB Cluster), as the write backend.

For each node it listens on an address of its own; HAProxy connects there
(agent-check, agent-addr, agent-port) and reads one line:

  up                  a Galera node that is Synced (wsrep_local_state 4) and
                      in the primary component (wsrep_cluster_status
                      'Primary'); a Group Replication member that is ONLINE
                      and takes writes (neither read_only nor
                      super_read_only: the primary, or any member of a
                      multi-primary group)
  down #<why>         anything else: another state (joining, donor, a node
                      cut off from the primary component, a secondary, a
                      member that left its group), or no answer within the
                      timeout

Every request asks the node afresh, over one connection per node that the
agent keeps (opened again after a failure, never more than once per
request), so an answer is never older than HAProxy's check interval and
never takes longer than two timeouts.

A slow node stays up: it is Synced and Primary, and taking it out of the
proxy would not help, as its replication, not its clients, holds the
cluster back. Flow control is how that shows: a node whose receive queue
of replicated writes grows past its limit asks every node to pause
replication, and while replication is paused, commits on every node wait.
From the status counters of each request and of the requests of the last
10 s, the agent tells the share of that time that replication was paused
(wsrep_flow_control_paused_ns; pauses come in bursts, so a second's share
says little), whether this node asked for the pauses
(wsrep_flow_control_sent), and its receive queue (wsrep_local_recv_queue,
and its average, wsrep_local_recv_queue_avg). It writes a line to its
standard output when a node becomes slow or paused, every 10 s while it
stays so, and when it is well again, with what the clients see and what
an operator does. A slow link slows the cluster without flow control:
every commit waits for the slowest node's acknowledgement. The agent also
tells the group's replication round trip as the node last reported it
(wsrep_evs_repl_latency, over the cluster's report period, a minute by
default), and counts a node slow from 0.1 s on; with --view FILE it keeps each node's latest line in
FILE.

    python cluster_agent.py [--user U] [--password-file F] [--timeout S] \
        [--view FILE] LISTEN_HOST:PORT=[NAME@]NODE_HOST:PORT ...

The password, if the user has one, is read from the file named (its first
line), never from the command line. The monitor user needs no privilege on
Galera (SHOW GLOBAL STATUS is open to every account); on Group Replication
it needs SELECT on performance_schema.replication_group_members.
"""

import argparse
import collections
import os
import signal
import socket
import sys
import threading
import time
from dataclasses import dataclass

import pymysql

QUERY = (
    "SHOW GLOBAL STATUS WHERE Variable_name IN "
    "('wsrep_local_state', 'wsrep_cluster_status', 'wsrep_flow_control_paused_ns', "
    "'wsrep_flow_control_sent', 'wsrep_local_recv_queue', 'wsrep_local_recv_queue_avg', "
    "'wsrep_evs_repl_latency')"
)
SYNCED = "4"
# A node whose replication was paused this share of the time or more is
# reported; below it, pauses are short and rare enough to pass unnoticed.
PAUSED_REPORTED = 0.10
REPEAT_SECONDS = 10.0  # a slow node's line again after this long
WINDOW_NS = 10_000_000_000  # flow control is measured over the last 10 s
# A replication round trip this long (seconds, on average) is reported; on
# one network it takes about a millisecond.
ROUND_TRIP_REPORTED = 0.1


@dataclass
class Counters:
    """A node's flow-control counters at one moment."""

    at_ns: int
    paused_ns: int
    sent: int


@dataclass
class FlowControl:
    """What flow control did between two requests to one node."""

    seconds: float
    paused: float  # share of those seconds
    asked: int  # pauses this node asked for
    queue: int
    queue_avg: float
    round_trip: tuple[float, float] | None = None  # (average, longest) seconds, when reported

    @property
    def kind(self) -> str:
        """"slow" (this node asked the others to pause), "paused" (by
        another node), "slow round trip", or "" (none of these)."""
        if self.paused >= PAUSED_REPORTED:
            return "slow" if self.asked else "paused"
        if self.round_trip and self.round_trip[0] >= ROUND_TRIP_REPORTED:
            return "slow round trip"
        return ""

    def describe(self) -> str:
        measured = (f"replication paused {self.paused:.0%} of the last {self.seconds:.1f} s, "
                    f"receive queue {self.queue} (average {self.queue_avg:.1f})")
        if self.round_trip:
            measured += (f", replication round trip {self.round_trip[0] * 1000:.0f} ms on average "
                         f"(longest {self.round_trip[1] * 1000:.0f} ms)")
        if self.kind == "slow":
            return (f"slow: {measured}; this node asked for the pauses ({self.asked}): it applies "
                    "replicated writes slower than they come, and while it catches up, commits on "
                    "every node wait, so every client's writes take longer or time out. Find what "
                    "slows it (disk, CPU, its network), or stop it (a clean shutdown) until that is "
                    "mended: the other nodes then go on at full speed")
        if self.kind == "paused":
            return (f"paused: {measured}; another node asked for the pauses: commits here wait for "
                    "it, so clients' writes take longer. Look for the node whose agent says slow")
        if self.kind == "slow round trip":
            return (f"slow round trip: {measured}: every commit waits for the slowest node's "
                    "acknowledgement, so every client's writes take that much longer, on every node. "
                    "Find the node whose network or host is slow, and mend it or shut it down cleanly "
                    "until it is mended")
        return f"well: {measured}"
# A server without wsrep: this member's state in its group, if it has one.
GROUP_QUERY = (
    "SELECT MEMBER_STATE, @@GLOBAL.super_read_only, @@GLOBAL.read_only"
    " FROM performance_schema.replication_group_members WHERE MEMBER_ID = @@GLOBAL.server_uuid"
)


def split_address(text: str) -> tuple[str, int]:
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit():
        raise argparse.ArgumentTypeError(f"{text!r} is not HOST:PORT")
    return host, int(port)


def pair(text: str) -> tuple[tuple[str, int], str, tuple[str, int]]:
    """(listen address, the node's name, the node's address); the name is
    the node's address where none is given."""
    listen, sep, node = text.partition("=")
    if not sep:
        raise argparse.ArgumentTypeError(f"{text!r} is not LISTEN_HOST:PORT=[NAME@]NODE_HOST:PORT")
    name, _, address = node.rpartition("@")
    return split_address(listen), name or address, split_address(address)


class Probe:
    """Asks one node for its state, over a connection kept between requests."""

    def __init__(self, node: tuple[str, int], user: str, password: str, timeout: float,
                 view: "View | None" = None, name: str = ""):
        self.name = name or f"{node[0]}:{node[1]}"
        self.params = {
            "host": node[0], "port": node[1], "user": user, "password": password,
            "connect_timeout": timeout, "read_timeout": timeout, "write_timeout": timeout,
            "autocommit": True, "ssl_disabled": True,
        }
        self.connection = None
        self.view = view
        self.history: collections.deque[Counters] = collections.deque()
        self.reported = ""  # the kind last reported
        self.reported_at = 0.0

    def verdict(self) -> str:
        try:
            if self.connection is None:
                self.connection = pymysql.connect(**self.params)
            status = dict(self.ask(QUERY))
            if not status:
                return self.member_verdict(self.ask(GROUP_QUERY))
        except (pymysql.Error, OSError, RuntimeError) as exc:  # RuntimeError: a login pymysql cannot make
            self.drop()
            self.history.clear()
            self.tell(f"no answer: {type(exc).__name__}", "no answer")
            return f"down #no answer: {type(exc).__name__}"
        self.watch_flow_control(status)
        state = status.get("wsrep_local_state", "?")
        component = status.get("wsrep_cluster_status", "?")
        if state == SYNCED and component == "Primary":
            return "up"
        # HAProxy reads what follows " #" as the reason, up to a comma.
        return f"down #wsrep_local_state {state} wsrep_cluster_status {component}"

    def watch_flow_control(self, status: dict) -> None:
        """Compares the flow-control counters with those of the requests of
        the last WINDOW_NS (the oldest such) and tells what they show."""
        try:
            now = Counters(time.monotonic_ns(), int(status["wsrep_flow_control_paused_ns"]),
                           int(status["wsrep_flow_control_sent"]))
            queue = int(status.get("wsrep_local_recv_queue", 0))
            queue_avg = float(status.get("wsrep_local_recv_queue_avg", 0.0))
            round_trip = round_trip_of(status.get("wsrep_evs_repl_latency", ""))
        except (KeyError, ValueError):
            return  # not a Galera node, or an older one: nothing to tell
        history = self.history
        history.append(now)
        while len(history) > 2 and now.at_ns - history[1].at_ns >= WINDOW_NS:
            history.popleft()
        last = history[0]
        if now.at_ns <= last.at_ns:
            return
        elapsed = now.at_ns - last.at_ns
        flow = FlowControl(elapsed / 1e9, min(1.0, max(0, now.paused_ns - last.paused_ns) / elapsed),
                           max(0, now.sent - last.sent), queue, queue_avg, round_trip)
        self.tell(flow.describe(), flow.kind)

    def tell(self, line: str, kind: str) -> None:
        """Keeps the node's latest line in the view; writes it out when its
        kind changed, or every REPEAT_SECONDS while it is not well."""
        text = f"{self.name}: {line}"
        if self.view is not None:
            self.view.set(self.name, text)
        moment = time.monotonic()
        if kind != self.reported or (kind and moment - self.reported_at >= REPEAT_SECONDS):
            if kind or self.reported:
                print(time.strftime("%H:%M:%S ") + text, flush=True)
            self.reported, self.reported_at = kind, moment

    def ask(self, sql: str) -> list[tuple]:
        with self.connection.cursor() as cursor:
            cursor.execute(sql)
            return list(cursor.fetchall())

    @staticmethod
    def member_verdict(rows: list[tuple]) -> str:
        if not rows:
            return "down #not a Galera node nor a Group Replication member"
        state, super_read_only, read_only = (str(value) for value in rows[0])
        if state == "ONLINE" and super_read_only == read_only == "0":
            return "up"
        return f"down #member_state {state} super_read_only {super_read_only} read_only {read_only}"

    def drop(self) -> None:
        if self.connection is not None:
            try:
                self.connection.close()
            except (pymysql.Error, OSError):
                pass
            self.connection = None


def round_trip_of(text: str) -> tuple[float, float] | None:
    """(average, longest) of wsrep_evs_repl_latency ("min/avg/max/stddev/
    samples"), or None when it holds no sample."""
    fields = text.split("/")
    if len(fields) != 5 or not fields[4].isdigit() or int(fields[4]) == 0:
        return None
    return float(fields[1]), float(fields[2])


class View:
    """The latest line of each node, kept in a file (rewritten whole, by a
    rename, so a reader never sees half of it)."""

    def __init__(self, path: str, names: list[str]):
        self.path = path
        self.lines = {name: f"{name}: not asked yet" for name in names}
        self.lock = threading.Lock()

    def set(self, name: str, line: str) -> None:
        with self.lock:
            self.lines[name] = line
            temporary = f"{self.path}.{os.getpid()}"
            with open(temporary, "w", encoding="utf-8") as file:
                file.write("".join(f"{text}\n" for text in self.lines.values()))
            os.replace(temporary, self.path)


def serve(listener: socket.socket, probe: Probe, timeout: float) -> None:
    """Answers HAProxy's requests one after the other (it asks once per
    interval); a peer that goes away early is no concern of the agent's."""
    while True:
        peer, _ = listener.accept()
        with peer:
            peer.settimeout(timeout)
            try:
                peer.sendall((probe.verdict() + "\n").encode())
            except OSError:
                pass


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("pairs", nargs="+", type=pair, metavar="LISTEN_HOST:PORT=[NAME@]NODE_HOST:PORT")
    parser.add_argument("--view", help="a file that keeps each node's latest line")
    parser.add_argument("--user", default="root")
    parser.add_argument("--password-file", help="a file whose first line is the user's password")
    parser.add_argument("--timeout", type=float, default=1.0,
                        help="seconds for each connect and each query (default 1)")
    parser.add_argument("--tag", help="ignored: lets the caller find this process by its command line")
    args = parser.parse_args()
    password = ""
    if args.password_file:
        with open(args.password_file, encoding="utf-8") as file:
            password = file.readline().rstrip("\r\n")

    view = View(args.view, [name for _, name, _ in args.pairs]) if args.view else None
    listeners = []
    for listen, name, node in args.pairs:
        listener = socket.create_server(listen, reuse_port=False)
        listeners.append((listener, Probe(node, args.user, password, args.timeout, view, name)))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    for listener, probe in listeners:
        threading.Thread(target=serve, args=(listener, probe, args.timeout), daemon=True).start()
    print("cluster agent: answering on " + ", ".join(
        f"{listen[0]}:{listen[1]} for {name} at {node[0]}:{node[1]}" for listen, name, node in args.pairs),
        flush=True)
    threading.Event().wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
