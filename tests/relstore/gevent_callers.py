"""Greenlets calling the relational store under gevent's monkeypatching, in
an interpreter of their own (the patching must come before anything else
is imported):

    python tests/relstore/gevent_callers.py SCENARIO [DATABASE]

SCENARIO is one of
  shared  SHARED_GREENLETS greenlets on one store: each reads its own
          record, adds an identifier to one common record, updates its own
          record and reads it back, ROUNDS times; then each lists.
  own     OWN_GREENLETS greenlets, each with a store of its own that it
          connects itself, doing the same; their add_hwid calls on the
          common record wait for each other's row lock, so they end in
          another order than they began.

The server is the tests' (RIDADOV_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD;
RIDADOV_TEST_MYSQL_CLIENT=mysqlclient runs over mysqlclient). DATABASE is
left for the caller to drop; without it the script makes a database of its
own and drops it. It prints one JSON line of counts and exits 0 only when
every answer was right: no record of another key, no None for a record
that exists, no False, no exception, no identifier answered True but not
stored, every greenlet finished.
"""

from gevent import monkey

monkey.patch_all()

import json  # noqa: E402
import os  # noqa: E402
import sys  # noqa: E402
import uuid  # noqa: E402

import gevent  # noqa: E402
import pymysql  # noqa: E402

from ridadov.database import relstore  # noqa: E402

SHARED_GREENLETS = 50
OWN_GREENLETS = 20
ROUNDS = 5
COMMON = "COMMON"
LIMIT = 90  # seconds for all greenlets together


def server_config():
    return {
        "host": os.environ.get("RIDADOV_TEST_MYSQL_HOST", "127.0.0.1"),
        "port": int(os.environ.get("RIDADOV_TEST_MYSQL_PORT", "3306")),
        "user": os.environ.get("RIDADOV_TEST_MYSQL_USER", "root"),
        "password": os.environ.get("RIDADOV_TEST_MYSQL_PASSWORD", ""),
        "connect_timeout": 10,
        "read_timeout": 30,
        "write_timeout": 30,
    }


def use_chosen_client():
    if os.environ.get("RIDADOV_TEST_MYSQL_CLIENT") == "mysqlclient":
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


def run(scenario, config):
    tally = Tally()
    setup = relstore.MySQLDatabase(**config)
    setup.connect()
    count = SHARED_GREENLETS if scenario == "shared" else OWN_GREENLETS
    for n in range(count):
        assert setup.create_license({"license_key": key_of(n), "client_name": client_of(n)}) is True
    assert setup.create_license({"license_key": COMMON}) is True
    keys = sorted([COMMON, *(key_of(n) for n in range(count))])

    if scenario == "shared":
        def make_store():
            return setup
    else:
        def make_store():
            store = relstore.MySQLDatabase(**config)
            store.connect()
            return store

    greenlets = [gevent.spawn(one_caller, make_store, n, keys, tally) for n in range(count)]
    gevent.joinall(greenlets, timeout=LIMIT)
    for greenlet in greenlets:
        if not greenlet.ready():
            tally.fault("unfinished", "a greenlet did not end in time")
        elif greenlet.value is not None and greenlet.value is not setup:
            greenlet.value.close()
    stored = set(setup.get_license(COMMON)["used_hwids"])
    for hwid in tally.added:
        if hwid not in stored:
            tally.fault("missing", f"{hwid} answered True but is not stored")
    setup.close()
    return tally


def main():
    scenario, *database = sys.argv[1:]
    if scenario not in ("shared", "own") or len(database) > 1:
        sys.exit(__doc__)
    use_chosen_client()
    server = server_config()
    name = database[0] if database else f"ridadov_gevent_{os.getpid()}_{uuid.uuid4().hex[:8]}"
    try:
        tally = run(scenario, {"database": name, **server})
    finally:
        if not database:
            admin = pymysql.connect(autocommit=True, **server)
            try:
                with admin.cursor() as cur:
                    cur.execute(f"DROP DATABASE IF EXISTS `{name}`")
            finally:
                admin.close()
    print(json.dumps({"scenario": scenario, **tally.counts, "first": tally.first_error}), flush=True)
    faults = sum(n for kind, n in tally.counts.items() if kind != "calls")
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
