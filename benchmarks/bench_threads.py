"""Threads on the relational store in MariaDB: THREADS threads sharing one
store against THREADS threads with a store each, in calls per second, with
one thread on one store as the base line. Each thread works on records of
its own, so that no row lock is waited for: what the shared store's
figures lose is the queue of its calls on its one connection.

    bash scripts/services.sh run .venv/bin/python benchmarks/bench_threads.py
    options: --seconds S (one timing, default 2), --rounds N (default 3,
    the median is shown), --threads N (default 8), --client pymysql|mysqlclient

Every answer is checked; a wrong one stops the run. The benchmark's
database is dropped at the end.
"""

import argparse
import os
import statistics
import uuid


from ridadov.database import relstore
from servers import drop_mysql_database, mysql_server
import timed_threads

KEYS = 50  # records of each thread


def key(thread, n):
    return f"K-{thread}-{n}"


def get_license(store, thread, n):
    record = store.get_license(key(thread, n % KEYS))
    return record is not None and record["license_key"] == key(thread, n % KEYS)


def update_license(store, thread, n):
    return store.update_license(key(thread, n % KEYS), {"notes": f"call {n}"}) is True


def add_hwid(store, thread, n):
    # A new identifier each call, spread over the thread's records so that
    # no list grows long within a run.
    return store.add_hwid(key(thread, n % KEYS), f"hw-{uuid.uuid4().hex[:12]}") is True


OPERATIONS = [get_license, update_license, add_hwid]


def calls_per_second(stores, operation, seconds):
    """Calls per second of len(stores) threads, thread t calling on
    stores[t], for `seconds`."""
    return timed_threads.calls_per_second(
        len(stores), seconds, lambda t, n: operation(stores[t], t, n), f"bench_threads, {operation.__name__}"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--client", choices=["pymysql", "mysqlclient"], default="pymysql")
    args = parser.parse_args()
    if args.client == "mysqlclient":
        from ridadov.database import mysqlclient

        relstore.pymysql = mysqlclient

    name = f"ridadov_bench_threads_{os.getpid()}"
    config = {"database": name, **mysql_server()}
    opened = []

    def store():
        made = relstore.MySQLDatabase(**config)
        made.connect()
        opened.append(made)
        return made

    try:
        shared = store()
        for t in range(args.threads):
            for n in range(KEYS):
                assert shared.create_license({"license_key": key(t, n)}) is True
        own = [store() for _ in range(args.threads)]
        sides = {
            "1 thread": [shared],
            f"{args.threads} threads, one store": [shared] * args.threads,
            f"{args.threads} threads, a store each": own,
        }
        print(f"relstore over {args.client}: calls per second, the median of {args.rounds} "
              f"rounds of {args.seconds:g} s ({os.cpu_count()} cores)\n")
        print(f"| operation | {' | '.join(sides)} | shared/own |")
        print(f"|---|{'---:|' * len(sides)}---:|")
        for operation in OPERATIONS:
            figures = {side: [] for side in sides}
            for _ in range(args.rounds):
                for side, stores in sides.items():
                    figures[side].append(calls_per_second(stores, operation, args.seconds))
            medians = [statistics.median(figures[side]) for side in sides]
            cells = " | ".join(f"{m:,.0f}" for m in medians)
            print(f"| {operation.__name__} | {cells} | {medians[1] / medians[2]:.2f} |", flush=True)
    finally:
        for made in opened:
            made.close()
        drop_mysql_database(name)


if __name__ == "__main__":
    main()
