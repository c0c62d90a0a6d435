"""A chaos soak of the relational store: mixed record operations from
several threads (one store each: a store is not thread-safe) while servers
are killed, paused and restarted on a schedule; then an invariant checker.

    # against the 3-node cluster of scripts/cluster.sh (started if needed):
    .venv/bin/python benchmarks/chaos_soak.py --target cluster --seconds 600 --threads 6
    # against one private MariaDB that the soak starts and kills itself:
    .venv/bin/python benchmarks/chaos_soak.py --target single --seconds 120

The soak never touches the shared MariaDB: the single target is a private
server (tests/faults/servers.py), the cluster one is .cache/cluster/.

The report gives, per operation, the calls and failure values; the
throughput; the longest wait; the disturbances made; and the invariants:
  - every write that returned True is there at the end (a created record
    exists unless a later delete was tried, a deleted one is gone, an
    added identifier is in its list, an update's value is the record's or
    one tried after it that returned False);
  - no identifier is duplicated in a list;
  - no record differs between the nodes;
  - no call raised (failures come back as failure values).
It exits with 1 when an invariant fails, 2 when the servers could not be
brought up or checked.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

import pymysql

from ridadov.database.relstore import MySQLDatabase

ROOT = Path(__file__).resolve().parents[1]
CLUSTER_SCRIPT = ROOT / "scripts" / "cluster.sh"
# Above the stall of the surviving nodes while the cluster evicts a killed
# or paused one (about 6 s), below anything that hangs.
TIMEOUTS = {"connect_timeout": 5, "read_timeout": 30, "write_timeout": 30}
# A read on one node sees every write committed on another before it.
SYNC_WAIT = {"init_command": "SET SESSION wsrep_sync_wait=1"}
OWN_LIVE_LIMIT = 40  # records a thread keeps; above it, it deletes one
SHARED_WINDOW = 10.0  # seconds a shared license takes identifiers, so its list stays small
OPERATION_WEIGHTS = {
    "create_license": 15,
    "get_license": 25,
    "update_license": 15,
    "delete_license": 8,
    "add_hwid": 35,
    "list_licenses": 2,
}
# After a failure value a thread waits a little, as a client would, rather
# than spin on a node that refuses at once while it rejoins.
FAILURE_PAUSE = 0.05
SCRIPT_LIMIT = 300  # seconds for one cluster.sh command
SETTLE_SECONDS = 10.0


# --- servers -------------------------------------------------------------------


class ClusterServers:
    """The three nodes of scripts/cluster.sh, disturbed through the script."""

    name = "cluster"

    def __init__(self):
        self.script("start")
        self.nodes = [
            {"host": host, "port": int(port), "user": "root", "password": ""}
            for host, _, port in (a.rpartition(":") for a in self.script("addresses").split(","))
        ]
        self.store_options = SYNC_WAIT

    @staticmethod
    def script(*args: str) -> str:
        done = subprocess.run(
            ["bash", str(CLUSTER_SCRIPT), *args], stdin=subprocess.DEVNULL,
            capture_output=True, text=True, timeout=SCRIPT_LIMIT, check=False,
        )
        if done.returncode != 0:
            raise RuntimeError(f"cluster.sh {' '.join(args)}: {done.stdout}{done.stderr}")
        return done.stdout.strip()

    def kill(self, node: int) -> None:
        self.script("kill", str(node + 1))

    def revive(self, node: int) -> None:
        self.script("restart", str(node + 1))

    def pause(self, node: int) -> None:
        self.script("pause", str(node + 1))

    def resume(self, node: int) -> None:
        self.script("resume", str(node + 1))
        # A pause beyond the suspect timeout gets the node evicted; it
        # rejoins by itself. The next disturbance waits for that.
        self.wait_whole()

    def wait_whole(self) -> None:
        deadline = time.monotonic() + SCRIPT_LIMIT
        while True:
            try:
                self.script("status")
                return
            except RuntimeError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(1)

    def make_whole(self) -> None:
        """Every node running and Synced, whatever the schedule left."""
        status = subprocess.run(["bash", str(CLUSTER_SCRIPT), "status"], capture_output=True,
                                text=True, timeout=SCRIPT_LIMIT, check=False).stdout
        for line in status.splitlines():
            # Only the node lines: the proxy's and the agent's lines below
            # them speak of nodes too ("paused" for flow control).
            if not line.startswith("node "):
                continue
            number = line.split()[1].rstrip(":")
            if " paused " in line:
                self.script("resume", number)
            elif " down " in line:
                self.script("restart", number)
        self.wait_whole()

    def close(self) -> None:
        pass  # the cluster keeps running; scripts/cluster.sh stop ends it


class SingleServer:
    """A private MariaDB of the soak's own, killed, paused and restarted."""

    name = "single"

    def __init__(self):
        sys.path.insert(0, str(ROOT / "tests"))
        from faults.servers import PrivateMariaDB  # the tests' private server

        self.folder = tempfile.TemporaryDirectory(prefix="ridadov-soak-")
        base = Path(self.folder.name)
        PrivateMariaDB.initialise(base / "data", base / "install.log")
        self.server = PrivateMariaDB(base / "data", base)
        self.server.start()
        self.nodes = [self.server.params]
        self.store_options = {}

    def kill(self, node: int) -> None:
        self.server.kill()

    def revive(self, node: int) -> None:
        self.server.start()

    def pause(self, node: int) -> None:
        self.server.pause()

    def resume(self, node: int) -> None:
        self.server.resume()

    def make_whole(self) -> None:
        # A server started from the disturbing thread dies with that thread
        # (the private server's parent-death signal follows the thread).
        if self.server.process is not None and self.server.process.poll() is None:
            self.server.resume()
            return
        self.server.process = None
        self.server.start()

    def close(self) -> None:
        self.server.shutdown()
        self.folder.cleanup()


# --- the disturbances ------------------------------------------------------------


PAST = {"kill": "killed", "pause": "paused"}


# Set from the start of a disturbance until SETTLE_SECONDS after its node is
# back and Synced (a node paused near the suspect timeout may still be
# evicted after it answered again): failures outside it are the store's own
# or the cluster's conflicts.
# DISTURBANCES counts them, so that a call that spans one is not calm.
DISTURBED = threading.Event()
DISTURBANCES = [0]


def disturb_once(servers, node: int, action: str, down: float, stop: threading.Event) -> None:
    if action == "kill":
        servers.kill(node)
        stop.wait(down)
        servers.revive(node)
    else:
        servers.pause(node)
        stop.wait(down)
        servers.resume(node)


def disturb(servers, stop: threading.Event, interval: float, rng: random.Random, log: list) -> None:
    """Every `interval` seconds or so, one node is killed (and restarted after
    a few seconds) or paused (and resumed); one at a time, so that the
    cluster keeps its quorum."""
    started = time.monotonic()
    while not stop.wait(interval * rng.uniform(0.5, 1.5)):
        node = rng.randrange(len(servers.nodes))
        action = rng.choice(["kill", "pause"])
        down = rng.uniform(2.0, 8.0)
        at = time.monotonic() - started
        DISTURBANCES[0] += 1
        DISTURBED.set()
        try:
            disturb_once(servers, node, action, down, stop)
            log.append(f"{at:7.1f} s  node {node + 1} {PAST[action]} for {down:.1f} s, "
                       f"back after {time.monotonic() - started - at:.1f} s")
        except Exception as exc:  # reported; the soak goes on
            log.append(f"{at:7.1f} s  node {node + 1} {action}: FAILED {exc}")
        finally:
            stop.wait(SETTLE_SECONDS)
            DISTURBED.clear()


# --- the load --------------------------------------------------------------------


@dataclass
class Worker:
    """One thread's store and what its calls returned."""

    number: int
    store: MySQLDatabase
    rng: random.Random
    started: float
    calls: Counter = field(default_factory=Counter)
    failures: Counter = field(default_factory=Counter)
    calm_calls: Counter = field(default_factory=Counter)  # begun and ended undisturbed
    calm_failures: Counter = field(default_factory=Counter)
    longest: tuple = (0.0, "")
    errors: list = field(default_factory=list)
    own_live: list = field(default_factory=list)
    next_key: int = 0
    next_hwid: int = 0
    created: dict = field(default_factory=dict)  # key -> created True
    delete_tried: dict = field(default_factory=dict)  # key -> delete returned True
    notes_allowed: dict = field(default_factory=dict)  # key -> values the notes may hold
    added: dict = field(default_factory=dict)  # (key, hwid) -> True/False

    def call(self, name: str, *args):
        calm = not DISTURBED.is_set()
        disturbances = DISTURBANCES[0]
        begin = time.monotonic()
        try:
            result = getattr(self.store, name)(*args)
        except Exception as exc:  # an invariant: the store returns failure values
            self.errors.append(f"{name}{args!r}: {exc!r}")
            result = None
        waited = time.monotonic() - begin
        if waited > self.longest[0]:
            self.longest = (waited, name)
        self.calls[name] += 1
        # The soak's table always holds the shared licenses: [] is a failure.
        failed = result is False or result is None or result == []
        self.failures[name] += failed
        if calm and not DISTURBED.is_set() and DISTURBANCES[0] == disturbances:
            self.calm_calls[name] += 1
            self.calm_failures[name] += failed
        if failed:
            time.sleep(FAILURE_PAUSE)
        return result

    def shared_key(self) -> str:
        return f"shared-{int((time.monotonic() - self.started) // SHARED_WINDOW)}"

    def step(self) -> None:
        name = self.rng.choices(list(OPERATION_WEIGHTS), list(OPERATION_WEIGHTS.values()))[0]
        if name == "create_license" and len(self.own_live) >= OWN_LIVE_LIMIT:
            name = "delete_license"
        if not self.own_live and name in ("update_license", "delete_license"):
            name = "create_license"
        ACTIONS[name](self)

    def create(self) -> None:
        key = f"w{self.number}-{self.next_key}"
        self.next_key += 1
        ok = self.call("create_license", {"license_key": key, "notes": "0"}) is True
        self.created[key] = ok
        self.notes_allowed[key] = {"0"}
        self.own_live.append(key)  # a False create may be stored: treated alike

    def get(self) -> None:
        key = self.rng.choice(self.own_live) if self.own_live and self.rng.random() < 0.7 else self.shared_key()
        self.call("get_license", key)

    def update(self) -> None:
        key = self.rng.choice(self.own_live)
        value = str(self.calls["update_license"] + 1)
        if self.call("update_license", key, {"notes": value}) is True:
            self.notes_allowed[key] = {value}
        else:
            self.notes_allowed[key].add(value)

    def delete(self) -> None:
        key = self.own_live.pop(self.rng.randrange(len(self.own_live)))
        self.delete_tried[key] = self.call("delete_license", key) is True

    def add(self) -> None:
        if self.own_live and self.rng.random() < 0.4:
            key = self.rng.choice(self.own_live)
        else:
            key = self.shared_key()
        hwid = f"h{self.number}.{self.next_hwid}"
        self.next_hwid += 1
        self.added[key, hwid] = self.call("add_hwid", key, hwid) is True

    def list_all(self) -> None:
        self.call("list_licenses")


ACTIONS = {
    "create_license": Worker.create,
    "get_license": Worker.get,
    "update_license": Worker.update,
    "delete_license": Worker.delete,
    "add_hwid": Worker.add,
    "list_licenses": Worker.list_all,
}


def run_worker(worker: Worker, stop: threading.Event) -> None:
    while not stop.is_set():
        worker.step()


# --- the checker -----------------------------------------------------------------


def table_on(node: dict, options: dict) -> dict[str, tuple]:
    """Every record on one node, read on a connection of the checker's own
    (on a cluster, after the node has applied everything committed before)."""
    params = {**node, **TIMEOUTS, **options}
    with pymysql.connect(autocommit=True, **params) as conn, conn.cursor() as cur:
        cur.execute(f"SELECT * FROM `{DATABASE}`.licenses ORDER BY license_key")
        return {row[0]: row for row in cur.fetchall()}


def check(workers: list[Worker], tables: list[dict]) -> list[tuple[str, int]]:
    """(invariant, number of violations) for each invariant."""
    rows = tables[0]
    columns = COLUMNS

    def hwids(key: str) -> list:
        row = rows.get(key)
        return json.loads(row[columns.index("used_hwids")] or "[]") if row else []

    missing = wrong_notes = present_though_deleted = 0
    for w in workers:
        for key, ok in w.created.items():
            if key in w.delete_tried:
                present_though_deleted += w.delete_tried[key] and key in rows
            elif ok and key not in rows:
                missing += 1
            elif key in rows and rows[key][columns.index("notes")] not in w.notes_allowed[key]:
                wrong_notes += 1
        for (key, hwid), ok in w.added.items():
            gone = key in w.delete_tried
            missing += ok and not gone and hwid not in hwids(key)
    duplicated = sum(len(h) - len(set(h)) for h in (hwids(k) for k in rows))
    differing = sum(1 for t in tables[1:] for k in set(t) | set(rows) if t.get(k) != rows.get(k))
    raised = sum(len(w.errors) for w in workers)
    return [
        ("every True create, add_hwid present", missing),
        ("every True update's value (or a later tried one) held", wrong_notes),
        ("every True delete gone", present_though_deleted),
        ("no identifier duplicated", duplicated),
        ("no record differs between nodes", differing),
        ("no call raised", raised),
    ]


# --- the run ---------------------------------------------------------------------

DATABASE = f"ridadov_soak_{os.getpid()}"
COLUMNS: list[str] = []


def prepare(servers, count: int) -> None:
    """The database, its table and the shared licenses, made once."""
    store = MySQLDatabase(database=DATABASE, **servers.nodes[0], **TIMEOUTS)
    store.connect()
    for number in range(count):
        assert store.create_license({"license_key": f"shared-{number}"}) is True
    with store.connection.cursor() as cur:
        cur.execute("SELECT * FROM licenses LIMIT 0")
        COLUMNS.extend(d[0] for d in cur.description)
    store.close()


def make_workers(servers, threads: int, seed: int, started: float) -> list[Worker]:
    workers = []
    for number in range(threads):
        node = servers.nodes[number % len(servers.nodes)]
        store = MySQLDatabase(database=DATABASE, **node,
                              **TIMEOUTS, **servers.store_options)
        store.connect()
        workers.append(Worker(number, store, random.Random(seed + number), started))
    return workers


def report(args, workers, seconds, log, verdicts) -> None:
    calls = sum((w.calls for w in workers), Counter())
    failures = sum((w.failures for w in workers), Counter())
    calm_calls = sum((w.calm_calls for w in workers), Counter())
    calm_failures = sum((w.calm_failures for w in workers), Counter())
    longest = max(w.longest for w in workers)
    print(f"\nchaos soak: target {args.target}, {args.threads} threads, {seconds:.0f} s, "
          f"disturbance every ~{args.interval:.0f} s, seed {args.seed}")
    print("\ndisturbances:")
    print("\n".join(f"  {line}" for line in log) or "  (none)")
    print(f"\n{'':<16}{'all the time':>26}{'undisturbed, settled':>26}")
    print(f"{'operation':<16}{'calls':>10}{'failure values':>16}{'calls':>10}{'failure values':>16}")
    for name in [*OPERATION_WEIGHTS, None]:
        picked = [sum(c.values()) if name is None else c[name]
                  for c in (calls, failures, calm_calls, calm_failures)]
        print(f"{name or 'all':<16}" + "".join(f"{n:>{w},}" for n, w in zip(picked, (10, 16, 10, 16))))
    total = sum(calls.values())
    print(f"\nthroughput: {total / seconds:,.0f} calls/s "
          f"({(total - sum(failures.values())) / seconds:,.0f} succeeded/s)")
    print(f"longest wait: {longest[0]:.2f} s ({longest[1]})")
    print("\ninvariants:")
    for name, violations in verdicts:
        print(f"  {'ok  ' if violations == 0 else 'FAIL'} {name}" + (f": {violations}" if violations else ""))
    for w in workers:
        for error in w.errors[:5]:
            print(f"  raised in thread {w.number}: {error}")


def drop_database(servers) -> None:
    options = {**servers.nodes[0], **TIMEOUTS}
    with pymysql.connect(autocommit=True, **options) as conn, conn.cursor() as cur:
        cur.execute(f"DROP DATABASE IF EXISTS `{DATABASE}`")


def soak(args, servers) -> int:
    prepare(servers, int(args.seconds // SHARED_WINDOW) + 2)
    started = time.monotonic()
    workers = make_workers(servers, args.threads, args.seed, started)
    stop, calm, log = threading.Event(), threading.Event(), []
    threads = [threading.Thread(target=run_worker, args=(w, stop)) for w in workers]
    rng = random.Random(args.seed)
    chaos = threading.Thread(target=disturb, args=(servers, calm, args.interval, rng, log))
    for thread in threads:
        thread.start()
    if args.interval > 0:
        chaos.start()
    time.sleep(args.seconds)
    stop.set()
    for thread in threads:
        thread.join()
    seconds = time.monotonic() - started
    calm.set()  # the disturbance in progress ends early
    if chaos.is_alive():
        chaos.join()
    servers.make_whole()
    for w in workers:
        try:
            w.store.close()
        except pymysql.Error:
            pass
    tables = [table_on(node, servers.store_options) for node in servers.nodes]
    verdicts = check(workers, tables)
    report(args, workers, seconds, log, verdicts)
    if not args.keep:
        drop_database(servers)
    return 1 if any(violations for _, violations in verdicts) else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60, help="how long the load runs (default 60)")
    parser.add_argument("--threads", type=int, default=6, help="threads, one store each (default 6)")
    parser.add_argument("--target", choices=["single", "cluster"], default="cluster")
    parser.add_argument("--interval", type=float, default=15,
                        help="seconds between disturbances, about (default 15; 0: none)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="keep the soak's database afterwards")
    args = parser.parse_args()
    try:
        servers = ClusterServers() if args.target == "cluster" else SingleServer()
    except (RuntimeError, subprocess.SubprocessError, OSError) as exc:
        print(f"chaos soak: the servers did not start: {exc}", file=sys.stderr)
        return 2
    try:
        return soak(args, servers)
    except (RuntimeError, pymysql.Error) as exc:
        print(f"chaos soak: could not finish: {exc!r}", file=sys.stderr)
        return 2
    finally:
        servers.close()


if __name__ == "__main__":
    sys.exit(main())
