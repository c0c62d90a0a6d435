"""A StorePool against one shared store: THREADS threads, each call lent a
store by the pool (`with pool.store() as store:`) or made on the one shared
store, in calls per second, for the relational store (MariaDB) and the
document store (MongoDB). Each thread works on records of its own, so that
no row lock is waited for.

    bash scripts/services.sh run .venv/bin/python benchmarks/bench_pool.py
    options: --seconds S (one timing, default 2), --rounds N (default 3,
    the median is shown), --threads N (default 8), --sizes 4,8 (the pools),
    --stores mysql,mongodb

Every answer is checked; a wrong one stops the run. The benchmark's
databases are removed at the end.
"""

import argparse
import contextlib
import os
import statistics
import uuid


from ridadov.database.docstore import MongoDatabase
from ridadov.database.pool import StorePool
from ridadov.database.relstore import MySQLDatabase
from servers import MONGO_OPTIONS, drop_mongo_collection, drop_mysql_database, mongo_uri, mysql_server
import timed_threads

KEYS = 50  # records of each thread


MONGO_URI = mongo_uri()


def key(thread, n):
    return f"P-{thread}-{n}"


def get_license(store, thread, n):
    record = store.get_license(key(thread, n % KEYS))
    return record is not None and record["license_key"] == key(thread, n % KEYS)


def add_hwid(store, thread, n):
    return store.add_hwid(key(thread, n % KEYS), f"hw-{uuid.uuid4().hex[:12]}") is True


OPERATIONS = [get_license, add_hwid]


class Shared:
    """One store for every thread, lent the way the pool lends."""

    def __init__(self, store):
        self.shared = store

    @contextlib.contextmanager
    def store(self):
        yield self.shared


def calls_per_second(lender, threads, operation, seconds):
    def call(t, n):
        with lender.store() as store:
            return operation(store, t, n)

    return timed_threads.calls_per_second(threads, seconds, call, f"bench_pool, {operation.__name__}")


def bench(kind, make_store, args):
    shared = make_store()
    shared.connect()
    pools = {size: StorePool(make_store, size) for size in args.sizes}
    try:
        for t in range(args.threads):
            for n in range(KEYS):
                assert shared.create_license({"license_key": key(t, n)}) is True
        sides = {"one shared store": Shared(shared), **{f"a pool of {size}": pool for size, pool in pools.items()}}
        print(f"\n{kind}: {args.threads} threads, calls per second, the median of {args.rounds} rounds of "
              f"{args.seconds:g} s ({os.cpu_count()} cores)\n")
        print(f"| operation | {' | '.join(sides)} |")
        print(f"|---|{'---:|' * len(sides)}")
        for operation in OPERATIONS:
            figures = {side: [] for side in sides}
            for _ in range(args.rounds):
                for side, lender in sides.items():
                    figures[side].append(calls_per_second(lender, args.threads, operation, args.seconds))
            cells = " | ".join(f"{statistics.median(figures[side]):,.0f}" for side in sides)
            print(f"| {operation.__name__} | {cells} |", flush=True)
    finally:
        for pool in pools.values():
            pool.close()
        shared.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--sizes", default="4,8")
    parser.add_argument("--stores", default="mysql,mongodb")
    args = parser.parse_args()
    args.sizes = [int(size) for size in args.sizes.split(",")]
    name = f"ridadov_bench_pool_{os.getpid()}"
    stores = args.stores.split(",")
    try:
        if "mysql" in stores:
            bench("relstore (MySQLDatabase)", lambda: MySQLDatabase(database=name, **mysql_server()), args)
        if "mongodb" in stores:
            bench("docstore (MongoDatabase)", lambda: MongoDatabase(MONGO_URI, name, **MONGO_OPTIONS), args)
    finally:
        if "mysql" in stores:
            drop_mysql_database(name)
        if "mongodb" in stores:
            drop_mongo_collection(name)


if __name__ == "__main__":
    main()
