"""Writers on different nodes of the cluster, on the same license: the
cluster aborts the loser of each certification conflict (1213), and the
store runs that rolled-back operation again, so nearly every add_hwid
returns True and every True is stored; and a node killed and restarted under
load loses no write that returned True."""

import json
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import store_helpers

from .conftest import SYNC_WAIT, stored_hwids

pytestmark = [pytest.mark.server, pytest.mark.cluster]

WORKER = Path(__file__).with_name("add_hwid_worker.py")
PROCESSES_THREADS_CALLS = (3, 2, 50)  # one process per node: 300 calls
MOST_FALSE = 0.02  # share of add_hwid calls that may still return False
WORKER_LIMIT = 600  # seconds for a worker process to finish its calls


def start_worker(node, database: str, key: str, prefix: str) -> subprocess.Popen:
    _, threads, calls = PROCESSES_THREADS_CALLS
    config = json.dumps({"database": database, **node.params})
    command = [sys.executable, str(WORKER), config, key, prefix, str(threads), str(calls)]
    return store_helpers.start_worker(command, f"on node {node.number}")


def test_add_hwid_on_one_key_from_every_node(cluster, cluster_store, cluster_database, report):
    assert cluster_store(cluster[0]).create_license({"license_key": "K"}) is True
    starts = [lambda node=node: start_worker(node, cluster_database, "K", f"hw{node.number}") for node in cluster]
    results = store_helpers.calls_of_workers(starts, WORKER_LIMIT)

    errors = [call for call in results if call[1] not in (True, False)]
    assert errors == []
    lists = [stored_hwids(node, cluster_database)["K"] for node in cluster]
    assert all(hwids == lists[0] for hwids in lists), "the nodes hold different lists"
    stored = set(lists[0])
    assert len(stored) == len(lists[0]), "an identifier is stored twice"

    returned_true = {hwid for hwid, result, _ in results if result is True}
    returned_false = [hwid for hwid, result, _ in results if result is False]
    missing = returned_true - stored
    report(
        "add_hwid on one key: 3 processes x 2 threads, one process per node",
        ["attempts", "True", "stored", "True but missing", "False", "stored though False",
         "longest call s"],
        [[len(results), len(returned_true), len(stored), len(missing), len(returned_false),
          len(stored.intersection(returned_false)), max(s for _, _, s in results)]],
    )
    assert len(results) == 300
    assert missing == set()
    assert len(returned_false) <= MOST_FALSE * len(results)


# --- a node killed and restarted under load ---------------------------------

LOAD_THREADS_PER_NODE = 2
PHASE_SECONDS = 3.0  # load before the kill, while the node is down, after it is back
ROUND_LIMIT = 5000  # rounds a thread runs at most


class Tally:
    """What one thread's store did: every write's outcome and the longest
    wait, to be checked against what the nodes hold afterwards."""

    def __init__(self, node):
        self.node = node
        self.attempts = 0
        self.failures = 0
        self.longest = 0.0
        self.created: dict[str, bool] = {}
        self.added: dict[tuple[str, str], bool] = {}
        self.errors: list[str] = []

    def call(self, method, *args):
        started = time.monotonic()
        try:
            result = method(*args)
        except Exception as exc:  # the test fails on it after the load
            self.errors.append(f"{method.__name__}: {exc!r}")
            result = None
        self.longest = max(self.longest, time.monotonic() - started)
        self.attempts += 1
        self.failures += result in (False, None)
        return result

    def round(self, store, name: str) -> bool:
        """Create a license, add an identifier to it and to the shared
        license, read it back; whether all of it succeeded."""
        key, hwid = f"K-{name}", f"hw-{name}"
        self.created[key] = self.call(store.create_license, {"license_key": key}) is True
        self.added[key, hwid] = self.call(store.add_hwid, key, hwid) is True
        self.added["shared", hwid] = self.call(store.add_hwid, "shared", hwid) is True
        found = self.call(store.get_license, key)
        return self.created[key] and self.added[key, hwid] and self.added["shared", hwid] and found is not None


    def outcomes(self, held: dict[str, list]) -> list[tuple[bool, bool]]:
        """(returned True, stored) for each write."""
        created = [(ok, key in held) for key, ok in self.created.items()]
        added = [(ok, hwid in held.get(key, ())) for (key, hwid), ok in self.added.items()]
        return created + added


def load(store, tally: Tally, prefix: str, stop: threading.Event) -> None:
    deadline = time.monotonic() + 20 * PHASE_SECONDS + 300
    number = 0
    while not stop.is_set() and number < ROUND_LIMIT and time.monotonic() < deadline:
        tally.round(store, f"{prefix}-{number}")
        number += 1


def test_node_killed_and_restarted_under_load(
    cluster, cluster_script, cluster_store, cluster_database, report
):
    victim = cluster[2]
    assert cluster_store(cluster[0]).create_license({"license_key": "shared"}) is True
    stores, tallies = [], []
    for node in cluster:
        for _ in range(LOAD_THREADS_PER_NODE):
            stores.append(cluster_store(node, **SYNC_WAIT))
            tallies.append(Tally(node))
    stop = threading.Event()
    threads = [
        threading.Thread(target=load, args=(store, tally, f"{tally.node.number}.{i}", stop))
        for i, (store, tally) in enumerate(zip(stores, tallies))
    ]
    for thread in threads:
        thread.start()
    try:
        time.sleep(PHASE_SECONDS)
        cluster_script("kill", str(victim.number))
        time.sleep(PHASE_SECONDS)
    finally:
        # The cluster is whole again for the tests that follow, whatever happened.
        cluster_script("restart", str(victim.number))
        time.sleep(PHASE_SECONDS)
        stop.set()
        for thread in threads:
            thread.join(timeout=300)
    assert not any(thread.is_alive() for thread in threads)

    # Every store heals by itself: the next round on each succeeds.
    healed = [tally.round(store, f"{tally.node.number}.{i}-after")
              for i, (store, tally) in enumerate(zip(stores, tallies))]

    held = [stored_hwids(node, cluster_database) for node in cluster]
    rows = []
    for node in cluster:
        mine = [t for t in tallies if t.node == node]
        writes = [outcome for t in mine for outcome in t.outcomes(held[0])]
        rows.append([
            f"node {node.number}" + (" (killed)" if node == victim else ""),
            sum(t.attempts for t in mine), sum(t.failures for t in mine),
            sum(ok for ok, _ in writes), sum(ok and not there for ok, there in writes),
            sum(there and not ok for ok, there in writes), max(t.longest for t in mine),
        ])
    report(
        f"node {victim.number} killed and restarted under load, "
        f"{LOAD_THREADS_PER_NODE} threads per node",
        ["store on", "attempts", "failure values", "True writes", "True but missing",
         "stored though False", "longest wait s"],
        rows,
    )
    assert [error for t in tallies for error in t.errors] == []
    assert all(records == held[0] for records in held), "the nodes hold different records"
    assert all(len(set(hwids)) == len(hwids) for hwids in held[0].values()), "an identifier is stored twice"
    assert sum(row[4] for row in rows) == 0, "a write that returned True is missing"
    assert all(healed), healed
