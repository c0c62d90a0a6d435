"""One slow node under write load: what every node's clients see while one
node's packets are delayed, and what the health agent and the check say.

    bash scripts/cluster.sh start --netns --proxy      # as root
    .venv/bin/python benchmarks/slow_node.py                  # node 3, 200 ms, 20 s slow
    .venv/bin/python benchmarks/slow_node.py --node 2 --delay 50 --slow 30

One process per node, THREADS threads each, one store each on that node
(its own address, not the proxy's, so that each node's clients are counted
apart), each thread writing its own licenses back to back (update_license
and add_hwid of a new identifier, in turn). After BEFORE seconds, every
packet to and from the node is delayed (scripts/cluster.sh delay-node N
MS) for SLOW seconds, then the delay is removed and the load goes on for
AFTER seconds.

It prints, per phase and per node: calls per second, failure values, the
median, 99th percentile and longest call; the lines the health agent
wrote meanwhile (.cache/cluster/agent.log) and its view during the slow
phase (the cluster needs --proxy for these), and the flow-control and
round-trip findings of `python -m ridadov.check` run on each node during
the slow phase.
"""

import argparse
import json
import multiprocessing
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import pymysql

ROOT = Path(__file__).resolve().parents[1]
CLUSTER_SCRIPT = ROOT / "scripts" / "cluster.sh"
AGENT_LOG = ROOT / ".cache" / "cluster" / "agent.log"
AGENT_VIEW = ROOT / ".cache" / "cluster" / "agent.view"
SCRIPT_LIMIT = 300
TIMEOUTS = {"connect_timeout": 10, "read_timeout": 60, "write_timeout": 60}
LICENSES_PER_THREAD = 20


def script(*args: str) -> str:
    done = subprocess.run(["bash", str(CLUSTER_SCRIPT), *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=SCRIPT_LIMIT, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"cluster.sh {' '.join(args)}: {done.stdout}{done.stderr}")
    return done.stdout.strip()


def writer(store_config: dict, prefix: str, origin: float, seconds: float, out) -> None:
    """One thread's load: (start, seconds, failed) of each call."""
    from ridadov.database.relstore import MySQLDatabase

    store = MySQLDatabase(**store_config)
    store.connect()
    keys = [f"{prefix}-{n}" for n in range(LICENSES_PER_THREAD)]
    for key in keys:
        store.create_license({"license_key": key})
    calls, number = [], 0
    time.sleep(max(0.0, origin - time.monotonic()))
    while time.monotonic() - origin < seconds:
        key = keys[number % len(keys)]
        began = time.monotonic()
        if number % 2:
            ok = store.add_hwid(key, f"{prefix}.{number}") is True
        else:
            ok = store.update_license(key, {"notes": str(number)}) is True
        calls.append((round(began - origin, 4), round(time.monotonic() - began, 4), not ok))
        number += 1
    store.close()
    out.put((prefix, calls))


def phases(args) -> list[tuple[str, float, float]]:
    slow_from, slow_to = args.before, args.before + args.slow
    return [("before", 0.0, slow_from), (f"node {args.node} slow", slow_from, slow_to),
            ("after", slow_to, slow_to + args.after)]


def check_flow_control(host: str, port: int) -> str:
    done = subprocess.run(
        [sys.executable, "-m", "ridadov.check", "mysql", "--host", host, "--port", str(port), "--user", "root",
         "--database", "ridadov_check", "--json"],
        capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL, check=False)
    try:
        findings = {f["name"]: f for f in json.loads(done.stdout)["findings"]}
    except (ValueError, KeyError):
        return f"no report: {done.stderr.strip()[-200:]}"
    return "\n    ".join(f"{name}: {f['status']}: {f['value']}: {f['meaning'][:90]}"
                         for name, f in findings.items() if name in ("flow control", "round trip"))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--node", type=int, default=3, choices=[1, 2, 3])
    parser.add_argument("--delay", type=int, default=200, help="ms added to every packet to and from the node")
    parser.add_argument("--before", type=float, default=10.0)
    parser.add_argument("--slow", type=float, default=20.0)
    parser.add_argument("--after", type=float, default=15.0)
    parser.add_argument("--threads", type=int, default=2, help="threads per node")
    args = parser.parse_args()
    nodes = []
    for text in script("addresses").split(","):
        host, _, port = text.rpartition(":")
        nodes.append((host, int(port)))
    database = f"ridadov_slow_{os.getpid()}"
    seconds = args.before + args.slow + args.after
    agent_log_start = AGENT_LOG.stat().st_size if AGENT_LOG.exists() else 0
    context = multiprocessing.get_context("spawn")
    out = context.Queue()
    origin = time.monotonic() + 15.0  # time for every store to connect and create its licenses
    workers = []
    for number, (host, port) in enumerate(nodes, start=1):
        config = {"host": host, "port": port, "user": "root", "password": "", "database": database,
                  "ssl_disabled": True, **TIMEOUTS}
        for thread in range(args.threads):
            worker = context.Process(target=writer, args=(config, f"n{number}.{thread}", origin, seconds, out))
            worker.start()
            workers.append(worker)
    checks, view = [], ""
    try:
        time.sleep(max(0.0, origin + args.before - time.monotonic()))
        script("delay-node", str(args.node), str(args.delay))
        try:
            time.sleep(max(0.0, origin + args.before + args.slow / 2 - time.monotonic()))
            view = AGENT_VIEW.read_text(encoding="utf-8") if AGENT_VIEW.exists() else "(no agent view)"
            checks = [check_flow_control(host, port) for host, port in nodes]
            time.sleep(max(0.0, origin + args.before + args.slow - time.monotonic()))
        finally:
            script("delay-node", str(args.node), "0")
        results = dict(out.get(timeout=seconds + 300) for _ in workers)
    finally:
        for worker in workers:
            worker.join(timeout=60)
            if worker.is_alive():
                worker.kill()
        with pymysql.connect(host=nodes[0][0], port=nodes[0][1], user="root", password="", autocommit=True,
                             **TIMEOUTS) as conn, conn.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS `{database}`")
    print(f"slow node: {args.threads} writers per node, each on its own node; every packet to and from node "
          f"{args.node} delayed {args.delay} ms from {args.before:.0f} s to {args.before + args.slow:.0f} s")
    print(f"{'phase':<14}{'node':>5}{'calls/s':>9}{'failed':>8}{'median s':>10}{'p99 s':>8}{'max s':>8}")
    for name, start, end in phases(args):
        for number in range(1, len(nodes) + 1):
            picked = [c for prefix, calls in results.items() if prefix.startswith(f"n{number}.")
                      for c in calls if start <= c[0] < end]
            lengths = sorted(c[1] for c in picked) or [0.0]
            print(f"{name:<14}{number:>5}{len(picked) / (end - start):>9.1f}{sum(c[2] for c in picked):>8}"
                  f"{statistics.median(lengths):>10.3f}{lengths[min(len(lengths) - 1, int(0.99 * len(lengths)))]:>8.3f}"
                  f"{lengths[-1]:>8.3f}")
    print("\nthe agent's view halfway through the slow phase:")
    print("  " + view.strip().replace("\n", "\n  "))
    if AGENT_LOG.exists():
        with AGENT_LOG.open(encoding="utf-8") as log:
            log.seek(agent_log_start)
            lines = log.read().splitlines()
        print(f"\nthe agent's log meanwhile ({len(lines)} lines):")
        for line in lines[:12]:
            print("  " + line)
    print("\nthe check's findings on each node, halfway through the slow phase:")
    for number, text in enumerate(checks, start=1):
        print(f"  node {number}: {text}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
