"""One hot license written from all three nodes of the cluster while the
links between the nodes are delayed: how many writes come back False, on
which node's clients, and how long the calls take.

    bash scripts/cluster.sh start --netns          # as root; --proxy too is fine
    .venv/bin/python benchmarks/hot_key.py                      # 0, 2, 10 and 30 ms
    .venv/bin/python benchmarks/hot_key.py --delays 0,10 --calls 30
    .venv/bin/python benchmarks/hot_key.py --one-node 1     # the same clients, all on node 1
    bash scripts/cluster.sh reload-proxy --single-writer    # (a cluster started with --proxy)
    .venv/bin/python benchmarks/hot_key.py --proxy          # the same clients, through the proxy

For each delay (scripts/cluster.sh delay MS: every packet between two nodes
waits MS ms, each way), one process per node with THREADS threads, one store
each on that node, calls add_hwid with a new identifier (three calls in
four) or update_license (one in four) on one license, back to back, CALLS
times per thread (or until LIMIT seconds have passed). Every call meets the
writers of the other nodes at certification; the store runs a conflict
again within its bound. With --one-node N the same three processes all
write on node N: the way to send one license's writes to one node, where
writers queue on the row lock instead of losing at certification. With
--proxy they all connect through the kit's proxy: with its single-writer
configuration, the same route as a production single-writer proxy.

It prints, per delay and per process (its node): calls, False (and the
share), the conflict reruns the store logged at INFO per call, the median,
99th percentile and longest call; and over all processes the share of
False, the ratio of the worst process's share to the average, and the
writes per second that the license took. Then it checks that every
identifier whose add_hwid returned True is stored, once, and that the nodes
hold the same record. It exits with 1 when that check fails, 2 when the
cluster is not there.
"""

import argparse
import json
import logging
import os
import random
import signal
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import pymysql

ROOT = Path(__file__).resolve().parents[1]
CLUSTER_SCRIPT = ROOT / "scripts" / "cluster.sh"
SCRIPT_LIMIT = 300
TIMEOUTS = {"connect_timeout": 5, "read_timeout": 30, "write_timeout": 30}
SYNC_WAIT = "SET SESSION wsrep_sync_wait=1"
UPDATE_SHARE = 0.25
WORKER_GRACE = 120.0  # seconds beyond the limit for a worker to report


# --- one process: the stores on one node -------------------------------------------


class Reruns(logging.Handler):
    """Counts the store's INFO records of conflict reruns."""

    def __init__(self):
        super().__init__(logging.INFO)
        self.count = 0

    def emit(self, record: logging.LogRecord) -> None:
        if "runs again" in record.getMessage() and "conflict" in record.getMessage():
            self.count += 1


def worker_main() -> int:
    from ridadov.database.relstore import MySQLDatabase

    settings = json.loads(sys.stdin.readline())
    reruns = Reruns()
    logger = logging.getLogger("ridadov.database")
    logger.setLevel(logging.INFO)
    logger.addHandler(reruns)
    stores = []
    for _ in range(settings["threads"]):
        store = MySQLDatabase(**settings["store"])
        store.connect()
        stores.append(store)
    print("ready", flush=True)
    command = sys.stdin.readline().split()
    if not command or command[0] != "go":
        return 1
    deadline = float(command[1]) + settings["limit"]
    key, prefix = settings["key"], settings["prefix"]
    results: list = []  # [operation, identifier or value, result, seconds]

    def run(store, number: int) -> None:
        rng = random.Random(f"{prefix}-{number}")
        for call in range(settings["calls"]):
            if time.monotonic() >= deadline:
                return
            begin = time.monotonic()
            try:
                if rng.random() < UPDATE_SHARE:
                    value = f"{prefix}-{number}-{call}"
                    outcome = ["update_license", value, store.update_license(key, {"notes": value})]
                else:
                    hwid = f"{prefix}-{number}-{call}"
                    outcome = ["add_hwid", hwid, store.add_hwid(key, hwid)]
            except Exception as exc:  # reported; the check fails on it
                outcome = ["raised", repr(exc), None]
            results.append(outcome + [round(time.monotonic() - begin, 4)])

    threads = [threading.Thread(target=run, args=(store, n)) for n, store in enumerate(stores)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for store in stores:
        try:
            store.close()
        except pymysql.Error:
            pass
    print(json.dumps({"results": results, "reruns": reruns.count}), flush=True)
    return 0


# --- the benchmark -------------------------------------------------------------------


def script(*args: str) -> str:
    done = subprocess.run(["bash", str(CLUSTER_SCRIPT), *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=SCRIPT_LIMIT, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"cluster.sh {' '.join(args)}: {done.stdout}{done.stderr}")
    return done.stdout.strip()


def admin(node: tuple[str, int], **options) -> pymysql.Connection:
    return pymysql.connect(host=node[0], port=node[1], user="root", password="", autocommit=True,
                           ssl_disabled=True, **{**TIMEOUTS, **options})


def measure(nodes: list, database: str, delay: int, args) -> dict:
    """One delay: the workers' results per process, and what the nodes hold."""
    key = f"hot-{delay}ms"
    writers = nodes
    if args.proxy:
        writers = [args.proxy] * len(nodes)
    elif args.one_node:
        writers = [nodes[args.one_node - 1]] * len(nodes)
    with admin(nodes[0]) as conn, conn.cursor() as cur:
        cur.execute(f"INSERT INTO `{database}`.licenses (license_key, used_hwids) VALUES (%s, '[]')", (key,))
    script("delay", str(delay))
    workers = []
    try:
        for number, (host, port) in enumerate(writers, start=1):
            worker = subprocess.Popen([sys.executable, str(Path(__file__).resolve()), "--worker"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            workers.append(worker)
            store = {"host": host, "port": port, "user": "root", "password": "", "database": database,
                     "ssl_disabled": True, "init_command": SYNC_WAIT, **TIMEOUTS}
            settings = {"store": store, "threads": args.threads, "calls": args.calls, "limit": args.limit,
                        "key": key, "prefix": f"n{number}"}
            worker.stdin.write(json.dumps(settings) + "\n")
            worker.stdin.flush()
        for worker in workers:
            if worker.stdout.readline().strip() != "ready":
                raise RuntimeError("a worker did not connect its stores")
        origin = time.monotonic() + 0.2
        for worker in workers:
            worker.stdin.write(f"go {origin}\n")
            worker.stdin.flush()
        per_node = []
        for worker in workers:
            output, _ = worker.communicate(timeout=args.limit + WORKER_GRACE)
            if worker.returncode != 0:
                raise RuntimeError(f"a worker failed: {output[-2000:]}")
            per_node.append(json.loads(output.splitlines()[-1]))
        seconds = time.monotonic() - origin
    finally:
        for worker in workers:
            if worker.poll() is None:
                worker.kill()
                worker.wait()
        script("delay", "0")
    held = []
    for node in nodes:
        with admin(node, init_command=SYNC_WAIT) as conn, conn.cursor() as cur:
            cur.execute(f"SELECT * FROM `{database}`.licenses WHERE license_key = %s", (key,))
            held.append(cur.fetchone())
    labels = ["proxy" if args.proxy else f"n{args.one_node}" if args.one_node else f"n{n}"
              for n in range(1, len(nodes) + 1)]
    return {"delay": delay, "per_node": per_node, "held": held, "seconds": seconds, "labels": labels}


def summarise(measured: dict, hwids_at: int) -> tuple[list[str], list[str]]:
    """The table's lines for one delay, and the check's violations."""
    lines, violations = [], []
    stored = json.loads(measured["held"][0][hwids_at] or "[]")
    if any(row != measured["held"][0] for row in measured["held"][1:]):
        violations.append(f"{measured['delay']} ms: the nodes hold different records")
    if len(stored) != len(set(stored)):
        violations.append(f"{measured['delay']} ms: an identifier is stored twice")
    shares = []
    for number, (node, label) in enumerate(zip(measured["per_node"], measured["labels"]), start=1):
        results = node["results"]
        raised = [r for r in results if r[0] == "raised"]
        violations += [f"{measured['delay']} ms, node {number}: raised {r[1]}" for r in raised[:3]]
        missing = [r[1] for r in results if r[0] == "add_hwid" and r[2] is True and r[1] not in stored]
        if missing:
            violations.append(f"{measured['delay']} ms, node {number}: {len(missing)} True add_hwid not stored")
        false = sum(r[2] is not True for r in results)
        seconds = sorted(r[3] for r in results) or [0.0]
        share = false / len(results) if results else 0.0
        shares.append((false, len(results)))
        lines.append(
            f"{measured['delay']:>6} ms  {number} on {label}  {len(results):>6,}  {false:>6,}  {100 * share:>7.2f} %"
            f"  {node['reruns'] / max(1, len(results)):>9.2f}  {statistics.median(seconds):>8.3f}"
            f"  {seconds[min(len(seconds) - 1, int(0.99 * len(seconds)))]:>8.3f}  {seconds[-1]:>8.3f}")
    calls = sum(c for _, c in shares)
    false = sum(f for f, _ in shares)
    average = false / calls if calls else 0.0
    worst = max((f / c for f, c in shares if c), default=0.0)
    true = calls - false
    lines.append(f"{measured['delay']:>6} ms  all       {calls:>6,}  {false:>6,}  {100 * average:>7.2f} %"
                 f"  worst / average: {worst / average if average else 0:.2f}; "
                 f"{true / measured['seconds']:.1f} writes/s in {measured['seconds']:.1f} s")
    return lines, violations


def main() -> int:
    if "--worker" in sys.argv[1:]:
        return worker_main()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--delays", default="0,2,10,30", help="ms per link, each way (default 0,2,10,30)")
    parser.add_argument("--threads", type=int, default=2, help="threads per node (default 2)")
    parser.add_argument("--calls", type=int, default=50, help="calls per thread (default 50)")
    parser.add_argument("--limit", type=float, default=150.0, help="seconds per delay at most (default 150)")
    parser.add_argument("--one-node", type=int, default=0, choices=[0, 1, 2, 3],
                        help="every process writes on this node (default 0: each on its own)")
    parser.add_argument("--proxy", action="store_true",
                        help="every process writes through the kit's proxy (cluster.sh proxy-address)")
    args = parser.parse_args()
    delays = [int(d) for d in args.delays.split(",")]
    try:
        nodes = []
        for text in script("addresses").split(","):
            host, _, port = text.rpartition(":")
            nodes.append((host, int(port)))
        script("status")
        if args.proxy:
            host, _, port = script("proxy-address").rpartition(":")
            args.proxy = (host, int(port))
    except (RuntimeError, subprocess.SubprocessError) as exc:
        print(f"hot key: no whole cluster: {exc}\nstart one with: bash scripts/cluster.sh start --netns",
              file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    database = f"ridadov_hot_{os.getpid()}"
    from ridadov.database.relstore import MySQLDatabase

    store = MySQLDatabase(host=nodes[0][0], port=nodes[0][1], user="root", password="", database=database,
                          ssl_disabled=True, **TIMEOUTS)
    store.connect()
    with store.connection.cursor() as cur:
        cur.execute("SELECT * FROM licenses LIMIT 0")
        hwids_at = [d[0] for d in cur.description].index("used_hwids")
    store.close()
    print(f"hot key: {args.threads} threads per node, {args.calls} calls each "
          f"(add_hwid {100 * (1 - UPDATE_SHARE):.0f} %, update_license {100 * UPDATE_SHARE:.0f} %), "
          f"one license; delay per link, each way")
    print(f"{'delay':>9}  {'process':<8}  {'calls':>6}  {'False':>6}  {'share':>9}  {'reruns/call':>9}"
          f"  {'median s':>8}  {'p99 s':>8}  {'max s':>8}")
    violations = []
    try:
        for delay in delays:
            lines, found = summarise(measure(nodes, database, delay, args), hwids_at)
            print("\n".join(lines), flush=True)
            violations += found
    finally:
        with admin(nodes[0]) as conn, conn.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS `{database}`")
    print("check: " + ("ok: every True add_hwid stored once, the nodes agree" if not violations
                       else "FAILED\n  " + "\n  ".join(violations)))
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
