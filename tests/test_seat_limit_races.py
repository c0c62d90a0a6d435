"""add_hwid_within_limit under concurrent callers, in both stores, on the
real servers: processes with a store per thread, and threads sharing one
store. However the callers interleave, a license binds exactly as many new
identifiers as it has free seats, and what is stored is exactly what the
callers were told was ADDED."""

import json
import sys
from pathlib import Path

import pytest

from ridadov.database import docstore, relstore
from ridadov.database.record import Activation

import store_helpers
from store_helpers import run_threads

pytestmark = pytest.mark.server

WORKER = Path(__file__).with_name("seat_limit_worker.py")
KEYS = ["K-1", "K-2", "K-3"]  # each caller activates on every key, in this order
PROCESSES, THREADS_PER_PROCESS = 4, 3
SHARED_THREADS = 8
WORKER_LIMIT = 300  # seconds for a worker process to finish its calls
LIMITS = pytest.mark.parametrize("limit", [1, 5])


@pytest.fixture(params=["relstore", "docstore"])
def seat_store(request, closing):
    """(store kind, constructor keywords, a function making a connected
    store) on this test's database of that store."""
    kind = request.param
    if kind == "relstore":
        config = {"database": request.getfixturevalue("mysql_database"), **request.getfixturevalue("mysql_params")}
        cls = relstore.MySQLDatabase
    else:
        config = {
            "uri": request.getfixturevalue("mongo_uri"),
            "database": request.getfixturevalue("mongo_database"),
            **request.getfixturevalue("mongo_options"),
        }
        cls = docstore.MongoDatabase

    def make():
        store = cls(**config)
        store.connect()
        return closing(store)

    return kind, config, make


def create_licenses(store, limit):
    for key in KEYS:
        assert store.create_license({"license_key": key, "max_hwids": limit}) is True


def assert_exactly_the_limit_bound(store, results, limit, callers):
    """Per key: `limit` callers told ADDED (fewer callers: all of them), the
    rest LIMIT_REACHED, and the stored list holds exactly the ADDED ones."""
    assert len(results) == len(KEYS) * callers
    for key in KEYS:
        answers = [(hwid, answer) for k, hwid, answer in results if k == key]
        added = {hwid for hwid, answer in answers if answer == "added"}
        others = {answer for _, answer in answers if answer != "added"}
        assert len(added) == min(limit, callers), (key, answers)
        assert others <= {"limit_reached"}, (key, answers)
        stored = store.get_license(key)["used_hwids"]
        assert sorted(stored) == sorted(added), key


def start_worker(kind, config, prefix):
    command = [sys.executable, str(WORKER), kind, json.dumps(config), json.dumps(KEYS), prefix,
               str(THREADS_PER_PROCESS)]
    return store_helpers.start_worker(command, prefix)


@LIMITS
def test_processes_with_a_store_per_thread_bind_exactly_the_limit(seat_store, limit):
    kind, config, make = seat_store
    store = make()
    create_licenses(store, limit)
    starts = [lambda p=p: start_worker(kind, config, f"p{p}") for p in range(PROCESSES)]
    results = store_helpers.calls_of_workers(starts, WORKER_LIMIT)
    assert_exactly_the_limit_bound(store, results, limit, PROCESSES * THREADS_PER_PROCESS)


@LIMITS
def test_threads_sharing_one_store_bind_exactly_the_limit(seat_store, limit):
    _, _, make = seat_store
    store = make()
    create_licenses(store, limit)
    results = []

    def caller(hwid):
        def work():
            for key in KEYS:
                answer = store.add_hwid_within_limit(key, hwid)
                assert isinstance(answer, Activation)
                results.append([key, hwid, str(answer)])

        return work

    run_threads([caller(f"t-{t}") for t in range(SHARED_THREADS)])
    assert_exactly_the_limit_bound(store, results, limit, SHARED_THREADS)
