"""Greenlets calling the relational store under gevent's monkeypatching, in
an interpreter of their own (where the patching comes matters):

    python tests/relstore/gevent_callers.py SCENARIO [DATABASE]

SCENARIO is one of
  shared  SHARED_GREENLETS greenlets on one store: each reads its own
          record, adds an identifier to one common record, updates its own
          record and reads it back, ROUNDS times; then each lists.
  own     OWN_GREENLETS greenlets, each with a store of its own that it
          connects itself, doing the same; their add_hwid calls on the
          common record wait for each other's row lock, so they end in
          another order than they began.
and, patched after the store's first call, then as `shared`:
  threads-first  the store used by THREADS native threads at once,
                 patched, then connected again (a socket made before the
                 patch blocks the whole process, one made after it yields);
  killed         connected, patched, then its session killed on the server;
  forked         connected and used in an unpatched parent; a forked child
                 patches and its greenlets share the inherited store, then
                 the parent reads every record on its own connection.
The first two patch before anything else is imported.

The server is the tests' (benchmarks/servers.py: RIDADOV_TEST_MYSQL_HOST,
_PORT, _USER, _PASSWORD; RIDADOV_TEST_MYSQL_CLIENT=mysqlclient runs over
mysqlclient). DATABASE is left for the caller to drop; without it the script
makes a database of its own and drops it. It prints one JSON line of counts
and exits 0 only when every answer was right and the database holds what the
answers said: no record of another key, no None for a record that exists, no
False, no exception, no identifier answered True but not stored, none stored
that was not answered True or in another record, every record's last update
kept, every greenlet finished.
"""

import sys

from gevent import monkey

PATCHED_FIRST = ("shared", "own")
PATCHED_LATE = ("threads-first", "killed", "forked")

if sys.argv[1:2] and sys.argv[1] in PATCHED_FIRST:
    monkey.patch_all()

import json  # noqa: E402
import os  # noqa: E402
import select  # noqa: E402
import signal  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import pymysql  # noqa: E402

from ridadov.database import relstore  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))  # the checkout
from benchmarks import servers  # noqa: E402

SHARED_GREENLETS = 50
OWN_GREENLETS = 20
ROUNDS = 5
THREADS = 4
THREAD_READS = 25
COMMON = "COMMON"
LIMIT = 90  # seconds for all greenlets together


def use_chosen_client():
    if servers.mysql_client_name() == "mysqlclient":
        from ridadov.database import mysqlclient

        relstore.pymysql = mysqlclient


class Tally:
    def __init__(self):
        self.counts = dict.fromkeys(["calls", "wrong", "none", "false", "errors", "missing", "unfinished"], 0)
        self.added = []
        self.first_error = None

    def fault(self, kind, detail):
        self.counts[kind] += 1
        if self.first_error is None:
            self.first_error = f"{kind}: {detail}"


def key_of(n):
    return f"K-{n}"


def client_of(n):
    return f"client-{n}"


def one_caller(make_store, n, keys, tally):
    """ROUNDS rounds of the four calls on the caller's own key, then a list."""
    try:
        store = make_store()
        key = key_of(n)
        for r in range(ROUNDS):
            record = store.get_license(key)
            tally.counts["calls"] += 1
            if record is None:
                tally.fault("none", f"get_license({key!r})")
            elif (record["license_key"], record["client_name"]) != (key, client_of(n)):
                tally.fault("wrong", f"get_license({key!r}) gave {record['license_key']!r}")
            hwid = f"hw-{n}-{r}"
            added = store.add_hwid(COMMON, hwid)
            tally.counts["calls"] += 1
            if added is True:
                tally.added.append(hwid)
            else:
                tally.fault("false", f"add_hwid({COMMON!r}, {hwid!r}) gave {added!r}")
            note = f"round {r} of {n}"
            updated = store.update_license(key, {"notes": note})
            tally.counts["calls"] += 1
            if updated is not True:
                tally.fault("false", f"update_license({key!r}) gave {updated!r}")
            record = store.get_license(key)
            tally.counts["calls"] += 1
            if record is None:
                tally.fault("none", f"get_license({key!r}) after the update")
            elif (record["license_key"], record["notes"]) != (key, note):
                tally.fault("wrong", f"get_license({key!r}) after the update gave {record['license_key']!r}, {record['notes']!r}")
        listed = store.list_licenses()
        tally.counts["calls"] += 1
        if sorted(r["license_key"] for r in listed) != keys:
            tally.fault("wrong", f"list_licenses gave {len(listed)} records")
        return store
    except Exception as exc:  # counted: a call must never raise here
        tally.fault("errors", repr(exc))
        return None


def prepare(config, count):
    """A connected store holding `count` records and the common one; the
    sorted keys."""
    setup = relstore.MySQLDatabase(**config)
    setup.connect()
    for n in range(count):
        assert setup.create_license({"license_key": key_of(n), "client_name": client_of(n)}) is True
    assert setup.create_license({"license_key": COMMON}) is True
    return setup, sorted([COMMON, *(key_of(n) for n in range(count))])


def greenlets_on(make_store, count, keys, tally):
    """`count` greenlets doing one_caller's rounds; stores they made
    themselves are closed."""
    import gevent

    greenlets = [gevent.spawn(one_caller, make_store, n, keys, tally) for n in range(count)]
    gevent.joinall(greenlets, timeout=LIMIT)
    for greenlet in greenlets:
        if not greenlet.ready():
            tally.fault("unfinished", "a greenlet did not end in time")
        elif greenlet.value is not None and greenlet.value is not make_store.shared:
            greenlet.value.close()


def check_stored(store, count, tally):
    """What the database holds against what the callers were answered: the
    common record has exactly the identifiers answered True, every other
    record none and its last update."""
    stored = store.get_license(COMMON)["used_hwids"]
    for hwid in set(tally.added) - set(stored):
        tally.fault("missing", f"{hwid} answered True but is not stored")
    for hwid in set(stored) - set(tally.added):
        tally.fault("wrong", f"{hwid} stored in {COMMON} but not answered True")
    for n in range(count):
        record = store.get_license(key_of(n))
        if record is None or record["used_hwids"] or record["notes"] != f"round {ROUNDS - 1} of {n}":
            tally.fault("wrong", f"{key_of(n)} holds {record!r}")


def shared(store):
    def make_store():
        return store

    make_store.shared = store
    return make_store


def read_from_threads(store, keys, tally):
    """THREADS native threads at once, THREAD_READS reads each."""
    def reads(n):
        for _ in range(THREAD_READS):
            record = store.get_license(key_of(n))
            tally.counts["calls"] += 1
            if record is None or record["license_key"] != key_of(n):
                tally.fault("wrong", f"a thread's get_license({key_of(n)!r}) gave {record!r}")

    threads = [threading.Thread(target=reads, args=(n,)) for n in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(LIMIT)


def kill_session(store, server):
    """Ends the store's session from another connection."""
    admin = pymysql.connect(autocommit=True, **server)
    try:
        with admin.cursor() as cur:
            cur.execute(f"KILL {store.connection.thread_id()}")
    finally:
        admin.close()


def in_forked_child(work):
    """Runs work() in a forked child, which ends itself after LIMIT seconds;
    what it returned, as JSON, or None when it gave nothing."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            signal.alarm(LIMIT + 10)
            os.write(write_end, json.dumps(work()).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    data = b""
    deadline = time.monotonic() + LIMIT + 20
    while time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], 1)
        chunk = os.read(read_end, 65536) if ready else b""
        if ready and not chunk:
            break
        data += chunk
    os.close(read_end)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return json.loads(data) if data else None


def run(scenario, config, server):
    tally = Tally()
    count = OWN_GREENLETS if scenario == "own" else SHARED_GREENLETS
    setup, keys = prepare(config, count)
    if scenario == "threads-first":
        read_from_threads(setup, keys, tally)
    if scenario == "forked":
        setup.get_license(COMMON)

        def child():
            monkey.patch_all()
            greenlets_on(shared(setup), count, keys, tally)
            return {"counts": tally.counts, "added": tally.added, "first": tally.first_error}

        answer = in_forked_child(child)
        if answer is None:
            tally.fault("unfinished", "the forked child gave no answer")
        else:
            tally.counts.update(answer["counts"])
            tally.added, tally.first_error = answer["added"], answer["first"]
    else:
        if scenario in PATCHED_LATE:
            monkey.patch_all()
        if scenario == "threads-first":
            setup.connect()
        if scenario == "killed":
            kill_session(setup, server)
        if scenario == "own":
            def make_store():
                store = relstore.MySQLDatabase(**config)
                store.connect()
                return store

            make_store.shared = None
        else:
            make_store = shared(setup)
        greenlets_on(make_store, count, keys, tally)
    check_stored(setup, count, tally)
    setup.close()
    return tally


def main():
    scenario, *database = sys.argv[1:]
    if scenario not in PATCHED_FIRST + PATCHED_LATE or len(database) > 1:
        sys.exit(__doc__)
    use_chosen_client()
    server = servers.mysql_server()
    name = database[0] if database else servers.unique_name("ridadov_gevent")
    try:
        tally = run(scenario, {"database": name, **server}, server)
    finally:
        if not database:
            servers.drop_mysql_database(name, server)
    print(json.dumps({"scenario": scenario, **tally.counts, "first": tally.first_error}), flush=True)
    faults = sum(n for kind, n in tally.counts.items() if kind != "calls")
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
