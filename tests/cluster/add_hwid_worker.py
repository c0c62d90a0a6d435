"""One process of the contention rehearsal: THREADS threads, each with a
store of its own on one node, each calling add_hwid CALLS times on one key.

    python add_hwid_worker.py CONFIG_JSON KEY PREFIX THREADS CALLS

CONFIG_JSON holds the store's keywords. The stores connect first; the
process then prints "ready" and waits for a line on its standard input, so
that the schema statements of every process's connect() are over before any
add_hwid runs. It ends by printing one JSON line: [[identifier, result,
seconds], ...]; an exception in a call is printed as its result's repr.
"""

import json
import sys
import threading
import time

from ridadov.database.relstore import MySQLDatabase


def calls(store, key: str, hwids: list[str], results: list) -> None:
    for hwid in hwids:
        started = time.monotonic()
        try:
            outcome = store.add_hwid(key, hwid)
        except Exception as exc:  # reported to the test, which fails on it
            outcome = repr(exc)
        results.append([hwid, outcome, time.monotonic() - started])


def main() -> None:
    config_text, key, prefix, threads, count = sys.argv[1:]
    config = json.loads(config_text)
    stores = [MySQLDatabase(**config) for _ in range(int(threads))]
    for store in stores:
        store.connect()
    print("ready", flush=True)
    if sys.stdin.readline().strip() != "go":
        sys.exit("no go")
    results: list = []
    workers = [
        threading.Thread(
            target=calls,
            args=(store, key, [f"{prefix}-{t}-{i}" for i in range(int(count))], results),
        )
        for t, store in enumerate(stores)
    ]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    for store in stores:
        store.close()
    print(json.dumps(results), flush=True)


if __name__ == "__main__":
    main()
