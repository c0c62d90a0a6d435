"""Machines bound per license when THREADS callers, each with a store of
its own, race to activate one license with max_hwids=1, per round, in both
stores: "before" is the read-then-add a caller had to write without
add_hwid_within_limit (get_license, then add_hwid when a seat looked free),
"after" is add_hwid_within_limit. Each round uses a new license; each
caller offers an identifier of its own.

    bash scripts/services.sh run .venv/bin/python benchmarks/seat_race.py
    options: --threads N (default 6), --rounds N (default 5), --limit N
    (max_hwids, default 1)

It then counts the statements (round trips) of one relational call of
add_hwid and of add_hwid_within_limit, with autocommit off and on: the
session's Questions status before and after the call, less the count's own.

The relational store runs on MariaDB (RIDADOV_TEST_MYSQL_* or 127.0.0.1:3306,
root), the document store on RIDADOV_TEST_MONGO_URI; the benchmark's
database is dropped (relational) or emptied (document) at the end.
"""

import argparse
import threading
import uuid


from ridadov.database.docstore import MongoDatabase
from ridadov.database.relstore import MySQLDatabase
from servers import MONGO_OPTIONS, drop_mongo_collection, drop_mysql_database, mongo_uri, mysql_server


def read_then_add(store, key, hwid):
    """What a caller wrote before: the seat test and the addition apart."""
    record = store.get_license(key)
    if record is None:
        return False
    if hwid in record["used_hwids"]:
        return True
    if len(record["used_hwids"]) >= record["max_hwids"]:
        return False
    return store.add_hwid(key, hwid)


def within_limit(store, key, hwid):
    return bool(store.add_hwid_within_limit(key, hwid))


def race(stores, key, way):
    """All callers at once on `key`; the number of identifiers stored."""
    start = threading.Barrier(len(stores), timeout=60)
    errors = []

    def caller(store, hwid):
        start.wait()
        try:
            way(store, key, hwid)
        except Exception as exc:  # reported below, the run then stops
            errors.append(exc)

    threads = [threading.Thread(target=caller, args=(store, f"hw-{n}")) for n, store in enumerate(stores)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    if errors or any(thread.is_alive() for thread in threads):
        raise SystemExit(f"a caller failed: {errors}")
    return len(stores[0].get_license(key)["used_hwids"])


def rounds(stores, way, count, limit, prefix):
    bound = []
    for n in range(count):
        key = f"{prefix}-{n}"
        assert stores[0].create_license({"license_key": key, "max_hwids": limit}) is True
        bound.append(race(stores, key, way))
    return bound


def questions(connection):
    with connection.cursor() as cursor:
        cursor.execute("SHOW SESSION STATUS LIKE 'Questions'")
        return int(cursor.fetchone()[1])


ROUND_TRIP_CASES = [
    # label, the record's identifiers and limit, the call
    ("add_hwid, new identifier", ["hw-1"], 2, lambda s, k: s.add_hwid(k, "hw-2")),
    ("add_hwid, already there", ["hw-1"], 2, lambda s, k: s.add_hwid(k, "hw-1")),
    ("add_hwid_within_limit, ADDED", ["hw-1"], 2, lambda s, k: s.add_hwid_within_limit(k, "hw-2")),
    ("add_hwid_within_limit, PRESENT", ["hw-1"], 2, lambda s, k: s.add_hwid_within_limit(k, "hw-1")),
    ("add_hwid_within_limit, LIMIT_REACHED", ["hw-1"], 1, lambda s, k: s.add_hwid_within_limit(k, "hw-2")),
    ("add_hwid_within_limit, NOT_FOUND", None, 1, lambda s, k: s.add_hwid_within_limit(k, "hw-2")),
]


def round_trips(database):
    """Statements per call, autocommit off and on, for each case."""
    print("\nrelational round trips per call (autocommit off / on)")
    for label, hwids, limit, call in ROUND_TRIP_CASES:
        counts = []
        for autocommit in (False, True):
            store = MySQLDatabase(database=database, autocommit=autocommit, **mysql_server())
            store.connect()
            key = f"RT-{uuid.uuid4().hex[:8]}"
            if hwids is not None:
                assert store.create_license({"license_key": key, "max_hwids": limit, "used_hwids": hwids})
            before = questions(store.connection)
            call(store, key)
            counts.append(questions(store.connection) - before - 1)
            store.close()
        print(f"  {label:40} {counts[0]} / {counts[1]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=6)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--limit", type=int, default=1)
    options = parser.parse_args()
    database = f"ridadov_seat_race_{uuid.uuid4().hex[:8]}"
    makers = {
        "MySQL": lambda: MySQLDatabase(database=database, **mysql_server()),
        "MongoDB": lambda: MongoDatabase(mongo_uri(), database, **MONGO_OPTIONS),
    }
    print(f"machines bound per round: {options.threads} threads with a store each, "
          f"max_hwids={options.limit}, {options.rounds} rounds")
    try:
        for name, make in makers.items():
            stores = [make() for _ in range(options.threads)]
            for store in stores:
                store.connect()
            for label, way in [("before (get_license, then add_hwid)", read_then_add),
                               ("after (add_hwid_within_limit)", within_limit)]:
                bound = rounds(stores, way, options.rounds, options.limit, f"{label[:5]}")
                print(f"  {name:8} {label:40} {', '.join(map(str, bound))}")
            for store in stores:
                store.close()
        round_trips(database)
    finally:
        drop_mysql_database(database)
        drop_mongo_collection(database)


if __name__ == "__main__":
    main()
