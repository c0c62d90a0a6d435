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

    python cluster_agent.py [--user U] [--password-file F] [--timeout S] \
        LISTEN_HOST:PORT=NODE_HOST:PORT ...

The password, if the user has one, is read from the file named (its first
line), never from the command line. The monitor user needs no privilege on
Galera (SHOW GLOBAL STATUS is open to every account); on Group Replication
it needs SELECT on performance_schema.replication_group_members.
"""

import argparse
import signal
import socket
import sys
import threading

import pymysql

QUERY = (
    "SHOW GLOBAL STATUS WHERE Variable_name IN "
    "('wsrep_local_state', 'wsrep_cluster_status')"
)
SYNCED = "4"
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


def pair(text: str) -> tuple[tuple[str, int], tuple[str, int]]:
    listen, sep, node = text.partition("=")
    if not sep:
        raise argparse.ArgumentTypeError(f"{text!r} is not LISTEN_HOST:PORT=NODE_HOST:PORT")
    return split_address(listen), split_address(node)


class Probe:
    """Asks one node for its state, over a connection kept between requests."""

    def __init__(self, node: tuple[str, int], user: str, password: str, timeout: float):
        self.params = {
            "host": node[0], "port": node[1], "user": user, "password": password,
            "connect_timeout": timeout, "read_timeout": timeout, "write_timeout": timeout,
            "autocommit": True, "ssl_disabled": True,
        }
        self.connection = None

    def verdict(self) -> str:
        try:
            if self.connection is None:
                self.connection = pymysql.connect(**self.params)
            status = dict(self.ask(QUERY))
            if not status:
                return self.member_verdict(self.ask(GROUP_QUERY))
        except (pymysql.Error, OSError, RuntimeError) as exc:  # RuntimeError: a login pymysql cannot make
            self.drop()
            return f"down #no answer: {type(exc).__name__}"
        state = status.get("wsrep_local_state", "?")
        component = status.get("wsrep_cluster_status", "?")
        if state == SYNCED and component == "Primary":
            return "up"
        # HAProxy reads what follows " #" as the reason, up to a comma.
        return f"down #wsrep_local_state {state} wsrep_cluster_status {component}"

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
    parser.add_argument("pairs", nargs="+", type=pair, metavar="LISTEN_HOST:PORT=NODE_HOST:PORT")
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

    listeners = []
    for listen, node in args.pairs:
        listener = socket.create_server(listen, reuse_port=False)
        listeners.append((listener, Probe(node, args.user, password, args.timeout)))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    for listener, probe in listeners:
        threading.Thread(target=serve, args=(listener, probe, args.timeout), daemon=True).start()
    print("cluster agent: answering on " + ", ".join(
        f"{listen[0]}:{listen[1]} for {node[0]}:{node[1]}" for listen, node in args.pairs), flush=True)
    threading.Event().wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
