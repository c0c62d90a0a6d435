"""Greenlets on a MongoDatabase in a gevent worker, in an interpreter of
their own, connected where the reference says (after gevent's patch):

    python tests/docstore/gevent_workers.py SCENARIO URI DATABASE OPTIONS

SCENARIO is one of
  patched-first  the process patches, then makes and connects the store (a
                 gunicorn gevent worker that imports the app itself);
  preload        an unpatched parent makes and connects the store (the app
                 imported before the fork, as with --preload) and reads
                 with it; a forked child patches, connects the store again
                 (as a post_worker_init hook does), and runs the greenlets;
                 then the parent reads with its own client.
GREENLETS greenlets each create a license of their own and add ADDED
identifiers to it, reading it back after each. OPTIONS is a JSON object of
MongoClient keywords. The script prints one JSON line of counts and exits
0 only when every answer was right, every license holds what its answers
said, and every greenlet and the child ended in time. What the process
prints besides is the caller's to judge (a client's thread that ended
badly prints "Exception ignored").
"""

import sys

from gevent import monkey

if sys.argv[1:2] == ["patched-first"]:
    monkey.patch_all()

import json  # noqa: E402
import os  # noqa: E402
import signal  # noqa: E402
import time  # noqa: E402

from ridadov.database.docstore import MongoDatabase  # noqa: E402

GREENLETS = 50
ADDED = 4
LIMIT = 30  # seconds for all greenlets together


def key_of(n):
    return f"G-{n}"


def one_caller(store, n, counts):
    key = key_of(n)
    if store.create_license({"license_key": key}) is not True:
        counts["false"] += 1
    for i in range(ADDED):
        counts["calls"] += 2
        if store.add_hwid(key, f"hw-{i}") is not True:
            counts["false"] += 1
        record = store.get_license(key)
        if record is None or record["license_key"] != key or len(record["used_hwids"]) != i + 1:
            counts["wrong"] += 1


def run_greenlets(store):
    import gevent

    counts = dict.fromkeys(["calls", "false", "wrong", "unfinished"], 0)
    greenlets = [gevent.spawn(one_caller, store, n, counts) for n in range(GREENLETS)]
    gevent.joinall(greenlets, timeout=LIMIT)
    counts["unfinished"] = sum(not g.successful() for g in greenlets)
    return counts


def check_stored(store, counts):
    for n in range(GREENLETS):
        record = store.get_license(key_of(n))
        if record is None or sorted(record["used_hwids"]) != [f"hw-{i}" for i in range(ADDED)]:
            counts["wrong"] += 1


def in_worker(store):
    """Forks a worker that patches, connects the store again and runs the
    greenlets; its exit status is its count of faults, 99 when it did not
    end in time."""
    pid = os.fork()
    if pid == 0:
        status = 99
        try:
            signal.alarm(LIMIT + 10)
            monkey.patch_all()
            store.connect()
            counts = run_greenlets(store)
            store.close()
            status = min(98, sum(v for k, v in counts.items() if k != "calls"))
        finally:
            sys.stdout.flush()
            # A worker ends as gunicorn's do: through sys.exit, so that
            # the clients' exit handlers run.
            sys.exit(status)
    deadline = time.monotonic() + LIMIT + 20
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.1)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return 99


def main():
    scenario, uri, database, options = sys.argv[1:]
    store = MongoDatabase(uri=uri, database=database, **json.loads(options))
    store.connect()
    if scenario == "patched-first":
        counts = run_greenlets(store)
    else:
        store.get_license(key_of(0))
        counts = {"calls": 0, "false": 0, "wrong": 0, "unfinished": 0, "worker": in_worker(store)}
    check_stored(store, counts)
    store.close()
    print(json.dumps({"scenario": scenario, **counts}), flush=True)
    sys.exit(1 if any(v for k, v in counts.items() if k != "calls") else 0)


if __name__ == "__main__":
    main()
