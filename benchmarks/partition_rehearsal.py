"""A partition rehearsal of the relational store: mixed, paced load through
the proxy in front of the 3-node cluster while one node is cut off from the
other two, then healed; then an invariant checker.

    bash scripts/cluster.sh start --netns --proxy     # as root
    .venv/bin/python benchmarks/partition_rehearsal.py              # 10 s, 30 s cut off, 40 s after
    .venv/bin/python benchmarks/partition_rehearsal.py --isolated 15 --before 5 --after 25

The load: PROCESSES processes of THREADS threads, one store each, every
store through the proxy (scripts/cluster.sh proxy-address), each thread
paced to one call per PACE seconds (a call that fails returns in a few
milliseconds: unpaced, the share of failures would depend on how fast they
fail). The operations are mixed as in the chaos soak; a few shared licenses
take identifiers from every thread. The node cut off is the one holding the
most of the stores' sessions when the load starts; the cut is
`scripts/cluster.sh isolate N`: the node loses the other nodes, while the
proxy and the clients still reach it.

It prints:
  - the failure values (False from a write, None from get_license of a
    record that exists, [] from list_licenses) before the cut, in the window
    (calls begun while the node was cut off), from the heal on, and from 10 s
    after the heal; per second around the window;
  - the longest call, and the node's states as it reported them (Primary,
    non-Primary, Synced again);
  - the sessions of the stores' user left on the cut-off node at the end;
  - the records the store's logger gave at INFO and above, with examples;
  - the invariants: every write that returned True is on every node (a
    created record exists unless a later delete was tried, a deleted one is
    gone, an added identifier is in its list, an update's value is the
    record's or one tried after it that returned False); no identifier is
    duplicated; the nodes hold the same records; no call raised.
It exits with 1 when an invariant fails, 2 when the cluster is not there.

A process of the load is this file run with --worker; its settings,
password included, come on its standard input.
"""

import argparse
import json
import logging
import os
import random
import re
import secrets
import signal
import subprocess
import sys
import threading
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

import pymysql

ROOT = Path(__file__).resolve().parents[1]
CLUSTER_SCRIPT = ROOT / "scripts" / "cluster.sh"
SCRIPT_LIMIT = 300  # seconds for one cluster.sh command
# Above the stalls a cut and a heal cause (up to about 13 s measured), below
# anything that hangs.
TIMEOUTS = {"connect_timeout": 5, "read_timeout": 30, "write_timeout": 30}
SYNC_WAIT = "SET SESSION wsrep_sync_wait=1"
OPERATION_WEIGHTS = {
    "create_license": 15,
    "get_license": 25,
    "update_license": 15,
    "delete_license": 8,
    "add_hwid": 35,
    "list_licenses": 2,
}
OWN_LIVE_LIMIT = 40  # records a thread keeps; above it, it deletes one
SHARED_KEYS = 4
SETTLED_AFTER_HEAL = 10.0  # seconds after the heal from which the target is 0.5 %
SYNCED_LIMIT = 180.0  # seconds for the cut-off node to be Synced again after the load
WORKER_LIMIT = 120.0  # seconds beyond the load for a worker to report
LOGGER = "ridadov.database"


# --- one process of the load ---------------------------------------------------


@dataclass
class ThreadLoad:
    """One thread's store, its calls and what its writes returned."""

    number: str
    rng: random.Random
    node: int = 0  # the node its store was on when the load began
    calls: list = field(default_factory=list)  # [start, seconds, operation, failed]
    errors: list = field(default_factory=list)
    own_live: list = field(default_factory=list)  # own keys created True, not yet deleted
    next_key: int = 0
    next_hwid: int = 0
    updates: int = 0
    created: dict = field(default_factory=dict)  # key -> create returned True
    delete_tried: dict = field(default_factory=dict)  # key -> delete returned True
    notes_allowed: dict = field(default_factory=dict)  # key -> values the notes may hold
    added: list = field(default_factory=list)  # [key, hwid, returned True]

    def call(self, store, origin: float, name: str, *args, failed=lambda r: r is False):
        begin = time.monotonic()
        try:
            result = getattr(store, name)(*args)
            bad = failed(result)
        except Exception as exc:  # an invariant: the store returns failure values
            self.errors.append(f"{name}{args!r}: {exc!r}")
            result, bad = None, True
        self.calls.append([round(begin - origin, 4), round(time.monotonic() - begin, 4), name, bad])
        return result

    def step(self, store, origin: float) -> None:
        name = self.rng.choices(list(OPERATION_WEIGHTS), list(OPERATION_WEIGHTS.values()))[0]
        if name == "create_license" and len(self.own_live) >= OWN_LIVE_LIMIT:
            name = "delete_license"
        if not self.own_live and name in ("update_license", "delete_license"):
            name = "create_license"
        shared = f"shared-{self.rng.randrange(SHARED_KEYS)}"
        if name == "create_license":
            key = f"{self.number}-{self.next_key}"
            self.next_key += 1
            ok = self.call(store, origin, name, {"license_key": key, "notes": "0"}) is True
            self.created[key] = ok
            self.notes_allowed[key] = ["0"]
            # Only records that surely exist take further calls: their
            # failure values are then the store's, never a missing record's.
            if ok:
                self.own_live.append(key)
        elif name == "get_license":
            key = self.rng.choice(self.own_live) if self.own_live and self.rng.random() < 0.7 else shared
            self.call(store, origin, name, key, failed=lambda r: r is None)
        elif name == "update_license":
            key = self.rng.choice(self.own_live)
            self.updates += 1
            value = str(self.updates)
            if self.call(store, origin, name, key, {"notes": value}) is True:
                self.notes_allowed[key] = [value]
            else:
                self.notes_allowed[key].append(value)
        elif name == "delete_license":
            key = self.own_live.pop(self.rng.randrange(len(self.own_live)))
            self.delete_tried[key] = self.call(store, origin, name, key) is True
        elif name == "add_hwid":
            key = self.rng.choice(self.own_live) if self.own_live and self.rng.random() < 0.4 else shared
            hwid = f"h{self.number}.{self.next_hwid}"
            self.next_hwid += 1
            self.added.append([key, hwid, self.call(store, origin, name, key, hwid) is True])
        else:
            self.call(store, origin, name, failed=lambda r: not r)  # the shared licenses are always there


class Records(logging.Handler):
    """The store's log records: how many at INFO and above, a few of them,
    and the error behind each record that carries one (the client's error
    number, else the exception's class) with its time."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.count = Counter()
        self.examples: list[str] = []
        self.errors: list = []  # [seconds from the start, error]
        self.origin = None

    def emit(self, record: logging.LogRecord) -> None:
        # (logging calls emit holding the handler's own lock)
        if record.levelno >= logging.INFO:
            self.count[record.levelname] += 1
            if len(self.examples) < 400:
                self.examples.append(f"{record.levelname}:{record.name}:{record.getMessage()}")
        if self.origin is None or record.levelno > logging.DEBUG:
            return
        self.errors.append([round(time.monotonic() - self.origin, 3), error_code(record.getMessage())])


def error_code(message: str):
    """The error behind a record: the number of the exception a DEBUG
    record's traceback ends with (after " | ", its line breaks escaped),
    else its class; for any other record what it says after the operation
    and the key's fingerprint."""
    head, _, trace = message.partition(" | ")
    if trace:
        last = trace.rsplit("\\n", 1)[-1]
        number = re.search(r": \((\d+),", last)
        return int(number.group(1)) if number else last.split(":", 1)[0].rsplit(".", 1)[-1]
    return head.partition(": ")[2][:60] or head[:60]


def worker_main() -> int:
    from ridadov.database.relstore import MySQLDatabase

    settings = json.loads(sys.stdin.readline())
    records = Records()
    logger = logging.getLogger(LOGGER)
    # DEBUG gives the error behind each failure value (at some cost per
    # failure only).
    logger.setLevel(logging.DEBUG)
    logger.addHandler(records)
    stores, loads = [], []
    for t in range(settings["threads"]):
        store = MySQLDatabase(**settings["store"])
        store.connect()
        stores.append(store)
        load = ThreadLoad(f"{settings['prefix']}.{t}", random.Random(settings["seed"] * 100 + t))
        # Where the proxy sent this store (the kit names its nodes n1-n3).
        with store.connection.cursor() as cur:
            cur.execute("SELECT @@wsrep_node_name")
            load.node = int(cur.fetchone()[0].lstrip("n"))
        store.connection.commit()
        loads.append(load)
    print("ready", flush=True)
    command = sys.stdin.readline().split()
    if not command or command[0] != "go":
        return 1
    origin, seconds, pace = float(command[1]), settings["seconds"], settings["pace"]
    records.origin = origin

    def run(store, load: ThreadLoad) -> None:
        due = origin + load.rng.uniform(0, pace)
        while True:
            now = time.monotonic()
            if now - origin >= seconds:
                return
            if due > now:
                time.sleep(due - now)
            load.step(store, origin)
            # One call per pace; a thread that fell behind does not hurry.
            due = max(due + pace, time.monotonic())

    threads = [threading.Thread(target=run, args=pair) for pair in zip(stores, loads)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print("done", flush=True)
    sys.stdin.readline()  # "close": the sessions left have been counted
    for store in stores:
        try:
            store.close()
        except pymysql.Error:
            pass
    result = {
        "loads": [{k: v for k, v in vars(load).items() if k != "rng"} for load in loads],
        "records": dict(records.count),
        "errors": records.errors,
        "examples": records.examples,
    }
    print(json.dumps(result), flush=True)
    return 0


# --- the cluster -------------------------------------------------------------------


def script(*args: str) -> str:
    done = subprocess.run(
        ["bash", str(CLUSTER_SCRIPT), *args], stdin=subprocess.DEVNULL,
        capture_output=True, text=True, timeout=SCRIPT_LIMIT, check=False,
    )
    if done.returncode != 0:
        raise RuntimeError(f"cluster.sh {' '.join(args)}: {done.stdout}{done.stderr}")
    return done.stdout.strip()


def address(text: str) -> tuple[str, int]:
    host, _, port = text.strip().rpartition(":")
    return host, int(port)


@dataclass
class Cluster:
    nodes: list  # (host, port) of each node
    proxy: tuple  # (host, port)

    @classmethod
    def of_script(cls) -> "Cluster":
        return cls([address(a) for a in script("addresses").split(",")], address(script("proxy-address")))

    def admin(self, node: int, **options) -> pymysql.Connection:
        host, port = self.nodes[node - 1]
        return pymysql.connect(host=host, port=port, user="root", password="", autocommit=True,
                               ssl_disabled=True, **{**TIMEOUTS, **options})

    def sessions(self, node: int, user: str) -> int:
        with self.admin(node) as conn, conn.cursor() as cur:
            cur.execute("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = %s", (user,))
            return cur.fetchone()[0]

    def state(self, node: int) -> tuple[str, str]:
        """(wsrep_local_state_comment, wsrep_cluster_status), or why not."""
        try:
            with self.admin(node, connect_timeout=2, read_timeout=2) as conn, conn.cursor() as cur:
                cur.execute("SHOW GLOBAL STATUS WHERE Variable_name IN "
                            "('wsrep_local_state_comment', 'wsrep_cluster_status')")
                status = dict(cur.fetchall())
        except pymysql.Error as exc:
            return "no answer", type(exc).__name__
        return status.get("wsrep_local_state_comment", "?"), status.get("wsrep_cluster_status", "?")

    def table(self, node: int, database: str) -> dict[str, tuple]:
        with self.admin(node, init_command=SYNC_WAIT) as conn, conn.cursor() as cur:
            cur.execute(f"SELECT * FROM `{database}`.licenses ORDER BY license_key")
            return {row[0]: row for row in cur.fetchall()}


class StateWatch(threading.Thread):
    """Polls one node's state twice a second; keeps each change."""

    def __init__(self, cluster: Cluster, node: int, origin: float):
        super().__init__(daemon=True)
        self.cluster, self.node, self.origin = cluster, node, origin
        self.changes: list[tuple[float, tuple]] = []
        self.stop = threading.Event()

    def run(self) -> None:
        while not self.stop.is_set():
            state = self.cluster.state(self.node)
            if not self.changes or self.changes[-1][1] != state:
                self.changes.append((time.monotonic() - self.origin, state))
            self.stop.wait(0.5)

    def synced_since(self) -> bool:
        return bool(self.changes) and self.changes[-1][1] == ("Synced", "Primary")


# --- the rehearsal ------------------------------------------------------------------


@dataclass
class Plan:
    before: float = 10.0  # seconds of load before the cut
    isolated: float = 30.0  # seconds the node stays cut off
    after: float = 40.0  # seconds of load after the heal
    processes: int = 3
    threads: int = 2
    pace: float = 0.04  # seconds between the starts of one thread's calls
    node: int = 0  # the node to cut off; 0: the one with the most sessions
    seed: int = 1

    @property
    def seconds(self) -> float:
        return self.before + self.isolated + self.after


@dataclass
class Outcome:
    plan: Plan
    victim: int
    cut: float  # seconds from the start of the load
    heal: float
    calls: list  # [start, seconds, operation, failed, node the store began on] of every call
    sessions_before: dict  # node -> sessions of the stores' user at the start
    sessions_left: int  # on the cut-off node at the end of the load
    states: list  # (seconds, (local state, cluster status)) changes of the cut-off node
    records: Counter
    examples: list
    errors_logged: list  # [seconds, error number or class] behind the failures, from DEBUG records
    verdicts: list  # (invariant, violations)
    errors: list

    def window(self, start: float, end: float, keep=lambda call: True) -> tuple[int, int]:
        """(calls, failure values) of the calls begun in [start, end)."""
        picked = [c for c in self.calls if start <= c[0] < end and keep(c)]
        return len(picked), sum(c[3] for c in picked)

    def share(self, start: float, end: float) -> float:
        calls, failed = self.window(start, end)
        return failed / calls if calls else 0.0

    @property
    def in_window(self) -> tuple[int, int]:
        return self.window(self.cut, self.heal)

    @property
    def settled(self) -> tuple[int, int]:
        return self.window(self.heal + SETTLED_AFTER_HEAL, float("inf"))

    @property
    def longest(self) -> tuple[float, str, float]:
        """(seconds, operation, start) of the longest call."""
        start, seconds, name, *_ = max(self.calls, key=lambda c: c[1])
        return seconds, name, start

    def failed(self) -> bool:
        return any(violations for _, violations in self.verdicts)


def create_user(cluster: Cluster, database: str, user: str) -> str:
    """The stores' own user, with every right on the rehearsal's database
    only, and a password made for this run; returns the password."""
    password = secrets.token_urlsafe(18)
    with cluster.admin(1) as conn, conn.cursor() as cur:
        cur.execute(f"CREATE USER IF NOT EXISTS '{user}'@'%%' IDENTIFIED BY %s", (password,))
        cur.execute(f"GRANT ALL PRIVILEGES ON `{database}`.* TO '{user}'@'%'")
    return password


def drop_user_and_database(cluster: Cluster, user: str, database: str) -> None:
    with cluster.admin(1) as conn, conn.cursor() as cur:
        cur.execute(f"DROP USER IF EXISTS '{user}'@'%'")
        cur.execute(f"DROP DATABASE IF EXISTS `{database}`")


def prepare(cluster: Cluster, database: str) -> list[str]:
    """The database, its table and the shared licenses; the columns' names."""
    from ridadov.database.relstore import MySQLDatabase

    host, port = cluster.nodes[0]
    store = MySQLDatabase(host=host, port=port, user="root", password="", database=database,
                          ssl_disabled=True, **TIMEOUTS)
    store.connect()
    for number in range(SHARED_KEYS):
        assert store.create_license({"license_key": f"shared-{number}"}) is True
    with store.connection.cursor() as cur:
        cur.execute("SELECT * FROM licenses LIMIT 0")
        columns = [d[0] for d in cur.description]
    store.close()
    return columns


def check(loads: list[dict], tables: list[dict], columns: list[str], errors: list) -> list[tuple[str, int]]:
    """(invariant, violations) for each invariant."""
    notes, hwids_at = columns.index("notes"), columns.index("used_hwids")

    def hwids(rows: dict, key: str) -> list:
        row = rows.get(key)
        return json.loads(row[hwids_at] or "[]") if row else []

    missing = wrong_notes = present_though_deleted = 0
    for rows in tables:
        for load in loads:
            for key, ok in load["created"].items():
                if key in load["delete_tried"]:
                    present_though_deleted += load["delete_tried"][key] and key in rows
                elif ok and key not in rows:
                    missing += 1
                elif key in rows and rows[key][notes] not in load["notes_allowed"][key]:
                    wrong_notes += 1
            for key, hwid, ok in load["added"]:
                missing += ok and key not in load["delete_tried"] and hwid not in hwids(rows, key)
    first = tables[0]
    duplicated = sum(len(h) - len(set(h)) for h in (hwids(first, k) for k in first))
    differing = sum(1 for t in tables[1:] for k in set(t) | set(first) if t.get(k) != first.get(k))
    return [
        ("every True create, add_hwid present on every node", missing),
        ("every True update's value (or a later tried one) held on every node", wrong_notes),
        ("every True delete gone from every node", present_though_deleted),
        ("no identifier duplicated", duplicated),
        ("no record differs between nodes", differing),
        ("no call raised", len(errors)),
    ]


def start_workers(plan: Plan, store: dict) -> list[subprocess.Popen]:
    workers = []
    for number in range(plan.processes):
        worker = subprocess.Popen(
            [sys.executable, str(Path(__file__).resolve()), "--worker"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )
        workers.append(worker)
        settings = {"store": store, "threads": plan.threads, "pace": plan.pace, "seconds": plan.seconds,
                    "prefix": f"p{number + 1}", "seed": plan.seed * 10 + number}
        worker.stdin.write(json.dumps(settings) + "\n")
        worker.stdin.flush()
    for worker in workers:
        if worker.stdout.readline().strip() != "ready":
            raise RuntimeError("a load process did not connect its stores")
    return workers


def tell(workers: list[subprocess.Popen], line: str) -> None:
    for worker in workers:
        worker.stdin.write(line + "\n")
        worker.stdin.flush()


def rehearse(plan: Plan, cluster: Cluster) -> Outcome:
    """One rehearsal on the cluster of scripts/cluster.sh (--netns --proxy).
    The node is healed, and the rehearsal's database and user dropped,
    whatever happens."""
    database = f"ridadov_partition_{os.getpid()}"
    user = f"rehearsal_{os.getpid()}"
    workers: list[subprocess.Popen] = []
    watch = None
    cut = heal = 0.0
    victim = plan.node
    try:
        columns = prepare(cluster, database)
        password = create_user(cluster, database, user)
        proxy_host, proxy_port = cluster.proxy
        store = {"host": proxy_host, "port": proxy_port, "user": user, "password": password,
                 "database": database, "ssl_disabled": True, "init_command": SYNC_WAIT, **TIMEOUTS}
        workers = start_workers(plan, store)
        sessions_before = {n: cluster.sessions(n, user) for n in (1, 2, 3)}
        if not victim:
            victim = max((count, n) for n, count in sessions_before.items())[1]
        origin = time.monotonic() + 0.2
        watch = StateWatch(cluster, victim, origin)
        watch.start()
        tell(workers, f"go {origin}")
        time.sleep(max(0.0, origin + plan.before - time.monotonic()))
        cut = time.monotonic() - origin
        try:
            script("isolate", str(victim))
            time.sleep(max(0.0, origin + cut + plan.isolated - time.monotonic()))
        finally:
            heal = time.monotonic() - origin
            script("heal", str(victim))
        for worker in workers:
            if worker.stdout.readline().strip() != "done":
                raise RuntimeError("a load process ended early")
        sessions_left = cluster.sessions(victim, user)
        tell(workers, "close")
        results = []
        for worker in workers:
            output, _ = worker.communicate(timeout=WORKER_LIMIT)
            if worker.returncode != 0:
                raise RuntimeError(f"a load process failed: {output[-2000:]}")
            results.append(json.loads(output.splitlines()[-1]))
        deadline = time.monotonic() + SYNCED_LIMIT
        while not watch.synced_since() and time.monotonic() < deadline:
            time.sleep(0.5)
        watch.stop.set()
        watch.join()
        loads = [load for result in results for load in result["loads"]]
        errors = [error for load in loads for error in load["errors"]]
        tables = [cluster.table(n, database) for n in (1, 2, 3)]
        return Outcome(
            plan=plan, victim=victim, cut=cut, heal=heal,
            calls=sorted(call + [load["node"]] for load in loads for call in load["calls"]),
            sessions_before=sessions_before, sessions_left=sessions_left, states=watch.changes,
            records=sum((Counter(r["records"]) for r in results), Counter()),
            examples=[line for r in results for line in r["examples"]],
            errors_logged=sorted(e for r in results for e in r["errors"]),
            verdicts=check(loads, tables, columns, errors), errors=errors,
        )
    finally:
        if watch is not None:
            watch.stop.set()
        for worker in workers:
            if worker.poll() is None:
                worker.kill()
                worker.wait()
        drop_user_and_database(cluster, user, database)


# --- the report --------------------------------------------------------------------


def percent(failed: int, calls: int) -> str:
    return f"{100 * failed / calls:.2f} %" if calls else "-"


def report(outcome: Outcome) -> list[str]:
    plan, lines = outcome.plan, []
    add = lines.append
    add(f"partition rehearsal: {plan.processes} processes x {plan.threads} threads through the proxy, "
        f"one call per {plan.pace * 1000:.0f} ms per thread; node {outcome.victim} cut off "
        f"from {outcome.cut:.1f} s to {outcome.heal:.1f} s, load until {plan.seconds:.0f} s")
    add(f"stores' sessions at the start, per node: "
        + ", ".join(f"node {n}: {c}" for n, c in outcome.sessions_before.items()))
    add("")
    add(f"{'calls begun':<34}{'calls':>8}{'failure values':>16}{'share':>10}")
    rows = [
        ("before the cut", "before", 0.0, outcome.cut),
        ("in the window (node cut off)", "window", outcome.cut, outcome.heal),
        ("from the heal on", "heal on", outcome.heal, float("inf")),
        (f"from {SETTLED_AFTER_HEAL:.0f} s after the heal", f"heal+{SETTLED_AFTER_HEAL:.0f} s on",
         outcome.heal + SETTLED_AFTER_HEAL, float("inf")),
    ]
    for name, _, start, end in rows:
        calls, failed = outcome.window(start, end)
        add(f"{name:<34}{calls:>8,}{failed:>16,}{percent(failed, calls):>10}")
    add("")
    add("failure values / calls, by the node each store began on and by operation:")
    groups = [(f"node {n}" + (" (cut off)" if n == outcome.victim else ""), lambda c, n=n: c[4] == n)
              for n in sorted({c[4] for c in outcome.calls})]
    groups += [(name, lambda c, name=name: c[2] == name) for name in OPERATION_WEIGHTS]
    add(f"  {'':<18}" + "".join(f"{short:>15}" for _, short, *_ in rows))
    for label, keep in groups:
        add(f"  {label:<18}" + "".join(
            f"{'%d / %d' % outcome.window(start, end, keep)[::-1]:>15}" for _, _, start, end in rows))
    add("")
    add("errors the stores met (DEBUG records; those run again included), by when they were logged:")
    for name, short, start, end in rows[:3]:
        tally = Counter(str(code) for at, code in outcome.errors_logged if start <= at < end)
        add(f"  {short:<10} " + (", ".join(f"{code} x{n:,}" for code, n in tally.most_common()) or "none"))
    seconds, name, start = outcome.longest
    add("")
    add(f"longest call: {seconds:.2f} s ({name}, begun at {start:.1f} s)")
    add(f"sessions of the stores' user left on node {outcome.victim} at the end: {outcome.sessions_left}")
    add(f"node {outcome.victim}'s states: "
        + "; ".join(f"{at:.1f} s {state[0]}/{state[1]}" for at, state in outcome.states))
    add("")
    add("failure values per 2 s, from 4 s before the cut:")
    step, start = 2.0, max(0.0, outcome.cut - 4.0)
    cells = []
    while start < plan.seconds:
        calls, failed = outcome.window(start, start + step)
        mark = "|" if start <= outcome.cut < start + step or start <= outcome.heal < start + step else " "
        cells.append(f"{mark}{start:5.0f}s {failed:>3}/{calls:<4}")
        start += step
    for i in range(0, len(cells), 6):
        add("  " + " ".join(cells[i:i + 6]))
    add("  (| marks the 2 s in which the cut or the heal fell)")
    add("")
    failures = sum(c[3] for c in outcome.calls)
    add(f"log records at INFO and above: {sum(outcome.records.values()):,} "
        f"({', '.join(f'{k} {v:,}' for k, v in sorted(outcome.records.items())) or 'none'}); "
        f"failure values in all: {failures:,}")
    for line in sorted(set(outcome.examples), key=outcome.examples.index)[:8]:
        add(f"  {line[:200]}")
    add("")
    add("invariants:")
    for name, violations in outcome.verdicts:
        add(f"  {'ok  ' if violations == 0 else 'FAIL'} {name}" + (f": {violations}" if violations else ""))
    for error in outcome.errors[:5]:
        add(f"  raised: {error}")
    return lines


def main() -> int:
    if "--worker" in sys.argv[1:]:
        return worker_main()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    defaults = Plan()
    parser.add_argument("--before", type=float, default=defaults.before, help="seconds of load before the cut")
    parser.add_argument("--isolated", type=float, default=defaults.isolated, help="seconds the node stays cut off")
    parser.add_argument("--after", type=float, default=defaults.after, help="seconds of load after the heal")
    parser.add_argument("--processes", type=int, default=defaults.processes)
    parser.add_argument("--threads", type=int, default=defaults.threads, help="threads per process")
    parser.add_argument("--pace", type=float, default=defaults.pace, help="seconds between one thread's calls")
    parser.add_argument("--node", type=int, default=0, choices=[0, 1, 2, 3],
                        help="the node to cut off (default: the one with the most sessions)")
    parser.add_argument("--seed", type=int, default=defaults.seed)
    args = parser.parse_args()
    plan = Plan(args.before, args.isolated, args.after, args.processes, args.threads, args.pace,
                args.node, args.seed)
    try:
        cluster = Cluster.of_script()
    except (RuntimeError, subprocess.SubprocessError, ValueError) as exc:
        print(f"partition rehearsal: no cluster with a proxy: {exc}\n"
              "start one with: bash scripts/cluster.sh start --netns --proxy", file=sys.stderr)
        return 2
    # A timeout's SIGTERM still heals the node and drops what the run made.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    outcome = rehearse(plan, cluster)
    print("\n".join(report(outcome)))
    return 1 if outcome.failed() else 0


if __name__ == "__main__":
    sys.exit(main())
