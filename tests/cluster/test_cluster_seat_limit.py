"""add_hwid_within_limit from every node of the cluster at once: callers on
different nodes meet at certification, where the loser is rolled back
(1213) and runs its whole sequence again from its locking read, so a
license still binds exactly as many identifiers as it has seats, and every
node holds exactly the ones its callers were told were ADDED."""

import json
import sys
from pathlib import Path

import pytest

import store_helpers

from .conftest import stored_hwids

pytestmark = [pytest.mark.server, pytest.mark.cluster]

WORKER = Path(__file__).parents[1] / "seat_limit_worker.py"
KEYS = ["K-1", "K-2", "K-3"]
THREADS_PER_NODE = 3
WORKER_LIMIT = 300  # seconds for a worker process to finish its calls


def start_worker(node, database, prefix):
    config = json.dumps({"database": database, **node.params})
    command = [sys.executable, str(WORKER), "relstore", config, json.dumps(KEYS), prefix, str(THREADS_PER_NODE)]
    return store_helpers.start_worker(command, prefix)


@pytest.mark.parametrize("limit", [1, 5])
def test_callers_on_every_node_bind_exactly_the_limit(cluster, cluster_store, cluster_database, report, limit):
    store = cluster_store(cluster[0])
    for key in KEYS:
        assert store.create_license({"license_key": key, "max_hwids": limit}) is True
    starts = [lambda node=node: start_worker(node, cluster_database, f"n{node.number}") for node in cluster]
    results = store_helpers.calls_of_workers(starts, WORKER_LIMIT)

    callers = len(cluster) * THREADS_PER_NODE
    assert len(results) == len(KEYS) * callers
    held = [stored_hwids(node, cluster_database) for node in cluster]
    assert all(records == held[0] for records in held), "the nodes hold different records"
    rows = []
    for key in KEYS:
        answers = [(hwid, answer) for k, hwid, answer in results if k == key]
        added = {hwid for hwid, answer in answers if answer == "added"}
        rows.append([key, len(added), sum(answer == "limit_reached" for _, answer in answers), len(held[0][key])])
        assert {answer for _, answer in answers} <= {"added", "limit_reached"}, answers
        assert len(added) == min(limit, callers), answers
        assert sorted(held[0][key]) == sorted(added)
    report(
        f"add_hwid_within_limit, max_hwids={limit}: {THREADS_PER_NODE} callers on each node",
        ["license", "ADDED", "LIMIT_REACHED", "stored"],
        rows,
    )
