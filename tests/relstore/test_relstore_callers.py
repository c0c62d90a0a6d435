"""One MySQLDatabase, many callers: threads sharing a store, greenlets under
gevent's monkeypatching, and processes forked from one that had connected.
Every answer must be the caller's own: no record of another key, no None for
a record that exists, no identifier answered True that was not stored. Each
caller's calls wait for the store, so they never mix on its connection; a
forked child opens a connection of its own and sends nothing on the one it
inherited, which its parent still uses."""

import contextlib
import gc
import json
import logging
import os
import pickle
import random
import select
import signal
import subprocess
import sys
import threading
import time
import traceback
import warnings
import weakref
from pathlib import Path

import pytest

from benchmarks import servers
from ridadov.database import relstore

from store_helpers import add_identifiers, run_threads

MySQLDatabase = relstore.MySQLDatabase

THREADS = 8
LIMIT = 120  # seconds for a whole scenario
GEVENT_CALLERS = Path(__file__).with_name("gevent_callers.py")
GEVENT_FORK = Path(__file__).with_name("gevent_fork.py")


def key_of(n):
    return f"K-{n}"


def client_of(n):
    return f"client-{n}"


def make_records(store, count):
    for n in range(count):
        assert store.create_license({"license_key": key_of(n), "client_name": client_of(n)}) is True


def read_faults(store, numbers, deadline):
    """Reads each numbered record: the counts of wrong records, of None and
    of reads not made before the deadline."""
    wrong = none = 0
    for done, n in enumerate(numbers):
        if time.monotonic() > deadline:
            return {"wrong": wrong, "none": none, "unread": len(numbers) - done}
        record = store.get_license(key_of(n))
        if record is None:
            none += 1
        elif (record["license_key"], record["client_name"]) != (key_of(n), client_of(n)):
            wrong += 1
    return {"wrong": wrong, "none": none, "unread": 0}


# --- threads -------------------------------------------------------------------


def test_threads_sharing_a_store_read_their_own_records(open_store):
    store = open_store()
    make_records(store, 200)
    faults = []
    deadline = time.monotonic() + LIMIT

    def reader(t):
        numbers = [(t + THREADS * i) % 200 for i in range(100)]
        return lambda: faults.append(read_faults(store, numbers, deadline))

    run_threads([reader(t) for t in range(THREADS)], LIMIT)
    assert sum(f["wrong"] for f in faults) == 0
    assert sum(f["none"] for f in faults) == 0
    assert sum(f["unread"] for f in faults) == 0


def test_threads_sharing_a_store_keep_every_identifier_they_add(open_store):
    store = open_store()
    assert store.create_license({"license_key": "K"}) is True
    results = {}
    run_threads([add_identifiers(store, f"hw-{t}", 25, results) for t in range(THREADS)], LIMIT)
    assert sorted(results.values()) == [True] * THREADS * 25
    assert sorted(open_store().get_license("K")["used_hwids"]) == sorted(results)


def test_connect_from_another_thread_loses_no_identifier(open_store):
    store = open_store()
    assert store.create_license({"license_key": "K"}) is True
    results = {}
    workers_done = threading.Event()
    workers = [add_identifiers(store, f"hw-{t}", 40, results) for t in range(3)]
    left = [len(workers)]
    lock = threading.Lock()

    def worker(work):
        def run():
            try:
                work()
            finally:
                with lock:
                    left[0] -= 1
                    if not left[0]:
                        workers_done.set()

        return run

    def health_check():
        # What a health-check thread does: connect again now and then.
        for _ in range(50):
            if workers_done.wait(0.01):
                return
            store.connect()

    run_threads([*(worker(work) for work in workers), health_check], LIMIT)
    added = {hwid for hwid, result in results.items() if result is True}
    assert added, "no add_hwid answered True"
    assert added <= set(open_store().get_license("K")["used_hwids"])


# --- gevent ------------------------------------------------------------------


@pytest.mark.parametrize("scenario", ["shared", "own", "threads-first", "killed", "forked"])
def test_greenlets_under_gevent(mysql_params, mysql_database, scenario):
    """Runs gevent_callers.py in an interpreter of its own: greenlets sharing
    one store, or each with its own, patched first; or sharing one that was
    used, connected or forked before the patch and then connected again
    after it. Every answer right and stored, within the limit."""
    env = {**os.environ, **servers.mysql_environment(mysql_params)}
    done = subprocess.run(
        [sys.executable, str(GEVENT_CALLERS), scenario, mysql_database],
        capture_output=True, text=True, env=env, timeout=LIMIT, stdin=subprocess.DEVNULL,
    )
    assert done.returncode == 0, f"status {done.returncode}\n{done.stdout}\n{done.stderr}"
    counts = json.loads(done.stdout.splitlines()[-1])
    assert counts["calls"] > 0, counts


def test_greenlets_waiting_for_the_store_across_a_gevent_fork():
    """gevent_fork.py, in an interpreter of its own: a fork while one
    greenlet is inside a call and three wait for their turn. The child's
    first call starts the store afresh; every greenlet copied into the child
    still gets its turn there, and in the parent too."""
    done = subprocess.run([sys.executable, str(GEVENT_FORK)], capture_output=True, text=True, timeout=LIMIT,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, f"status {done.returncode}\n{done.stdout}\n{done.stderr}"


class NoHubToYieldTo(Exception):
    pass


class LockWithoutAHub:
    """A lock whose blocking wait raises: this test runs greenlets of its
    own, with no hub that a waiting greenlet could yield to."""

    def __init__(self):
        self.held = False

    def acquire(self, blocking=True):
        if not self.held:
            self.held = True
            return True
        if blocking:
            raise NoHubToYieldTo
        return False

    def release(self):
        self.held = False


@pytest.mark.parametrize("replaced", [False, True])
def test_a_greenlet_is_a_caller_of_its_own_while_get_ident_is_replaced(fake_store, fake, monkeypatch, replaced):
    """A second greenlet of the same thread calls the store while the first
    is inside a call on it. With the interpreter's own threading.get_ident
    both are the thread, one caller, and the second goes straight in, as a
    nested call; with get_ident replaced (as gevent's patching does, here
    after the store's first call) the second waits on a lock made by the
    threading module as it is then."""
    greenlet = pytest.importorskip("greenlet")
    monkeypatch.setattr(threading, "Lock", LockWithoutAHub)
    if replaced:
        monkeypatch.setattr(threading, "get_ident", lambda: id(greenlet.getcurrent()))
    record = fake.record
    outcome = []

    def second_caller():
        try:
            outcome.append(fake_store.get_license("k"))
        except NoHubToYieldTo:
            outcome.append("waits")

    def record_and_switch(*entry):
        if entry[0] == "execute" and not outcome and greenlet.getcurrent() is first:
            greenlet.greenlet(second_caller).switch()
        return record(*entry)

    fake.record = record_and_switch
    fake.results.extend([{"license_key": "k", "used_hwids": "[]"}] * 2)
    first = greenlet.greenlet(fake_store.get_license)
    assert first.switch("k") == {"license_key": "k", "used_hwids": []}
    executed = sum(entry[0] == "execute" for entry in fake.log)
    assert (outcome, executed) == ((["waits"], 1) if replaced else ([{"license_key": "k", "used_hwids": []}], 2))


# --- fork ----------------------------------------------------------------------


def start_child(work, limit=60):
    """Forks a child that runs work() and sends what it returned (or the
    traceback of what it raised) through a pipe; the child ends itself after
    `limit` seconds whatever it is doing. Returns (pid, pipe)."""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        # The children run only the work given here, never the test runner.
        warnings.filterwarnings("ignore", message=".*fork.*", category=DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            signal.alarm(limit)
            try:
                message = ("returned", work())
            except BaseException:
                message = ("raised", traceback.format_exc())
            data = pickle.dumps(message)
            while data:
                data = data[os.write(write_end, data):]
        finally:
            os._exit(0)
    os.close(write_end)
    return pid, read_end


def child_result(pid, pipe, deadline):
    """What the child sent, read within the deadline; the child is reaped."""
    data = b""
    try:
        while True:
            ready, _, _ = select.select([pipe], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                os.kill(pid, signal.SIGKILL)
                pytest.fail("a forked child did not answer in time")
            chunk = os.read(pipe, 65536)
            if not chunk:
                break
            data += chunk
    finally:
        os.close(pipe)
        os.waitpid(pid, 0)
    assert data, "a forked child ended without an answer"
    how, value = pickle.loads(data)
    assert how == "returned", value
    return value


def in_child(work):
    pid, pipe = start_child(work)
    return child_result(pid, pipe, time.monotonic() + LIMIT)


def test_forked_workers_read_their_own_records(mysql_params, mysql_database, closing):
    # A short read_timeout bounds the reads of a connection that another
    # process answered in its place.
    store = closing(MySQLDatabase(database=mysql_database, **{**mysql_params, "read_timeout": 5}))
    store.connect()
    make_records(store, 300)
    deadline = time.monotonic() + LIMIT

    def child_reads(seed):
        def work():
            numbers = list(range(300))
            random.Random(seed).shuffle(numbers)
            faults = read_faults(store, numbers, deadline)
            store.close()
            return faults

        return work

    children = [start_child(child_reads(seed)) for seed in range(4)]
    in_parent = read_faults(store, list(range(300)), deadline)
    in_children = [child_result(pid, pipe, deadline) for pid, pipe in children]
    after = read_faults(store, list(range(300)), time.monotonic() + LIMIT)
    assert in_children == [{"wrong": 0, "none": 0, "unread": 0}] * 4
    assert in_parent == {"wrong": 0, "none": 0, "unread": 0}
    assert after == {"wrong": 0, "none": 0, "unread": 0}


# With the recording client. The connection numbers of the log: 1 is
# connect()'s server connection, 2 the store's lasting one, 3 the next made.

NUMBERED = {"open", "begin", "cursor", "exit", "commit", "rollback", "close", "get_autocommit"}


def log_summary(fake):
    """The log as picklable entries: the call's name with its connection
    number, or with its SQL for execute."""
    summary = []
    for entry in fake.log:
        if entry[0] in NUMBERED:
            summary.append((entry[0], entry[1]))
        elif entry[0] == "execute":
            summary.append(("execute", entry[1]))
        else:
            summary.append((entry[0],))
    return summary


def used_connections(summary):
    return {entry[1] for entry in summary if entry[0] in NUMBERED}


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.messages = []

    def emit(self, record):
        self.messages.append((record.levelname, record.getMessage()))


CHILD_CALLS = {
    "get_license": lambda s: s.get_license("k"),
    "list_licenses": lambda s: s.list_licenses(),
    "create_license": lambda s: s.create_license({"license_key": "k"}),
    "update_license": lambda s: s.update_license("k", {"status": "revoked"}),
    "delete_license": lambda s: s.delete_license("k"),
    "add_hwid": lambda s: s.add_hwid("k", "h"),
    "_ensure_table": lambda s: s._ensure_table(),
}


@pytest.mark.parametrize("call", list(CHILD_CALLS))
def test_a_forked_child_opens_its_own_connection(fake_store, fake, call):
    inherited = weakref.ref(fake_store.connection)

    def work():
        # Only the store may keep connection 2 alive; the next is still 3.
        fake.connections[:] = [None] * len(fake.connections)
        fake.log.clear()
        fake.results.append({"license_key": "k", "used_hwids": "[]"})
        records = Records()
        logger = logging.getLogger("ridadov.database.relstore")
        logger.addHandler(records)
        logger.setLevel(logging.DEBUG)
        CHILD_CALLS[call](fake_store)
        gc.collect()
        return log_summary(fake), records.messages, inherited() is not None

    summary, messages, kept = in_child(work)
    assert summary[0] == ("connect",)
    assert used_connections(summary) == {3}
    # The new connection gets no schema statement but _ensure_table's own.
    creates = [entry for entry in summary if entry[0] == "execute" and "CREATE" in entry[1]]
    assert len(creates) == (call == "_ensure_table")
    assert [m for level, m in messages if level == "INFO" and ": reconnected: " in m], messages
    assert kept, "the inherited connection was let go: it could be finalized in the child"
    # The parent's store still holds its connection and uses it.
    fake.log.clear()
    fake.results.append({"license_key": "k", "used_hwids": "[]"})
    assert fake_store.get_license("k") is not None
    assert used_connections(log_summary(fake)) == {2}


def test_close_in_a_forked_child_sends_nothing_on_the_inherited_connection(fake_store, fake):
    inherited = weakref.ref(fake_store.connection)

    def work():
        fake.connections[:] = [None] * len(fake.connections)
        fake.log.clear()
        fake_store.close()
        gc.collect()
        return log_summary(fake), fake_store.connection, inherited() is not None

    summary, connection, kept = in_child(work)
    assert (summary, connection) == ([], None)
    assert kept, "the inherited connection was let go: it could be finalized in the child"
    assert fake.log == []  # nothing in the parent either


def assign_to_a_new_store(fake, store):
    new = MySQLDatabase(database="lic")
    new.connection = fake.connect()
    return new


def assign_after_connect(fake, store):
    store.connection = fake.connect()
    return store


@pytest.mark.parametrize(
    "assign_in_parent", [assign_to_a_new_store, assign_after_connect, None],
    ids=["new-store", "after-connect", "in-the-child"],
)
def test_a_connection_assigned_by_hand_is_kept_in_a_child(fake_store, fake, assign_in_parent):
    store = assign_in_parent(fake, fake_store) if assign_in_parent else fake_store

    def work():
        if assign_in_parent is None:
            store.connection = fake.connect()
        fake.log.clear()
        fake.results.append({"license_key": "k", "used_hwids": "[]"})
        found = store.get_license("k")
        return found, log_summary(fake)

    found, summary = in_child(work)
    assert found == {"license_key": "k", "used_hwids": []}
    assert ("connect",) not in summary
    assert used_connections(summary) == {3}


@contextlib.contextmanager
def another_thread_inside_a_call(fake, store):
    """A thread stopped in its statement, inside a get_license call on
    `store`, until the block ends; it then finishes its call."""
    inside, release = threading.Event(), threading.Event()
    record = fake.record

    def record_and_hold(*entry):
        if entry[0] == "execute" and threading.current_thread() is not threading.main_thread():
            inside.set()
            release.wait(LIMIT)
        return record(*entry)

    fake.record = record_and_hold
    fake.results.append({"license_key": "k", "used_hwids": "[]"})
    caller = threading.Thread(target=store.get_license, args=("k",))
    caller.start()
    try:
        assert inside.wait(30)
        yield
    finally:
        release.set()
        caller.join(LIMIT)
    assert not caller.is_alive()


def test_a_fork_while_another_thread_is_inside_a_call(fake_store, fake):
    with another_thread_inside_a_call(fake, fake_store):

        def work():
            fake.log.clear()
            fake.results.clear()
            fake.results.append({"license_key": "k", "used_hwids": "[]"})
            return fake_store.get_license("k"), log_summary(fake)

        found, summary = in_child(work)
    assert found == {"license_key": "k", "used_hwids": []}
    assert used_connections(summary) == {3}


def test_an_interrupt_while_waiting_for_the_store(fake_store, fake):
    with another_thread_inside_a_call(fake, fake_store):
        before = len(fake.log)
        ctrl_c = threading.Timer(0.2, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
        with pytest.raises(KeyboardInterrupt):
            ctrl_c.start()
            fake_store.get_license("k")  # waits for the other caller's call
        ctrl_c.join()
        assert len(fake.log) == before  # it touched nothing
    # The store serves the next caller, and the one after.
    for _ in range(2):
        fake.results.append({"license_key": "k", "used_hwids": "[]"})
        assert fake_store.get_license("k") == {"license_key": "k", "used_hwids": []}
